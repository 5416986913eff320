/*
 * Starts external programs, follows their output and collects how they ended. Arguments and
 * environment are gathered in the object first; startChild then makes the pipes, fills a ChildPlan
 * and forks. The child goes through runChild to exec, while the parent closes the child's pipe
 * ends and reads lines through a LineReader. readLine copies each line to a file or the log and
 * enforces the idle limit, and getResult drops the reader and stores the coded result. The objects
 * share one set of running pids, guarded by childLock, which terminateAll walks.
 */
#include "tools/Process.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Exception.h"
#include "base/File.h"
#include "base/FileUtils.h"
#include "base/String.h"
#include "log/Log.h"
#include "tools/LineReader.h"

namespace pyrelle {

namespace {

// The children that Process objects run now. A pid leaves the set before it
// is reaped (under the lock), so terminateAll never signals a reused pid.
std::mutex childLock;
std::set<pid_t> children;

// Erasing a pid that getResult has already taken out does nothing, so the destructor may call this
// in either case.
void forgetChild(pid_t pid) {
    std::lock_guard<std::mutex> guard(childLock);
    children.erase(pid);
}

// The monotonic clock does not jump when the system time is set, so an idle limit measured with it
// neither strikes early nor stretches.
double monotonicNow() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// logDir of the configuration, for the traced start steps.
String stepDir;

// Everything the child needs between fork and exec, prepared beforehand:
// the child may only make async-signal-safe calls (no malloc, no log).
struct ChildPlan {
    int in;   // becomes descriptor 0
    int out;  // becomes descriptor 1
    int err;  // becomes descriptor 2
    const char* workDir;
    char* const* argv;
    char* const* envp;  // nullptr: inherit
    char stepPath[4096];  // "<logDir>/childs/" + pid when steps are traced
    // Length of the directory part with its slash; the child writes its pid from this index on.
    size_t stepPrefix;    // 0: no step file
    int closeLimit;       // fallback for closing inherited descriptors
    sigset_t noSignals;
};

// The last digit in the file shows how far the child got: 3 as the last means chdir failed, 4
// means exec took over, 5 means exec returned with an error. A negative fd means no tracing, and a
// failed write is ignored so that tracing cannot stop the start.
void childStep(int fd, char step) {
    if (fd < 0) return;
    char text[2] = {step, '\n'};
    ssize_t ignored = write(fd, text, 2);
    (void)ignored;
}

// Keeps the three sources clear of 0..2 so placing one cannot clobber another.
int aboveStdio(int fd) {
    // F_DUPFD_CLOEXEC picks the lowest free descriptor from 3 up. The low original stays open
    // until place overwrites it. A negative fd passes through unchanged.
    if (fd >= 0 && fd < 3) return fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return fd;
}

void place(int fd, int target) {
    if (fd == target) {
        fcntl(fd, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    } else {
        // The copy made by dup2 has no close-on-exec flag and so survives exec, while the source
        // keeps its flag.
        dup2(fd, target);
    }
}

// Closes first to last, both included; an empty range is allowed, as when the step file is
// descriptor 3 and the range before it is 3 to 2. If the system call is absent or fails, the
// descriptors are closed one by one.
void closeFrom(int first, int last, int limit) {
    if (first > last) return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, (unsigned)first, (unsigned)last, 0) == 0) return;
#endif
    // Without this cap the loop would run through some two thousand million numbers, since callers
    // pass the largest int as last.
    if (last > limit) last = limit;
    for (int fd = first; fd <= last; fd++) close(fd);
}

// Runs in the child alone and ends in exec or _exit. _exit is used because exit would run the
// server's exit handlers and flush its copied stdio buffers a second time. plan is the child's own
// copy after fork, so changing stepPath does not reach the parent.
[[noreturn]] void runChild(ChildPlan& plan) {
    int stepFd = -1;
    if (plan.stepPrefix > 0) {
        // Append the pid by hand: no printf between fork and exec.
        char digits[16];
        int n = 0;
        // The digits come out lowest first, so pid 4711 is held as 1, 1, 7, 4 and copied back from
        // the end.
        for (pid_t pid = getpid(); pid > 0 && n < 15; pid /= 10) digits[n++] = '0' + pid % 10;
        size_t at = plan.stepPrefix;
        while (n > 0 && at + 1 < sizeof(plan.stepPath)) plan.stepPath[at++] = digits[--n];
        plan.stepPath[at] = 0;
        // Moved above 2, as the place calls below would otherwise overwrite it. When open fails
        // the value stays negative and the steps are skipped.
        stepFd = aboveStdio(open(plan.stepPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        childStep(stepFd, '1');
    }

    int in = aboveStdio(plan.in);
    int out = aboveStdio(plan.out);
    int err = aboveStdio(plan.err);
    place(in, 0);
    place(out, 1);
    place(err, 2);
    childStep(stepFd, '2');

    // Every descriptor of the server is close-on-exec; closing all but 0..2
    // (and the step file, which closes on exec) also covers any that is not.
    if (stepFd >= 3) {
        closeFrom(3, stepFd - 1, plan.closeLimit);
        // ~0U >> 1 is the largest int, so the upper bound fits the int parameter of closeFrom.
        closeFrom(stepFd + 1, ~0U >> 1, plan.closeLimit);
    } else {
        closeFrom(3, ~0U >> 1, plan.closeLimit);
    }
    childStep(stepFd, '3');

    // Comes before exec, so a program named by a relative path with a slash is looked up from
    // workDir.
    if (plan.workDir && chdir(plan.workDir) != 0) _exit(Process::CHDIR_FAILED);
    childStep(stepFd, '4');

    // A thread of the server may block signals; the tool must not inherit that.
    sigprocmask(SIG_SETMASK, &plan.noSignals, nullptr);
    if (plan.envp != nullptr) {
        // The search uses PATH of the calling process, not of envp: a PATH given to setEnv reaches
        // the program but does not change where it is found.
        execvpe(plan.argv[0], plan.argv, plan.envp);
    } else {
        execvp(plan.argv[0], plan.argv);
    }
    childStep(stepFd, '5');
    _exit(Process::EXEC_FAILED);
}

}  // namespace

Process::Process(const char* program)
    : argc(0), pid(-1), result(NOT_STARTED), reaped(false), reader(nullptr), envp(nullptr), envOwnedCount(0),
      copyMode(COPY_NONE), copyFile(nullptr), idleLimit(0), idleTool(nullptr), lastOutput(0) {
    inPipe[0] = inPipe[1] = -1;
    outPipe[0] = outPipe[1] = -1;
    errPipe[0] = errPipe[1] = -1;
    argv[0] = nullptr;
    // A null program becomes an empty argument 0, so argv[0] can be logged and compared without a
    // check.
    if (!program) program = "";
    appendArg(program, strlen(program));
}

// Builds a fresh array on each call, from environ the first time and from the previous array
// later. Inherited entries stay pointers to the server's strings; only the entries made here are
// owned and freed.
void Process::setEnv(const char* name, const char* value) {
    char* const* from = envp != nullptr ? envp : environ;
    size_t nameLength = strlen(name);
    size_t count = 0;
    while (from[count] != nullptr) count++;
    int slot = -1;  // the owned entry that name=value replaces
    for (size_t i = 0; i < count; i++) {
        // The test for '=' keeps a longer name apart: setting PATH does not match an entry
        // PATHX=1.
        if (strncmp(from[i], name, nameLength) != 0 || from[i][nameLength] != '=') continue;
        for (int k = 0; k < envOwnedCount; k++) {
            if (envOwned[k] == from[i]) slot = k;
        }
    }
    // A name set before reuses its slot, so it can still be changed when all MAX_ENV slots are
    // taken.
    if (slot < 0 && envOwnedCount == MAX_ENV) throw new Exception("Process::setEnv: too many variables");
    size_t valueLength = strlen(value);
    char* entry = (char*)malloc(nameLength + valueLength + 2);
    if (entry == nullptr) throw new Exception("Process::setEnv: out of memory");
    memcpy(entry, name, nameLength);
    entry[nameLength] = '=';
    memcpy(entry + nameLength + 1, value, valueLength + 1);
    // Two more than the old count: one for the new entry and one for the closing nullptr.
    char** next = new char*[count + 2];
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        if (strncmp(from[i], name, nameLength) == 0 && from[i][nameLength] == '=') continue;
        next[n++] = from[i];
    }
    next[n++] = entry;
    next[n] = nullptr;
    // from may point to this array, so it can go only after its entries have been copied. The
    // replaced string is freed later still, when no array refers to it.
    delete[] envp;
    envp = next;
    if (slot >= 0) {
        free(envOwned[slot]);
        envOwned[slot] = entry;
    } else {
        envOwned[envOwnedCount++] = entry;
    }
}

Process::~Process() {
    if (pid > 0 && !reaped) {
        // SIGKILL also ends a stopped child, so the wait below finishes. For a child with the
        // result STOPPED getResult would only return the stored value, hence the separate loop.
        kill(pid, SIGKILL);
        if (result == NOT_STARTED) getResult();
        // A child reported as stopped still has to be reaped.
        while (!reaped) {
            int status;
            if (waitpid(pid, &status, 0) >= 0 || errno != EINTR) reaped = true;
        }
        forgetChild(pid);
    }
    // Needs argv[0], so it has to stand before the arguments are deleted.
    log.trace("Process", "~Process() %s %d result = %d", argv[0], pid, result);
    if (copyFile) fclose(copyFile);
    // The reader does not own its descriptor and envp does not own its strings, so the pipe ends
    // and the entries in envOwned are released on their own.
    delete reader;
    delete[] envp;
    for (int i = 0; i < envOwnedCount; i++) free(envOwned[i]);
    free(idleTool);
    for (int i = 0; i < argc; i++) delete[] argv[i];
    closeFd(inPipe[0]);
    closeFd(inPipe[1]);
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[0]);
    closeFd(errPipe[1]);
}

