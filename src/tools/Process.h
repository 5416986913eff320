#pragma once
#include <cstdio>
#include <ctime>

namespace pyrelle {

class LineReader;
class String;

// Runs one external program as a child process with its standard input,
// output and error on pipes, hands its output out line by line and collects
// its exit status as one coded result (see getResult). The object owns the
// child: destruction kills (SIGKILL) and reaps a child still running, so a
// driver left by an exception leaves no process behind. Only the object's
// own pid is ever waited for. Not shared between threads; not restartable.
class Process {
public:
    static const int MAX_ARGS = 255;  // entries including the program
    static const int ARG_SIZE = 1024; // formatted arguments are cut to 1023 chars

    // Coded results besides the exit status 0..255.
    static const int NOT_STARTED = -1;
    static const int EXEC_FAILED = 128;   // exit status of a child that could not exec
    static const int CHDIR_FAILED = 129;  // exit status of a child that could not chdir
    static const int WAIT_FAILED = 256;
    static const int STOPPED = 257;
    static const int SIGNALLED = 1000;    // + signal number

    // program: run by execvp (searched along PATH); becomes argument 0.
    explicit Process(const char* program);
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Appends one printf-formatted argument, cut to 1023 characters. Throws
    // Exception* "Process::addArg: to many args" when 255 entries are held.
    void addArg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Appends the text of s and deletes s (takes ownership, also on throw).
    void addArg(String* s);
    // Appends every blank- or tab-separated word of text verbatim.
    void addArgs(const char* text);

    // Logs the program and each argument at level 4.
    void logCommandLine();
    // Where readLine copies each line: with a log level above 9 the file
    // fileName (parent directories made, older file replaced); otherwise the
    // log at level 5 as "S" + five-digit pid + blank + line.
    void logOutputTo(const char* fileName);
    // A per-run output file name "<logDir>/<account>/<YYYYMMDDhhmmss>.<nnn>"
    // from the connection's account, local start time and counter. New
    // String, the caller deletes it.
    static String* outputFileName(const char* logDir, const char* account, time_t start,
                                  int counter);

    // The directory below which the children's start steps are traced
    // ("<dir>/childs/<pid>"); set whenever the configured logDir becomes
    // active. Until then, or when empty, the steps are not traced.
    static void setLogDir(const char* dir);

    // Use fd as the child's standard input instead of a new pipe; start()
    // closes it in the parent, so pass a duplicate if it is still needed.
    void setStdin(int fd);
    // The child's environment: the server's with name=value added or
    // replaced, each call adding to those before. The server's own
    // environment is never changed, since other threads read it. Throws
    // Exception* when more than MAX_ENV names are set.
    void setEnv(const char* name, const char* value);
    static const int MAX_ENV = 8;
    // SIGTERM to every child that a Process object of the server runs now:
    // the end of the server stops the recorders of burns in progress.
    static void terminateAll();

    // Forks and executes the program. workDir: nullptr or the child's working
    // directory. separateStderr: the child's standard error gets its own pipe
    // and readLine reads it; otherwise 2 goes with standard output. Throws
    // Exception* on failure (nothing is then running).
    void start(const char* workDir, bool separateStderr);

    // Next output line (valid until the next call) or nullptr at the end.
    // seconds > 0: throws Exception* "timeout" when no byte arrives in time;
    // the child keeps running and readLine may be called again.
    virtual const char* readLine(int seconds);
    // True when the next readLine will not block.
    bool hasLine() const;

    // A child that prints nothing for `seconds` (> 0; 0 switches it off) is
    // stopped: readLine, whatever its own limit, then terminates it (SIGTERM,
    // SIGKILL when it does not end within a few seconds), collects it and
    // throws Exception* "<tool> printed nothing for N seconds and was
    // stopped". The time counts from start() and from every line read.
    void setIdleLimit(int seconds, const char* tool);
    // Milliseconds left before the idle limit strikes (0 when it has), or -1
    // without a limit; for callers that wait with poll themselves.
    int idleMillisLeft() const;
    // Stops the child and throws as readLine does when the limit strikes.
    [[noreturn]] void stopIdle();

    // Parent's read ends of the child's standard output / error (-1: none).
    int getOutFd() const { return outPipe[0]; }
    int getErrFd() const { return errPipe[0]; }

    // Non-blocking feeding and draining of a filter child (each returns what
    // read/write return); closeIn gives the child end of input; waitInOut
    // blocks until standard output is readable or standard input writable.
    int readOut(char* buffer, int size);
    int writeIn(const char* buffer, int size);
    void closeIn();
    void waitInOut();

    // Waits for the child and returns the coded result; later calls return
    // the stored result. -1 when never started.
    int getResult();
    // SIGTERM to a running child, then getResult.
    int terminate();
    // start(nullptr, false), read all output (copied as logOutputTo chose),
    // then getResult.
    int run();
    // Runs the program with standard input, output and error on /dev/null
    // and returns its coded result; for helpers whose output is not wanted.
    int runQuiet();

    int getPid() const { return pid; }
    int getArgCount() const { return argc; }
    const char* getArg(int index) const { return index >= 0 && index < argc ? argv[index] : nullptr; }
    const char* getProgram() const { return argv[0]; }

private:
    enum OutputMode { MERGED, SEPARATE, DISCARD };
    enum CopyMode { COPY_NONE, COPY_FILE, COPY_LOG };

    void appendArg(const char* text, size_t length);
    void startChild(const char* workDir, OutputMode mode);
    void copyLine(const char* line);
    const char* readIdleLimited(int seconds);
    static void closeFd(int& fd);

    int argc;
    char* argv[MAX_ARGS + 1];
    int pid;
    int result;
    bool reaped;  // a stopped child has a result but still needs reaping
    int inPipe[2];
    int outPipe[2];
    int errPipe[2];
    LineReader* reader;
    char** envp;      // nullptr: the server's environment; else owned array
    char* envOwned[MAX_ENV];  // the entries of envp that setEnv made
    int envOwnedCount;
    CopyMode copyMode;
    FILE* copyFile;
    int idleLimit;          // seconds; 0: none
    char* idleTool;         // owned; the name in the idle message
    double lastOutput;      // monotonic seconds of start() or the last line
};

}  // namespace pyrelle
