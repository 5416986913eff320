#pragma once
#include <cstdint>

#include "base/String.h"
#include "base/StringBuffer.h"

namespace pyrelle {

// Unbuffered writer on its own duplicate of a descriptor. Waits at most
// 60 s for the peer to accept data ("timeout"); a failed write is traced and
// the rest dropped, since the peer is gone.
class PrintWriter {
public:
    explicit PrintWriter(int fd);  // throws Exception* when dup fails
    // Takes over a heap writer's descriptor, then deletes it.
    explicit PrintWriter(PrintWriter* tmp);
    ~PrintWriter();
    PrintWriter(const PrintWriter&) = delete;
    PrintWriter& operator=(const PrintWriter&) = delete;

    void write(const char* bytes, int64_t offset, int64_t length);
    void print(const char* s);
    void print(const String& s);
    void print(const StringBuffer& sb);

    int getFd() const { return fd; }
    static int timeoutSeconds;  // 60; tests may lower it

private:
    int fd;
};

}  // namespace pyrelle