// Resetting the number makes a second call harmless; otherwise the destructor could close a
// descriptor that another thread has since been given.
void Process::closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The caller must have checked argc against MAX_ARGS. argv has one slot more than that, so the
// nullptr exec needs still fits behind the last argument.
void Process::appendArg(const char* text, size_t length) {
    char* copy = new char[length + 1];
    memcpy(copy, text, length);
    copy[length] = 0;
    argv[argc++] = copy;
    argv[argc] = nullptr;
}

void Process::addArg(const char* format, ...) {
    if (argc >= MAX_ARGS) throw new Exception("Process::addArg: to many args");
    char buffer[ARG_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    appendArg(buffer, strlen(buffer));
}

void Process::addArg(String* s) {
    String text(s);  // takes over and deletes s, also when we throw below
    if (argc >= MAX_ARGS) throw new Exception("Process::addArg: to many args");
    const char* bytes = text.cstr();
    appendArg(bytes, strlen(bytes));
}

// Quotes have no meaning here: "-v  dev=1" gives two arguments, and a quoted text with a blank is
// split. When the limit is reached, the words already added stay.
void Process::addArgs(const char* text) {
    if (!text) return;
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) return;
        const char* end = p;
        while (*end && *end != ' ' && *end != '\t') end++;
        if (argc >= MAX_ARGS) throw new Exception("Process::addArg: to many args");
        appendArg(p, end - p);
        p = end;
    }
}

