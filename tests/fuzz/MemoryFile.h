#pragma once
// A file in memory with a path, for readers that take a path: the fuzz
// input is written into it before each run.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class MemoryFile {
public:
    MemoryFile() : fd(memfd_create("fuzz-input", MFD_CLOEXEC)) {
        if (fd < 0) abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemoryFile() { close(fd); }
    void set(const uint8_t* data, size_t size) {
        if (ftruncate(fd, 0) != 0) abort();
        size_t done = 0;
        while (done < size) {
            ssize_t n = pwrite(fd, data + done, size - done, (off_t)done);
            if (n <= 0) abort();
            done += (size_t)n;
        }
    }
    const char* name() const { return path.c_str(); }

private:
    int fd;
    std::string path;
};
