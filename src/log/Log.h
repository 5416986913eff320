#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/String.h"

namespace pyrelle {

// The process-wide log: numbered levels, trace categories, folding of
// repeated lines, reopened on SIGHUP. Every operation that takes a
// temporary String deletes it.
class Log {
public:
    Log();
    ~Log();

    // toStdout: lines go to standard output; otherwise to "<logDir>/log",
    // appended to and created when missing (a failed open drops lines until a
    // later reopen succeeds). Throws Exception* when logDir is unavailable.
    void open(bool toStdout);
    // Opens "<logDir>/log" afresh (after the file was moved); nothing on
    // standard output or before open.
    void reopen();
    // Closes the file (standard output stays open) and forgets the last line,
    // so a later file starts without a stale "repeated" count; lines are
    // dropped until the next open.
    void close();

    void log(int level, const char* text);
    void log(int level, String* tmp);
    void logf3(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logf4(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void trace(const char* category, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void trace(const char* category, String* tmp);
    bool traced(const char* category) const;

    // Values the configuration hands over after each read of its files.
    void setLevel(int level);
    int getLevel() const;
    void setTraceCategories(const char* debug);

    // How the log finds its directory: returns a new String with the value
    // of `logDir` (the caller deletes it) or throws Exception*. Installed by
    // the configuration so the log does not depend on it.
    typedef String* (*DirSource)();
    void setDirSource(DirSource source);

    // The path "<logDir>/log" as open() would use it; new String, caller deletes.
    String* filePath() const;

    // The descriptor lines go to, or -1: for handlers of fatal signals, which
    // may only write(2) a fixed text. Lock-free.
    int descriptor() const { return fd.load(std::memory_order_relaxed); }

private:
    void writeLine(int level, String* tmp);
    // A line of level lineLevel from format and args, when the level logs it.
    void logfv(int lineLevel, const char* format, va_list args);
    void writeStar(const char* text);
    void closeFileLocked();
    void setFileLocked(FILE* f);  // closes the old file first
    class Held;
    mutable std::mutex lock;  // guards the fields up to dirSource and every write
    int repeatCount;
    String lastLine;
    FILE* file;
    std::atomic<int> fd{-1};  // fileno of file, kept beside it for descriptor()
    bool toStdout;
    bool toFile;  // open(false) was called, so reopen() has a file to reopen
    DirSource dirSource;
    // Read on every call without the lock.
    std::atomic<int> level;
    // The current copy of `debug`. Copies replaced while other threads may
    // still be scanning them are kept in settings until the log is destroyed.
    std::atomic<const char*> categories;
    struct Settings;
    Settings* settings;
};

extern Log log;

}  // namespace pyrelle
