/*
 * Holds the table of what each drive is doing: single words read without a lock, and a holder
 * record copied in and out under its entry's mutex, so its texts always belong together.
 */
#include "queues/WriterStatus.h"

#include "base/Exception.h"
#include "base/InitOrder.h"

namespace pyrelle {

WriterStatusEntry::WriterStatusEntry()
    : fifo(100), state(FREE), percent(0), reservedUntil(0) {}

void WriterStatusEntry::setHolder(const DriveHolder& h) {
    std::lock_guard<std::mutex> guard(holderLock);
    holder = h;
}

DriveHolder WriterStatusEntry::getHolder() const {
    std::lock_guard<std::mutex> guard(holderLock);
    return holder;
}

WriterStatusEntry& WriterStatus::operator[](int index) {
    if (index < 0 || index >= ENTRIES) {
        throw new Exception("WriterStatus: no entry for drive %d", index);
    }
    return entries[index];
}

bool WriterStatus::writerStarving(int drives) const {
    // The loop indexes the entries directly, without the range check of operator[], so the count
    // is limited first.
    if (drives > ENTRIES) drives = ENTRIES;
    for (int i = 0; i < drives; i++) {
        if (entries[i].state == WriterStatusEntry::WRITING && entries[i].fifo <= 99) return true;
    }
    return false;
}

WriterStatus writerStatus PYRELLE_INIT(PYRELLE_INIT_WRITER_STATUS);

}  // namespace pyrelle
