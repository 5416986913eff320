#pragma once
#include <cstdint>

namespace pyrelle {

// Read-ahead byte input on a descriptor it does not own.
class BufferedInputStream {
public:
    BufferedInputStream(int fd, int32_t size);
    ~BufferedInputStream();
    BufferedInputStream(const BufferedInputStream&) = delete;
    BufferedInputStream& operator=(const BufferedInputStream&) = delete;

    // Next byte as 0..255, or -1 at end of input or on a read error.
    int read();
    // Up to len bytes into b: the buffered bytes when there are any (no
    // blocking then), else one read of the descriptor. Returns the count, or
    // -1 at end of input or on error.
    // Bulk uploads use this so large transfers don't go byte by byte.
    int32_t read(char* b, int32_t len);
    void mark(int32_t readLimit);
    void reset();
    // True at once when bytes are buffered; else waits up to ms milliseconds.
    bool waitForInput(int32_t ms);
    int32_t available() const { return count - pos; }
    int getFd() const { return fd; }

private:
    bool fill();
    int fd;
    char* buffer;
    int32_t capacity;
    int32_t count;
    int32_t pos;
    int32_t markpos;
    int32_t marklimit;
};

}  // namespace pyrelle
