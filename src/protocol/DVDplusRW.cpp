#include "protocol/DVDplusRW.h"

#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "log/Log.h"

namespace pyrelle {

DVDplusRW::~DVDplusRW() {}

String* getSupportedMedia() {
    String text("");
    for (int i = 0; i < deviceTable.getDeviceCount(); i++) {
        const DeviceEntry& d = deviceTable.getDevice(i);
        // The DVDs and Blu-ray discs, in the order of the speed items.
        for (int m = 4; m < DeviceEntry::MEDIA_COUNT; m++) {
            if (d.speed(m) > 0) text.append(DeviceEntry::MEDIA[m])->append(" ");
        }
    }
    log.log(5, scratch.append("getSupportedMedia(): <")->append(text)->append(">"));
    int32_t length = text.length();
    return length > 0 ? text.substring(0, length - 1) : new String("");
}

void DVDplusRW::checkMediumSupport(const char* medium) {
    if (!config.getActiveBoolean("DVDSupport")) throw new Exception("%s support disabled!", medium);
    // Whole words only: "R" must not pass because "DVD+R" is offered.
    String* media = getSupportedMedia();
    String list(" ");
    list.append(*media);
    list.append(" ");
    delete media;
    String word(" ");
    word.append(medium);
    word.append(" ");
    if (list.indexOf(word.cstr()) >= 0) return;
    throw new Exception("No %s writer available!", medium);
}

// The DVD write itself needs the medium inquiry and formatting of ServerPro,
// the class of every connection.
void DVDplusRW::writeDVD() { Server::writeDVD(); }

}  // namespace pyrelle
