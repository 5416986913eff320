/*
 * Stores text as one 32-bit cell per byte and does the editing, searching and copying that String
 * hands on to it. Inserts check the index, make room through ensure(), shift the tail and then
 * raise count; numbers are first turned into text. The comparisons and searches rest on
 * regionMatches(), which checks the bounds for them. Constructors and the destructor keep shared
 * atomic counters of buffers, while a single buffer has no lock of its own.
 */
#include "base/StringBuffer.h"

#include <cstring>
#include <utility>

#include "base/BaseLog.h"
#include "base/Exception.h"
#include "base/String.h"

namespace pyrelle {

// Constant-initialised, so the counters are ready even for buffers built by global objects in
// other files, such as scratch.
std::atomic<int64_t> StringBuffer::no{0};
std::atomic<int64_t> StringBuffer::existing{0};
std::atomic<int64_t> StringBuffer::reportThreshold{100};

namespace {

// Goes through signed char so that a byte such as 0xC3 becomes -61 whether or not plain char is
// signed; stored cells and searched text need the same mapping to match.
inline int32_t cell(char c) { return (int32_t)(signed char)c; }

inline int32_t lowerAscii(int32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// Decimal text of v into out (at least 21 bytes); returns its length.
int32_t decimal(int64_t v, char* out) {
    // Negating as unsigned keeps the smallest int64_t well defined: its magnitude
    // 9223372036854775808 has 19 digits, and the sign and NUL bring out to 21 bytes.
    uint64_t magnitude = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    char digits[20];
    int32_t n = 0;
    do {
        digits[n++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    int32_t len = 0;
    if (v < 0) out[len++] = '-';
    while (n > 0) out[len++] = digits[--n];
    out[len] = 0;
    return len;
}

}  // namespace

StringBuffer::StringBuffer(int32_t capacity, int32_t capacityIncrement)
    : value(nullptr), count(0), capacity(capacity < 0 ? 0 : capacity),
      capacityIncrement(capacityIncrement) {
    if (this->capacity > 0) value = new int32_t[this->capacity];
    counted();
}

StringBuffer::StringBuffer(const char* s)
    : value(nullptr), count(0), capacity(0), capacityIncrement(16) {
    if (s == nullptr) s = "<null>";
    capacity = (int32_t)strlen(s);
    if (capacity > 0) value = new int32_t[capacity];
    for (int32_t i = 0; i < capacity; i++) value[i] = cell(s[i]);
    count = capacity;
    counted();
}

StringBuffer::StringBuffer(const StringBuffer& other)
    : value(nullptr), count(other.count), capacity(other.capacity),
      capacityIncrement(other.capacityIncrement) {
    if (capacity > 0) value = new int32_t[capacity];
    if (count > 0) memcpy(value, other.value, sizeof(int32_t) * count);
    counted();
}

StringBuffer::StringBuffer(StringBuffer* tmp)
    : value(nullptr), count(0), capacity(0), capacityIncrement(16) {
    if (tmp != nullptr) {
        value = tmp->value;
        count = tmp->count;
        capacity = tmp->capacity;
        capacityIncrement = tmp->capacityIncrement;
        tmp->value = nullptr;
        tmp->count = 0;
        tmp->capacity = 0;
        // The emptied donor's destructor lowers existing by one and counted() raises it again, so
        // a takeover leaves the number of live buffers unchanged.
        delete tmp;
    }
    counted();
}

StringBuffer::StringBuffer(String* s, bool deleteSource)
    : value(nullptr), count(0), capacity(0), capacityIncrement(16) {
    if (s != nullptr) {
        const StringBuffer* src = s->buffer;
        // Only the used cells are copied, so capacity equals count and the next insert has to
        // grow.
        capacity = src->count;
        if (capacity > 0) value = new int32_t[capacity];
        if (src->count > 0) memcpy(value, src->value, sizeof(int32_t) * src->count);
        count = src->count;
    }
    counted();
    if (deleteSource && s != nullptr) delete s;
}

StringBuffer::~StringBuffer() {
    delete[] value;
    value = nullptr;
    count = 0;
    capacity = 0;
    existing.fetch_sub(1, std::memory_order_relaxed);
}

void StringBuffer::counted() {
    int64_t n = no.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t e = existing.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t threshold = reportThreshold.load(std::memory_order_relaxed);
    // Only the thread that moves the threshold reports; the line itself
    // builds buffers, which then stay below the new threshold.
    while (e > threshold) {
        // With 101 buffers alive and a threshold of 100, one thread sets it to 200 and logs. A
        // failed exchange reloads threshold, so the loop compares again and ends if the new value
        // covers this thread's count.
        if (reportThreshold.compare_exchange_weak(threshold, threshold + 100)) {
            BaseLog::log(1, scratch.append("StringBuffer: no = ")->append((long long)n)
                           ->append(" existing = ")->append((long long)e));
            break;
        }
    }
}

void StringBuffer::grow() {
    ensure(count + 1);
}

// Grows linearly, by whole steps of capacityIncrement, until need cells fit:
// the same capacity as growing one cell at a time, with one copy.
void StringBuffer::ensure(int32_t need) {
    if (need <= capacity) return;
    int32_t step = capacityIncrement > 0 ? capacityIncrement : 1;
    int64_t missing = (int64_t)need - capacity;
    // Rounds the shortfall up to whole steps: capacity 16, step 16 and need 20 give missing 4,
    // hence one step and a new capacity of 32.
    int64_t newCapacity = capacity + ((missing + step - 1) / step) * step;
    // Allocated before the old cells are released, so a failing new leaves the buffer as it was.
    int32_t* cells = new int32_t[newCapacity];
    if (count > 0) memcpy(cells, value, sizeof(int32_t) * count);
    delete[] value;
    value = cells;
    capacity = (int32_t)newCapacity;
}

void StringBuffer::checkIndex(int32_t index) const {
    // An index equal to count is valid and means the end, which append() relies on.
    if (index < 0 || index > count)
        throw new Exception(scratch.append("StringBuffer::insert:")->append(" index = ")
                                ->append(index)->append(", len = ")->append(count));
}

int32_t StringBuffer::charAt(int32_t index) const {
    if (index < 0 || index >= count)
        throw new Exception(scratch.append("StringBuffer::charAt:")->append(" index = ")
                                ->append(index)->append(", len = ")->append(count));
    return value[index];
}

void StringBuffer::insert(int32_t index, char c) {
    checkIndex(index);
    if (count == capacity) grow();
    if (index < count) memmove(value + index + 1, value + index, sizeof(int32_t) * (count - index));
    value[index] = cell(c);
    count++;
}

void StringBuffer::insert(int32_t index, int32_t v) {
    insert(index, (int64_t)v);
}

void StringBuffer::insert(int32_t index, int64_t v) {
    char text[24];
    int32_t len = decimal(v, text);
    insert(index, text, 0, len);
}

void StringBuffer::insert(int32_t index, const char* s) {
    if (s == nullptr) s = "<null>";
    insert(index, s, 0, (int32_t)strlen(s));
}

void StringBuffer::insert(int32_t index, const char* bytes, int32_t offset, int32_t n) {
    // Comes before the empty-input return, so a bad index throws even when there is nothing to
    // insert.
    checkIndex(index);
    if (n <= 0 || bytes == nullptr) return;
    ensure(count + n);
    // Opens a gap of n cells, with memmove because the ranges can overlap. Inserting "cd" at 2
    // into "abef" moves two cells from 2 to 4, then fills 2 and 3.
    if (index < count) memmove(value + index + n, value + index, sizeof(int32_t) * (count - index));
    for (int32_t i = 0; i < n; i++) value[index + i] = cell(bytes[offset + i]);
    count += n;
}

// Removes [start, end) and keeps the capacity. An end past the text cuts off the tail; remove(1,
// 3) on "abcdef" moves three cells down and leaves "adef".
void StringBuffer::remove(int32_t start, int32_t end) {
    if (start < 0) start = 0;
    if (start > count || end <= start) return;
    if (end >= count) {
        count = start;
        return;
    }
    memmove(value + start, value + end, sizeof(int32_t) * (count - end));
    count -= end - start;
}

StringBuffer* StringBuffer::substring(int32_t beginIndex, int32_t endIndex) const {
    if (beginIndex < 0 || beginIndex > endIndex || endIndex > count)
        throw new Exception(scratch.append("StringBuffer::substring:")->append(" beginIndex = ")
                                ->append(beginIndex)->append(", endIndex = ")->append(endIndex)
                                ->append(", len = ")->append(count));
    StringBuffer* sb = new StringBuffer(endIndex - beginIndex, 16);
    if (endIndex > beginIndex)
        memcpy(sb->value, value + beginIndex, sizeof(int32_t) * (endIndex - beginIndex));
    sb->count = endIndex - beginIndex;
    return sb;
}

bool StringBuffer::regionMatches(int32_t at, const char* s, int32_t len, bool ignoreCase) const {
    // Turns away regions that stick out at either end, so endsWith() may pass a negative start
    // when s is longer than the text. The 64-bit sum cannot overflow.
    if (at < 0 || (int64_t)at + len > count) return false;
    for (int32_t i = 0; i < len; i++) {
        int32_t a = value[at + i];
        int32_t b = cell(s[i]);
        if (ignoreCase) {
            a = lowerAscii(a);
            b = lowerAscii(b);
        }
        if (a != b) return false;
    }
    return true;
}

bool StringBuffer::equals(const char* s) const {
    if (s == nullptr) return false;
    int32_t len = (int32_t)strlen(s);
    return len == count && regionMatches(0, s, len, false);
}

bool StringBuffer::equalsIgnoreCase(const char* s) const {
    if (s == nullptr) return false;
    int32_t len = (int32_t)strlen(s);
    return len == count && regionMatches(0, s, len, true);
}

bool StringBuffer::startsWith(const char* s) const {
    if (s == nullptr) return false;
    return regionMatches(0, s, (int32_t)strlen(s), false);
}

bool StringBuffer::endsWith(const char* s) const {
    if (s == nullptr) return false;
    int32_t len = (int32_t)strlen(s);
    return regionMatches(count - len, s, len, false);
}

int32_t StringBuffer::indexOf(const char* s, int32_t fromIndex) const {
    if (s == nullptr) return -1;
    if (fromIndex < 0) fromIndex = 0;
    int32_t len = (int32_t)strlen(s);
    // An empty s is found at fromIndex if that lies inside the text, so an empty buffer gives -1;
    // lastIndexOf() answers count instead.
    if (len == 0) return fromIndex < count ? fromIndex : -1;
    for (int32_t i = fromIndex; i + len <= count; i++)
        if (regionMatches(i, s, len, false)) return i;
    return -1;
}

int32_t StringBuffer::lastIndexOf(const char* s) const {
    if (s == nullptr) return -1;
    int32_t len = (int32_t)strlen(s);
    for (int32_t i = count - len; i >= 0; i--)
        if (regionMatches(i, s, len, false)) return i;
    return -1;
}

void StringBuffer::copyBytes(char* dst) const {
    for (int32_t i = 0; i < count; i++) dst[i] = (char)value[i];
    dst[count] = 0;
}

// The four fields move together because count and capacity describe value. Both buffers stay
// alive, so the counters do not change.
void StringBuffer::swap(StringBuffer& other) {
    std::swap(value, other.value);
    std::swap(count, other.count);
    std::swap(capacity, other.capacity);
    std::swap(capacityIncrement, other.capacityIncrement);
}

}  // namespace pyrelle