void Process::logCommandLine() {
    log.logf4("Process: <%s>", argv[0]);
    for (int i = 1; i < argc; i++) log.logf4("%8d: <%s>", i, argv[i]);
}

void Process::logOutputTo(const char* fileName) {
    if (copyFile) {
        fclose(copyFile);
        copyFile = nullptr;
    }
    // Set first as the fallback; COPY_FILE is chosen only with an open file, which copyLine relies
    // on.
    copyMode = COPY_LOG;
    if (log.getLevel() > 9 && fileName) {
        makeParentDirs(fileName);
        // The "e" opens the file close-on-exec, so children do not inherit it.
        copyFile = fopen(fileName, "we");
        // A file that cannot be made leaves the output in the log.
        if (copyFile) copyMode = COPY_FILE;
    }
}

String* Process::outputFileName(const char* logDir, const char* account, time_t start,
                                int counter) {
    // The account name comes from the client: it must stay one path component.
    String* name = scratch.append(logDir)->append("/");
    if (!account || !*account) account = "unknown";
    if (strcmp(account, ".") == 0 || strcmp(account, "..") == 0) {
        // account[1] is the NUL for "." and a dot for "..", giving "_" and "__"; neither can then
        // step out of logDir.
        name->append(account[1] ? "__" : "_");
    } else {
        for (const char* p = account; *p; p++) name->append(*p == '/' ? '_' : *p);
    }
    struct tm t;
    localtime_r(&start, &t);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "/%04d%02d%02d%02d%02d%02d.%03d", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, counter);
    name->append(stamp);
    return new String(name);
}

