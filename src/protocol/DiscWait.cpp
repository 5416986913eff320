#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "log/Log.h"
#include "protocol/Server.h"
#include "protocol/ServerWaiter.h"
#include "queues/WriterStatus.h"

namespace pyrelle {

// Replaces the first occurrence of what in line by with.
static void replaceFirst(std::string& line, const char* what, const std::string& with) {
    size_t at = line.find(what);
    if (at != std::string::npos) line.replace(at, strlen(what), with);
}

static void sendWaitForCDText(Server& c) {
    FILE* f = fopen(config.getWaitForCDPath().cstr(), "re");
    if (f == nullptr) {
        c.toClient("INFO", "%s", "Please insert a CD-R(W)!");
        return;
    }
    char buffer[1024];
    std::string minutes = std::to_string(config.getWaitForCD());
    while (fgets(buffer, sizeof buffer, f) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        replaceFirst(line, "%d", minutes);
        replaceFirst(line, "$reservedMinutes", minutes);
        replaceFirst(line, "$writerNo", std::to_string(c.writerIndex + 1));
        replaceFirst(line, "$writerType", deviceTable.getDevice(c.writerIndex).name.cstr());
        if (line.size() > 1023) line.resize(1023);
        c.toClient("INFO", "%s", line.c_str());
    }
    fclose(f);
}

void Server::waitForDisc() {
    if (config.getActiveBoolean("ejectOnReservation")) ejectWriter();
    disc.reset();
    sendWaitForCDText(*this);
    if (options.burnOffline) {
        ok("burning offline");
    } else {
        toClient("HINT", "writer reserved");
    }
    offline = options.burnOffline;

    WriterStatusEntry& entry = writerStatus[writerIndex];
    time_t until = time(nullptr) + (time_t)config.getWaitForCD() * 60;
    entry.reservedUntil = (int32_t)until;
    entry.connection = this;
    entry.state = WriterStatusEntry::RESERVED;
    log.log(2, "writer reserved - waiting for CD");

    ServerWaiter waiter(*this);
    bool cancel = false;
    bool timeout = false;
    for (;;) {
        if (noDisc(true) == 0 && isMediumOK()) break;
        if (cancel || timeout) break;
        if (options.burnOffline) {
            sleep(5);
        } else {
            bool ready = waiter.waitForInput(5000);
            if (filterCancel(ready ? 1 : 0) != 0) cancel = true;
        }
        if (time(nullptr) > (time_t)(int32_t)entry.reservedUntil) timeout = true;
    }
    if (cancel || timeout) {
        loadWriter();
        throw new Exception(cancel ? "reservation cancelled" : "reservation timeout");
    }
    toClient("HINT", "CD detected");
}

}  // namespace pyrelle
