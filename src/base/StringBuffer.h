#pragma once
#include <atomic>
#include <cstdint>

namespace pyrelle {

class String;

// Growable character array: one 32-bit cell per character (bytes 0x80..0xFF
// kept as -128..-1), grown linearly by capacityIncrement. Every construction
// is counted so leaks show on the status pages.
class StringBuffer {
public:
    StringBuffer(int32_t capacity, int32_t capacityIncrement = 16);
    explicit StringBuffer(const char* s);
    StringBuffer(const StringBuffer& other);
    // Takes over the cells of a heap buffer, then deletes it.
    explicit StringBuffer(StringBuffer* tmp);
    // Copies s; when deleteSource is set and s is not null, deletes s afterwards.
    StringBuffer(String* s, bool deleteSource);
    ~StringBuffer();
    StringBuffer& operator=(const StringBuffer&) = delete;

    int32_t length() const { return count; }
    int32_t charAt(int32_t index) const;  // throws Exception* when out of range

    // Inserting at an index outside 0..count throws Exception*.
    void insert(int32_t index, char c);
    void insert(int32_t index, int32_t v);
    void insert(int32_t index, int64_t v);
    void insert(int32_t index, const char* s);
    void insert(int32_t index, const char* bytes, int32_t offset, int32_t n);
    void append(char c) { insert(count, c); }
    void append(const char* s) { insert(count, s); }
    void append(const char* bytes, int32_t n) { insert(count, bytes, 0, n); }
    void remove(int32_t start, int32_t end);
    void clear() { count = 0; }

    // New buffer with the characters [beginIndex, endIndex); caller deletes it.
    StringBuffer* substring(int32_t beginIndex, int32_t endIndex) const;

    bool equals(const char* s) const;
    bool equalsIgnoreCase(const char* s) const;
    bool startsWith(const char* s) const;
    bool endsWith(const char* s) const;
    int32_t indexOf(const char* s, int32_t fromIndex = 0) const;
    int32_t lastIndexOf(const char* s) const;

    // Low 8 bits of each cell into dst (at least count + 1 bytes), NUL-terminated.
    void copyBytes(char* dst) const;

    // Swaps contents with another buffer (used by String::take).
    void swap(StringBuffer& other);

    int32_t* value;
    int32_t count;
    int32_t capacity;
    int32_t capacityIncrement;

    static std::atomic<int64_t> no;        // buffers ever constructed
    static std::atomic<int64_t> existing;  // buffers alive now
    // A level-1 line is logged when `existing` first passes this; it then
    // grows by 100 (tests may set it).
    static std::atomic<int64_t> reportThreshold;

private:
    void counted();
    void grow();
    void ensure(int32_t need);
    void checkIndex(int32_t index) const;  // throws Exception* unless 0 <= index <= count
    bool regionMatches(int32_t at, const char* s, int32_t len, bool ignoreCase) const;
};

}  // namespace pyrelle