void Process::setLogDir(const char* dir) { stepDir = dir; }

// Takes over fd and closes one given earlier. startChild then makes no input pipe, so inPipe[1]
// stays -1 and writeIn fails with EBADF.
void Process::setStdin(int fd) {
    closeFd(inPipe[0]);
    inPipe[0] = fd;
}

void Process::start(const char* workDir, bool separateStderr) {
    startChild(workDir, separateStderr ? SEPARATE : MERGED);
}

void Process::startChild(const char* workDir, OutputMode mode) {
    if (pid != -1) throw new Exception("Process::start: already started");

    // Each pipe made here is held in the object, so when a later step throws, the destructor
    // closes those already open.
    if (mode != DISCARD) {
        if (inPipe[0] < 0 && pipe2(inPipe, O_CLOEXEC) != 0) {
            inPipe[0] = inPipe[1] = -1;
            throw new Exception("outPipe failed");
        }
        if (pipe2(outPipe, O_CLOEXEC) != 0) {
            outPipe[0] = outPipe[1] = -1;
            throw new Exception("inPipe failed");
        }
        if (mode == SEPARATE && pipe2(errPipe, O_CLOEXEC) != 0) {
            errPipe[0] = errPipe[1] = -1;
            throw new Exception("errPipe failed");
        }
    }

    ChildPlan plan;
    plan.workDir = workDir;
    plan.argv = argv;
    plan.envp = envp;
    plan.stepPrefix = 0;
    if (log.traced("Process::start") && stepDir.length() > 0) {
        String* dir = scratch.append(stepDir)->append("/childs");
        File childs(dir->cstr());
        String::free(dir);
        childs.mkdirs();
        // The 16 bytes held back take up to 15 pid digits and the NUL. A result that reaches the
        // size means the path was cut, and the steps are then not traced.
        int n = snprintf(plan.stepPath, sizeof plan.stepPath - 16, "%s/", childs.getPath().cstr());
        if (n > 0 && (size_t)n < sizeof plan.stepPath - 16) plan.stepPrefix = n;
    }
    struct rlimit limit;
    // A limit of 1024 gives 1023 as the last descriptor to close; a limit of 65536 or more, or an
    // unknown one, gives 65535.
    plan.closeLimit = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                          ? (int)limit.rlim_cur - 1
                          : 65535;
    sigemptyset(&plan.noSignals);

    int devNull = -1;
    if (mode == DISCARD) {
        devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull < 0) throw new Exception("Process::start: cannot open /dev/null");
        // A descriptor from setStdin is still used as input here; only output and error are
        // discarded.
        plan.in = inPipe[0] >= 0 ? inPipe[0] : devNull;
        plan.out = devNull;
        plan.err = devNull;
    } else {
        plan.in = inPipe[0];
        plan.out = outPipe[1];
        plan.err = mode == SEPARATE ? errPipe[1] : outPipe[1];
    }

    pid_t child = fork();
    if (child == 0) runChild(plan);
    if (devNull >= 0) close(devNull);
    if (child < 0) throw new Exception("fork failed");
    pid = child;
    {
        std::lock_guard<std::mutex> guard(childLock);
        children.insert(child);
    }

    lastOutput = monotonicNow();
    log.trace("Process", "start() %s %d", argv[0], pid);
    // The parent must drop its copies of the child's ends: while it held the write end itself,
    // reading would never come to the end of the output.
    closeFd(inPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    if (mode == SEPARATE) {
        // Standard output is then left to readOut or getOutFd; a caller has to drain it too if the
        // child writes much there.
        reader = new LineReader(errPipe[0]);
    } else if (mode == MERGED) {
        reader = new LineReader(outPipe[0]);
    }
}

