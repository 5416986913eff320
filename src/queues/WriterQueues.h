#pragma once
#include <cstdint>
#include <mutex>

#include "queues/Queue.h"

namespace pyrelle {

// One Queue per configured drive. A connection waits in the queues of every
// drive that suits its medium and speed; it may use a drive when it heads
// that drive's queue. The WriterQueues mutex is always taken before a drive
// queue's own mutex.
class WriterQueues : public Queue {
public:
    // drives: the number of drive queues, each empty with room for 1000.
    explicit WriterQueues(int drives);
    ~WriterQueues() override;

    // Smallest rank of number over all drive queues (NOT_QUEUED when in none).
    int32_t getRank(int32_t number) override;
    // Removes number from every drive queue.
    void remove(int32_t number) override;

    // Appends number (negative for a drive to read from) to the queue of
    // every drive that handles medium at speed; "" stands for "CD-R", 0 for
    // speed 1. Throws "No <speed>x <medium> writer available!" with the
    // values as given when no drive qualifies.
    void enqueue(int32_t number, const char* medium, int32_t speed);
    // The first drive whose queue has number at its head; number is removed
    // from every other drive queue. -1 (nothing removed) when there is none.
    int take(int32_t number);

    // Every drive queue's entries, head first, taken at one moment.
    std::vector<std::vector<int32_t>> driveQueues();

    int getQueueCount() const { return numOfQueues; }
    Queue& queue(int index) { return *queues[index]; }

    // Replaces the process-wide queues by empty ones for the drives now
    // configured; run when a configuration is applied.
    static void rebuild();

private:
    std::mutex writerQueuesLock;
    int numOfQueues;
    Queue** queues;
};

// The one set of writer queues (none before the first rebuild).
extern WriterQueues* writerQueues;

}  // namespace pyrelle
