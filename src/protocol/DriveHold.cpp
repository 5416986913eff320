/*
 * Queues a job for a reader or a writer, waits until the drive is reserved and gives it back when
 * the command ends. The constructor either returns with the drive held or takes the number out of
 * the queues and throws. After success release() records how long the job took; a hold never
 * released is ended by the destructor, which tries to eject as the role asks. Both paths end in
 * free(), which clears held so that the drive is given back once.
 */
#include "protocol/DriveHold.h"

#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "log/Log.h"
#include "protocol/Server.h"
#include "protocol/ServerWaiter.h"
#include "queues/DriveSpeeds.h"
#include "queues/QueuedJobs.h"
#include "queues/Reservation.h"
#include "queues/WriterQueues.h"
#include "queues/WriterStatus.h"
#include "store/Session.h"

namespace pyrelle {

DriveHold::DriveHold(Server& c, int32_t n, Role r, const char* medium, int32_t speed, bool afterSessionBurn,
                     QueuedJobs::Kind kind)
    : connection(c), number(n), role(r), sessionBurn(afterSessionBurn), index(-1), held(false) {
    if (writerQueues == nullptr) throw new Exception("no writer queues");
    // A reference into the connection: the -1 set here and the comparison after reserveDevice()
    // both act on its own index.
    int& own = number < 0 ? c.readerIndex : c.writerIndex;
    own = -1;
    QueuedJobs::Job job;
    job.medium = medium == nullptr || medium[0] == '\0' ? "CD-R" : medium;
    job.kind = kind;
    // A session's size is known before its image is made; a copy's once its source is read.
    if (afterSessionBurn && c.session != nullptr) {
        // Widened before multiplying: 700000 KB in 3 copies is 2150400000 bytes, more than an
        // int32_t holds.
        job.bytes = (int64_t)c.session->getSizeInKBytes() * 1024 * (c.options.copies > 1 ? c.options.copies : 1);
    }
    job.user = c.user.cstr();
    queuedJobs.add(number, job);
    try {
        writerQueues->enqueue(number, medium, speed);
        ServerWaiter waiter(c, number >= 0);
        int drive = reserveDevice(waiter, number);
        // A drive left busy by someone else was not recorded as ours.
        if (drive < 0 || own != drive) throw new Exception("%s not available", number < 0 ? "reader" : "writer");
        index = drive;
        held = true;
        queuedJobs.held(number);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the entries are undone
        // here.
        if (writerQueues != nullptr) writerQueues->remove(number);
        queuedJobs.remove(number);
        throw;
    }
}

DriveHold::~DriveHold() {
    if (!held) return;
    // Runs while an exception unwinds: nothing may escape.
    try {
        releaseAfterFailure();
    } catch (Exception* e) {
        log.log(1, scratch.append("DriveHold: ")->append(e->message));
        delete e;
    } catch (...) {
        log.log(1, "DriveHold: release failed");
    }
    // Still held only when something other than an Exception* cut the eject short before free()
    // was reached.
    if (held) free();
}

void DriveHold::releaseAfterFailure() {
    if (role == READER) {
        try {
            connection.ejectReader();
        } catch (Exception* e) {
            // A failed eject must not keep the drive from being freed below.
            delete e;
        }
    } else {
        try {
            if ((role == COPY_WRITER || config.getActiveBoolean("ejectOnDone")) && connection.noDisc(false) == 0) {
                connection.ejectWriter();
            }
        } catch (Exception* e) {
            delete e;
        }
    }
    free();
}

void DriveHold::release() {
    if (!held) return;
    // Only a job that went through, of a size known, teaches how long the drive takes.
    QueuedJobs::Job job;
    // Has to come before free(), which removes the job looked up here. Blanking counts even
    // without a size.
    if (number >= 0 && index >= 0 && index < deviceTable.getDeviceCount() && queuedJobs.find(number, job) &&
        (job.bytes >= 0 || job.kind == QueuedJobs::FAST_BLANK || job.kind == QueuedJobs::FULL_BLANK)) {
        double busy = job.busy(QueuedJobs::now());
        if (busy > 0) {
            driveSpeeds.record(deviceTable.getDevice(index).name.cstr(), job.measuredAs(), job.measuredBytes(), busy);
        }
    }
    free();
}

DriveHolder Server::driveHolder() const {
    DriveHolder h;
    h.user = user.cstr();
    h.host = clientSystem.equals("unknown") ? peerName.cstr() : clientSystem.cstr();
    h.command = words[0];
    h.medium = options.medium.cstr();
    return h;
}

void DriveHold::free() {
    // Cleared first, so that an exception from the steps below does not make the destructor
    // release the drive again.
    held = false;
    if (index >= 0 && index < WriterStatus::ENTRIES) writerStatus[index].state = WriterStatusEntry::FREE;
    releaseDevice(index, number, sessionBurn);
    queuedJobs.remove(number);
    if (number < 0) {
        connection.readerIndex = -1;
    } else {
        connection.writerIndex = -1;
    }
}

}  // namespace pyrelle