const char* Process::readLine(int seconds) {
    // There is no reader before start, after getResult or in DISCARD mode, and each of these reads
    // as the end of the output.
    if (!reader) return nullptr;
    const char* line = idleLimit > 0 ? readIdleLimited(seconds) : reader->readLine(seconds);
    if (line) copyLine(line);
    return line;
}

// Waits in steps no longer than the caller's own limit and the idle time
// left; the caller's "timeout" passes only while the idle limit still holds.
const char* Process::readIdleLimited(int seconds) {
    for (;;) {
        // Rounded up, so 1500 ms left waits 2 seconds. Rounding down would stop the child early
        // and could pass 0, which readLine takes as no limit.
        int left = (idleMillisLeft() + 999) / 1000;
        if (left <= 0) stopIdle();
        // With 20 seconds left, a caller's limit of 5 waits 5 and its timeout is passed on; a
        // limit of 60 waits 20 and the loop then finds the idle time used up.
        bool ownLimit = seconds > 0 && seconds <= left;
        try {
            const char* line = reader->readLine(ownLimit ? seconds : left);
            lastOutput = monotonicNow();
            return line;
        } catch (Exception* e) {
            if (!e->message.equals("timeout")) throw;
            // When both limits run out together the idle limit wins: the exception is deleted and
            // the next round stops the child.
            if (ownLimit && idleMillisLeft() > 0) throw;
            delete e;
        }
    }
}

void Process::setIdleLimit(int seconds, const char* tool) {
    idleLimit = seconds > 0 ? seconds : 0;
    free(idleTool);
    idleTool = strdup(tool != nullptr ? tool : argv[0]);
    if (idleTool == nullptr) throw new Exception("Process::setIdleLimit: out of memory");
}

int Process::idleMillisLeft() const {
    if (idleLimit <= 0) return -1;
    double left = (double)idleLimit - (monotonicNow() - lastOutput);
    // The added 1 keeps 0 for an expired limit: 0.0004 seconds left would otherwise be cut to 0
    // and read as expired.
    return left <= 0 ? 0 : (int)(left * 1000) + 1;
}

void Process::stopIdle() {
    if (pid > 0 && result == NOT_STARTED) {
        kill(pid, SIGTERM);
        // A recorder stuck in the drive may ignore SIGTERM: give it a few
        // seconds, then SIGKILL.
        siginfo_t info;
        // Checks every 100 ms, 50 times, so about 5 seconds. WNOWAIT leaves an ended child for
        // getResult to collect, and si_pid still 0 afterwards means it has not ended.
        for (int i = 0; i < 50; i++) {
            info.si_pid = 0;
            if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) break;
            usleep(100000);
        }
        if (info.si_pid == 0) kill(pid, SIGKILL);
        getResult();
    }
    log.log(1, scratch.append(idleTool)->append(" printed nothing for ")->append((int32_t)idleLimit)
                   ->append(" seconds: stopped"));
    throw new Exception("%s printed nothing for %d seconds and was stopped", idleTool, idleLimit);
}

