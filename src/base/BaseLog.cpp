/*
 * Passes log and trace lines to two installed function pointers, held in atomics so that threads
 * may log while install swaps them. Without a sink a line is dropped, and a temporary String is
 * deleted here instead of by the sink.
 */
#include "base/BaseLog.h"

#include <cstdarg>
#include <cstdio>

#include "base/String.h"

namespace pyrelle {

// Constant-initialised: valid before any constructor runs.
std::atomic<BaseLog::LineSink> BaseLog::lineSink{nullptr};
std::atomic<BaseLog::TraceSink> BaseLog::traceSink{nullptr};

void BaseLog::install(LineSink line, TraceSink trace) {
    lineSink.store(line);
    traceSink.store(trace);
}

void BaseLog::log(int level, const char* text) {
    // Loaded once, so the pointer tested is the one called even if install runs in between.
    LineSink sink = lineSink.load();
    if (sink != nullptr) sink(level, scratch.append(text));
}

void BaseLog::log(int level, String* tmp) {
    LineSink sink = lineSink.load();
    if (sink != nullptr) {
        sink(level, tmp);
    } else {
        delete tmp;
    }
}

void BaseLog::trace(const char* category, const char* format, ...) {
    TraceSink sink = traceSink.load();
    if (sink == nullptr) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    // Longer texts are cut at 1023 characters.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sink(category, text);
}

}  // namespace pyrelle
