#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

namespace pyrelle {

// Connection numbers in order of arrival; a connection's rank is its index
// (0 is the head). Used for the session slots of the store and, one per
// drive, by WriterQueues.
class Queue {
public:
    static constexpr int32_t CAPACITY = 1000;
    // getRank of a number that is not queued.
    static constexpr int32_t NOT_QUEUED = 1000;

    // capacity: at most CAPACITY entries.
    explicit Queue(int32_t capacity = CAPACITY);
    virtual ~Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends; a full queue throws Exception* "too many users at the same time".
    virtual void add(int32_t number);
    // Index of the first entry equal to number, NOT_QUEUED when absent.
    virtual int32_t getRank(int32_t number);
    // Removes the first entry equal to number; absent numbers are ignored.
    virtual void remove(int32_t number);

    int32_t size();
    // The entries, head first.
    std::vector<int32_t> numbers();

private:
    std::mutex lock;
    int32_t entries[CAPACITY];
    int32_t count;
    int32_t capacity;
};

}  // namespace pyrelle
