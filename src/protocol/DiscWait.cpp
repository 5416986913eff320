#include <sched.h>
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
#include "queues/QueuedJobs.h"
#include "queues/WriterStatus.h"
#include "web/FileCache.h"

namespace pyrelle {

// Replaces the first occurrence of what in line by with.
static void replaceFirst(String& line, const char* what, const char* with) {
    int32_t at = line.indexOf(what);
    if (at < 0) return;
    String* head = line.substring(0, at);
    String* tail = line.substring(at + (int32_t)strlen(what));
    String replaced(*head);
    replaced.append(with)->append(*tail);
    delete head;
    delete tail;
    line = replaced;
}

// The medium asked for, in words: without one, a CD writer takes CD-R(W)
// and a DVD writer any disc it writes.
static const char* mediumWanted(Server& c) {
    if (c.options.medium.length() > 0) return c.options.medium.cstr();
    const DeviceEntry& d = deviceTable.getDevice(c.writerIndex);
    return d.writesDVDOrBD() ? "disc" : "CD-R(W)";
}

// The message file is read through the cache: a burn asks for it every
// time it waits for a disc, and it seldom changes.
static void sendWaitForCDText(Server& c) {
    std::string text;
    if (FileCache::read(config.getWaitForCDPath().cstr(), text) != FileCache::READ) {
        c.toClient("INFO", "Please insert a %s!", mediumWanted(c));
        return;
    }
    char minutes[16];
    char writerNo[16];
    snprintf(minutes, sizeof minutes, "%d", config.getWaitForCD());
    snprintf(writerNo, sizeof writerNo, "%d", c.writerIndex + 1);
    // Pieces as a line reader with a buffer of LINE_PIECE + 1 bytes takes
    // them: up to the line feed, a longer line in pieces of LINE_PIECE
    // bytes; a piece ends at a NUL byte in it.
    const size_t LINE_PIECE = 1023;
    size_t at = 0;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        if (end - at > LINE_PIECE) end = at + LINE_PIECE;
        std::string piece(text, at, end - at);
        at = end;
        String line(piece.c_str());
        int32_t cut = line.indexOf("\n");
        if (cut >= 0) {
            String* head = line.substring(0, cut);
            line = *head;
            delete head;
        }
        replaceFirst(line, "%d", minutes);
        replaceFirst(line, "$reservedMinutes", minutes);
        replaceFirst(line, "$writerNo", writerNo);
        replaceFirst(line, "$writerType", deviceTable.getDevice(c.writerIndex).name.cstr());
        replaceFirst(line, "$medium", mediumWanted(c));
        c.toClient("INFO", "%.1023s", line.cstr());
    }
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
    // The client waits for the text; what follows (the size probe's start,
    // the first look at the drive) need not hold it.
    flushReplies();
    // A client on this CPU, woken by the text, may otherwise wait until this
    // thread sleeps: over a millisecond (the walk's start and the tools'
    // forks) in a quarter of the burns measured. It reads the text first.
    sched_yield();
    offline = options.burnOffline;
    // After the text: it leaves before the walk is started.
    if (sizeProbeWanted && sizeProbe == nullptr) startSizeProbe();

    WriterStatusEntry& entry = writerStatus[writerIndex];
    time_t until = time(nullptr) + (time_t)config.getWaitForCD() * 60;
    entry.reservedUntil = (int32_t)until;
    entry.setHolder(driveHolder());
    entry.state = WriterStatusEntry::RESERVED;
    log.log(2, "writer reserved - waiting for CD");

    ServerWaiter waiter(*this);
    bool cancel = false;
    bool timeout = false;
    // The drive does no work while it waits for the user; looking at the disc is work.
    struct Paused {
        int32_t number;
        ~Paused() { queuedJobs.pause(number, false); }
    } paused{connectionNumber};
    for (;;) {
        if (noDisc(true) == 0 && isMediumOK()) break;
        if (cancel || timeout) break;
        queuedJobs.pause(connectionNumber, true);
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
