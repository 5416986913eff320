/*
 * Keeps one queue of waiting numbers per drive and answers for all of them together. enqueue()
 * puts a number in the queue of each suitable drive, getRank() tells how near it is to a head,
 * take() settles it on one drive and remove() takes it out everywhere. Each of these holds the
 * same mutex throughout its work on the queues, so a number's places are seen and changed
 * together. rebuild() swaps the process-wide object for an empty one, and the numbers still
 * waiting go with the old one.
 */
#include "queues/WriterQueues.h"

#include <cstring>

#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "log/Log.h"

namespace pyrelle {

WriterQueues* writerQueues = nullptr;

WriterQueues::WriterQueues(int drives) : numOfQueues(drives < 0 ? 0 : drives), queues(nullptr) {
    queues = new Queue*[numOfQueues > 0 ? numOfQueues : 1];
    for (int i = 0; i < numOfQueues; i++) queues[i] = new Queue(Queue::CAPACITY);
}

WriterQueues::~WriterQueues() {
    for (int i = 0; i < numOfQueues; i++) delete queues[i];
    delete[] queues;
}

// Rank 3 in one queue and 1 in another give 1, so the result is 0 as soon as the number heads some
// queue.
int32_t WriterQueues::getRank(int32_t number) {
    std::lock_guard<std::mutex> guard(writerQueuesLock);
    int32_t best = Queue::NOT_QUEUED;
    for (int i = 0; i < numOfQueues; i++) {
        int32_t rank = queues[i]->getRank(number);
        log.trace("WriterQueues", "getRank queue = %d rank = %d", i, rank);
        if (rank < best) best = rank;
    }
    return best;
}

void WriterQueues::remove(int32_t number) {
    std::lock_guard<std::mutex> guard(writerQueuesLock);
    for (int i = 0; i < numOfQueues; i++) queues[i]->remove(number);
}

// Index of medium among the media of the drive speed table, -1 if unknown.
static int mediumIndex(const char* medium) {
    for (int m = 0; m < DeviceEntry::MEDIA_COUNT; m++) {
        if (strcmp(DeviceEntry::MEDIA[m], medium) == 0) return m;
    }
    return -1;
}

void WriterQueues::enqueue(int32_t number, const char* medium, int32_t speed) {
    const char* wanted = medium == nullptr || medium[0] == '\0' ? "CD-R" : medium;
    int32_t minSpeed = speed == 0 ? 1 : speed;
    // A medium missing from the table gives -1: the loop below then adds nothing and the call ends
    // in the exception.
    int m = mediumIndex(wanted);
    bool qualified = false;
    {
        // One hold of the mutex covers all the adds, so two jobs arriving together stand in the
        // same order in the queues they share.
        std::lock_guard<std::mutex> guard(writerQueuesLock);
        int drives = numOfQueues < deviceTable.getDeviceCount() ? numOfQueues : deviceTable.getDeviceCount();
        for (int i = 0; m >= 0 && i < drives; i++) {
            // Speed 0 means the drive cannot write the medium, whatever was asked.
            int32_t driveSpeed = deviceTable.getDevice(i).speed(m);
            if (driveSpeed > 0 && driveSpeed >= minSpeed) {
                queues[i]->add(number);
                qualified = true;
            }
        }
    }
    if (!qualified) {
        throw new Exception(scratch.append("No ")->append(speed)->append("x ")
                                ->append(medium == nullptr ? "" : medium)->append(" writer available!"));
    }
}

int WriterQueues::take(int32_t number) {
    std::lock_guard<std::mutex> guard(writerQueuesLock);
    int found = -1;
    for (int i = 0; i < numOfQueues; i++) {
        if (queues[i]->getRank(number) == 0) {
            found = i;
            break;
        }
    }
    if (found < 0) return -1;
    // The number stays at the head of the queue found, which keeps the next one there waiting
    // until remove(). A number heading drives 1 and 2 gets 1 and leaves queue 2.
    for (int i = 0; i < numOfQueues; i++) {
        if (i != found) queues[i]->remove(number);
    }
    return found;
}

std::vector<std::vector<int32_t>> WriterQueues::driveQueues() {
    std::lock_guard<std::mutex> guard(writerQueuesLock);
    std::vector<std::vector<int32_t>> all;
    for (int i = 0; i < numOfQueues; i++) all.push_back(queues[i]->numbers());
    return all;
}

void WriterQueues::rebuild() {
    delete writerQueues;
    writerQueues = nullptr;
    int drives = deviceTable.getDeviceCount();
    writerQueues = new WriterQueues(drives);
    log.log(5, scratch.append("numOfQueues = ")->append((int32_t)drives));
    log.log(1, scratch.append("CD-writer used: \"")->append(deviceTable.getDevice(0).name)->append("\""));
}

}  // namespace pyrelle
