#pragma once
#include <atomic>

namespace pyrelle {

class String;

// The few lines the base classes log (misuse of strings, socket and thread
// failures) go through here, so that base does not depend on the log, which
// is built on base. The log installs its sinks when it is made and takes them
// back when it goes; until then the lines are dropped.
class BaseLog {
public:
    typedef void (*LineSink)(int level, String* tmp);  // takes tmp
    typedef void (*TraceSink)(const char* category, const char* text);
    static void install(LineSink line, TraceSink trace);

    static void log(int level, const char* text);
    static void log(int level, String* tmp);  // deletes tmp
    static void trace(const char* category, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    static std::atomic<LineSink> lineSink;
    static std::atomic<TraceSink> traceSink;
};

}  // namespace pyrelle
