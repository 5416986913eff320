/*
 * Keeps the queued numbers in the first count places of a fixed array, so that a rank is simply an
 * index. The methods share one mutex, and a rank may be out of date as soon as it is returned.
 */
#include "queues/Queue.h"

#include "base/Exception.h"

namespace pyrelle {

Queue::Queue(int32_t capacity) : entries(), count(0), capacity(capacity) {
    // Negative or too large values become CAPACITY; 0 is kept, and then every add throws.
    if (this->capacity > CAPACITY || this->capacity < 0) this->capacity = CAPACITY;
}

void Queue::add(int32_t number) {
    std::lock_guard<std::mutex> guard(lock);
    if (count >= capacity) throw new Exception("too many users at the same time");
    entries[count++] = number;
}

int32_t Queue::getRank(int32_t number) {
    std::lock_guard<std::mutex> guard(lock);
    for (int32_t i = 0; i < count; i++) {
        if (entries[i] == number) return i;
    }
    return NOT_QUEUED;
}

void Queue::remove(int32_t number) {
    std::lock_guard<std::mutex> guard(lock);
    for (int32_t i = 0; i < count; i++) {
        if (entries[i] == number) {
            // Closes the gap: removing 7 from 5, 7, 9 moves 9 from rank 2 to rank 1.
            for (int32_t j = i + 1; j < count; j++) entries[j - 1] = entries[j];
            count--;
            return;
        }
    }
}

int32_t Queue::size() {
    std::lock_guard<std::mutex> guard(lock);
    return count;
}

std::vector<int32_t> Queue::numbers() {
    std::lock_guard<std::mutex> guard(lock);
    return std::vector<int32_t>(entries, entries + count);
}

}  // namespace pyrelle
