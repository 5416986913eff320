#pragma once
#include <atomic>
#include <cstdint>

namespace pyrelle {

class Server;

// One word shared without a lock: written by the connection that holds the
// drive, read by the status page and the upload pause of the store. Relaxed
// atomics compile to plain loads and stores and keep the sanitizers quiet;
// readers may see the fields of one entry from different moments.
template <typename T>
class SharedWord {
public:
    explicit SharedWord(T initial) : value(initial) {}
    SharedWord(const SharedWord&) = delete;
    SharedWord& operator=(const SharedWord&) = delete;
    operator T() const { return value.load(std::memory_order_relaxed); }
    SharedWord& operator=(T v) {
        value.store(v, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<T> value;
};

// What one drive is doing, published by the connection that reserved it.
struct WriterStatusEntry {
    // Values of `state`.
    static constexpr int32_t FREE = 0;
    static constexpr int32_t RESERVED = 1;
    static constexpr int32_t BLANKING = 2;
    static constexpr int32_t CREATING_IMAGE = 3;
    static constexpr int32_t WRITING = 4;
    static constexpr int32_t FIXATING = 5;
    static constexpr int32_t VERIFYING = 6;
    static constexpr int32_t READING = 7;

    WriterStatusEntry();

    SharedWord<int32_t> fifo;        // recorder buffer fill in percent, 100 when unknown
    SharedWord<Server*> connection;  // the connection that reserved the drive
    SharedWord<int32_t> state;
    SharedWord<int32_t> percent;
    SharedWord<int32_t> reservedUntil;  // seconds since the epoch, 0 before a disc wait
};

// The process-wide table, entry i for drive i. Built before main and never
// rebuilt, so a pointer to an entry stays valid across reloads.
class WriterStatus {
public:
    static constexpr int ENTRIES = 20;

    WriterStatus() = default;
    WriterStatus(const WriterStatus&) = delete;
    WriterStatus& operator=(const WriterStatus&) = delete;

    // index outside 0..ENTRIES-1 throws Exception*.
    WriterStatusEntry& operator[](int index);
    // True while a drive below `drives` is writing with a buffer not full:
    // uploads then wait so the recorder is not starved.
    bool writerStarving(int drives) const;

private:
    WriterStatusEntry entries[ENTRIES];
};

extern WriterStatus writerStatus;

}  // namespace pyrelle
