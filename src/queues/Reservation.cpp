/*
 * Brings a connection from its place in a queue to a drive and back. waitForService polls the rank
 * until it is low enough or the client cancels; reserveDevice uses it to reach the head of the
 * writer queues, then takes a drive and marks it reserved; releaseDevice undoes both. The number
 * must be queued beforehand, since an absent one ranks as NOT_QUEUED.
 */
#include "queues/Reservation.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "log/Log.h"
#include "queues/Queue.h"
#include "queues/ServiceWaiter.h"
#include "queues/WriterQueues.h"
#include "queues/WriterStatus.h"

namespace pyrelle {

int32_t waitForService(ServiceWaiter& connection, Queue& queue, int32_t maxRank, int32_t number) {
    log.log(2, scratch.append("Server::waitForService ")->append(maxRank));
    int32_t rank = queue.getRank(number);
    // One above the rank, so that the first pass sends a hint; later passes do so only when the
    // rank has dropped.
    int32_t last = rank + 1;
    int32_t cancel = 0;
    while (rank > maxRank) {
        if (rank < last) {
            log.log(3, scratch.append("Server::waitForService")->append(" until ")->append(maxRank + 1)
                           ->append(" now ")->append(rank + 1));
            connection.hint(scratch.append("rank ")->append(rank - maxRank));
        }
        connection.waiting(number);
        if (connection.isOffline()) {
            // No client input is awaited here, so the pause keeps the loop from spinning.
            sleep(1);
        } else {
            bool ready = connection.waitForInput(1000);
            cancel = connection.filterCancel(ready);
        }
        last = rank;
        rank = queue.getRank(number);
        if (rank > maxRank && cancel != 0) {
            log.log(2, "Server::waitForService cancelled");
            return cancel;
        }
    }
    // Reached with a cancel that came in the same pass as the turn: the cancel wins. The number
    // stays queued either way.
    if (cancel != 0) {
        log.log(2, "Server::waitForService cancelled");
        return cancel;
    }
    log.log(2, scratch.append("Server::waitForService ")->append(rank)->append(" <= ")->append(maxRank));
    return 0;
}

int reserveDevice(ServiceWaiter& connection, int32_t number) {
    if (writerQueues == nullptr) throw new Exception("no writer queues");
    if (waitForService(connection, *writerQueues, 0, number) != 0) {
        throw new Exception("waiting for %s cancelled", number >= 0 ? "writer" : "reader");
    }
    int drive = writerQueues->take(number);
    if (drive >= 0 && drive < WriterStatus::ENTRIES) {
        WriterStatusEntry& entry = writerStatus[drive];
        // A drive whose state was left busy is not taken over.
        if (entry.state == WriterStatusEntry::FREE) {
            entry.setHolder(connection.holder());
            entry.reservedUntil = 0;
            entry.state = WriterStatusEntry::RESERVED;
            connection.setDrive(drive, number < 0);
        }
    }
    return drive;
}

void releaseDevice(int drive, int32_t number, bool afterSessionBurn) {
    if (afterSessionBurn && config.getRemoveSessions() && !config.getImageOnTheFly() && drive >= 0 &&
        drive < deviceTable.getDeviceCount()) {
        // Opening with O_TRUNC empties the image file. This comes before the drive is marked free,
        // while the next job cannot have reserved it yet.
        int fd = open(deviceTable.getDevice(drive).imageFile.cstr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    // Freed before the number leaves the queue: otherwise the next in line could find the drive
    // still busy and not reserve it.
    if (drive >= 0 && drive < WriterStatus::ENTRIES) writerStatus[drive].state = WriterStatusEntry::FREE;
    if (writerQueues != nullptr) writerQueues->remove(number);
}

}  // namespace pyrelle
