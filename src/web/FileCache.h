#pragma once
#include <cstdint>
#include <string>

namespace pyrelle {

// The contents of the site's files (pages, includes, dictionaries, static
// files), kept in memory until the file changes: every read compares the
// file's identity, size and modification time with the kept copy. Files
// above MAX_FILE bytes are read each time; beyond MAX_TOTAL bytes in all
// the oldest copies are dropped. Shared by all web connections.
class FileCache {
public:
    static constexpr size_t MAX_FILE = 1 << 20;
    static constexpr size_t MAX_TOTAL = 32 << 20;

    enum Result { READ, MISSING, TOO_LARGE };
    // Asked of a file before its first read (and again after it changed),
    // with its open descriptor: false keeps it out, as a missing file.
    typedef bool (*Admit)(int fd, const std::string& path);
    // The file's contents into out; MISSING when it cannot be opened (as
    // fopen would refuse it) or admit refuses it, TOO_LARGE (nothing read)
    // for a file above limit bytes.
    static Result read(const std::string& path, std::string& out, size_t limit = SIZE_MAX, Admit admit = nullptr);
    // Drops every copy (tests).
    static void clear();
};

}  // namespace pyrelle
