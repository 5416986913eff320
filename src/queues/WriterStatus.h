#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace pyrelle {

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

// Who holds a drive, as its connection published it: copies of its texts,
// so that a reader never touches the connection, which may end at any time.
struct DriveHolder {
    std::string user;     // the connection's user text ("unknown" before login or user)
    std::string host;     // the system word the client sent, else its address
    std::string command;  // the command that holds the drive ("burnSession", "blank", ...)
    std::string medium = "";  // the medium it asked for ("" stands for CD-R)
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

    SharedWord<int32_t> fifo;  // recorder buffer fill in percent, 100 when unknown
    SharedWord<int32_t> state;
    SharedWord<int32_t> percent;
    SharedWord<int32_t> reservedUntil;  // seconds since the epoch, 0 before a disc wait

    // The holder's record, replaced whole under the entry's lock (a leaf
    // lock: nothing else is taken while it is held). Set by the reservation,
    // kept until the next one; shown only while `state` is not FREE.
    void setHolder(const DriveHolder& holder);
    DriveHolder getHolder() const;

private:
    mutable std::mutex holderLock;
    DriveHolder holder;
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