void Process::copyLine(const char* line) {
    if (copyMode == COPY_FILE) {
        fputs(line, copyFile);
        fputc('\n', copyFile);
        // Flushed per line, so the file can be followed while the child runs.
        fflush(copyFile);
    } else if (copyMode == COPY_LOG && log.getLevel() >= 5) {
        char head[24];
        snprintf(head, sizeof head, "S%05d ", pid);
        log.log(5, scratch.append(head)->append(line));
    }
}

bool Process::hasLine() const {
    return reader && reader->hasLine();
}

// Reads the pipe directly, past any bytes the LineReader holds, so the two should not be mixed on
// one pipe. Returns 0 at the end of the output and -1 with EAGAIN when nothing is there yet.
int Process::readOut(char* buffer, int size) {
    int fd = outPipe[0];
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return (int)read(fd, buffer, size);
}

// A full pipe may take only part of the buffer, or nothing with EAGAIN; the caller keeps the rest
// and can wait in waitInOut.
int Process::writeIn(const char* buffer, int size) {
    int fd = inPipe[1];
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return (int)write(fd, buffer, size);
}

void Process::closeIn() {
    closeFd(inPipe[1]);
}

void Process::waitInOut() {
    // poll skips entries with a negative descriptor, so after closeIn only the output counts. A
    // hangup wakes it as well, so the end of the child does not leave the caller waiting.
    struct pollfd p[2] = {{outPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
    if (p[0].fd < 0 && p[1].fd < 0) return;  // nothing could ever become ready
    while (poll(p, 2, -1) < 0 && errno == EINTR) {
    }
}

int Process::getResult() {
    log.trace("Process", "getResult() %d %d", pid, result);
    if (pid == -1 || result != NOT_STARTED) return result;
    // The last line handed out becomes invalid here, and output not yet read is given up.
    delete reader;
    reader = nullptr;
    int status;
    pid_t got;
    // Wait without reaping, then reap under the lock of the set of children.
    siginfo_t info;
    // The long wait runs without the lock, so terminateAll can still signal the child meanwhile.
    // The waitpid below then finds the child ready and holds the lock only briefly.
    while (waitid(P_PID, (id_t)pid, &info, WEXITED | WSTOPPED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> guard(childLock);
        do {
            got = waitpid(pid, &status, WUNTRACED);
        } while (got < 0 && errno == EINTR);
        // A stopped child still exists, so it stays in the set and within reach of terminateAll.
        if (got < 0 || !WIFSTOPPED(status)) children.erase(pid);
    }
    reaped = true;
    if (got < 0) {
        result = WAIT_FAILED;
    } else if (WIFEXITED(status)) {
        result = WEXITSTATUS(status);
    } else if (WIFSTOPPED(status)) {
        result = STOPPED;
        reaped = false;
    } else if (WIFSIGNALED(status)) {
        // A child ended by SIGKILL, signal 9, gives 1009, well apart from exit statuses.
        result = SIGNALLED + WTERMSIG(status);
    } else {
        result = WAIT_FAILED;
    }
    return result;
}

void Process::terminateAll() {
    std::lock_guard<std::mutex> guard(childLock);
    for (pid_t child : children) kill(child, SIGTERM);
}

// Waits without a time limit and sends no SIGKILL, unlike stopIdle. A child with a stored result,
// STOPPED included, gets no signal.
int Process::terminate() {
    if (pid > 0 && result == NOT_STARTED) {
        kill(pid, SIGTERM);
        return getResult();
    }
    return result;
}

int Process::run() {
    start(nullptr, false);
    // Reading to the end comes first, since a child blocked on a full pipe would never exit. 0
    // sets no limit of its own, but an idle limit still applies.
    while (readLine(0)) {
    }
    return getResult();
}

int Process::runQuiet() {
    startChild(nullptr, DISCARD);
    return getResult();
}

}  // namespace pyrelle
