#pragma once
#include <ctime>

#include "base/String.h"
#include "tools/Process.h"

namespace pyrelle {

// One run of an external tool for a check or a version query of a reload:
// standard input from /dev/null (a tool that reads its input gets its end at
// once) and the whole run, output and exit, within a time limit. A tool that
// exceeds it is killed and the run throws the configuration problem "The
// tool <tool> (<path>) did not finish within <n> seconds" with the check's
// hint, so that a reload, and the greetings and pages that wait for it, go
// on. Recorder runs are not bounded this way: they have their own limits.
class ToolQuery {
public:
    // Milliseconds for the whole run (5 seconds); tests lower it.
    static int limitMilliseconds;

    // tool names the tool in the message; path is run; hint goes with the
    // message.
    ToolQuery(const char* tool, const char* path, const char* hint);
    ToolQuery(const ToolQuery&) = delete;
    ToolQuery& operator=(const ToolQuery&) = delete;

    void addArg(const char* arg) { process.addArg("%s", arg); }
    // Starts the tool with its standard error on its output, and the clock.
    void start();
    // Next output line (valid until the next call) or nullptr at the end.
    const char* readLine();
    // Waits for the tool's end and returns the coded result of Process.
    int getResult();

private:
    [[noreturn]] void overTime();
    // Milliseconds left of the limit (0 or less: over).
    long long millisecondsLeft() const;

    Process process;
    String tool;
    String path;
    String hint;
    struct timespec startedAt;
};

}  // namespace pyrelle
