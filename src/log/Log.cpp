#include "log/Log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/BaseLog.h"
#include "base/Exception.h"
#include "base/File.h"
#include "base/InitOrder.h"

namespace pyrelle {

Log log PYRELLE_INIT(PYRELLE_INIT_LOG);

struct Log::Settings {
    std::mutex lock;
    std::vector<char*> copies;  // every copy of `debug` ever installed
};

namespace {

const char noCategories[] = "";

// The log whose lock this thread holds for a write, if any.
thread_local const Log* writing = nullptr;

struct Stamp {
    int hour, minute, second;
    int thread;
};

Stamp stamp() {
    Stamp s;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    s.hour = local.tm_hour;
    s.minute = local.tm_min;
    s.second = local.tm_sec;
    s.thread = (int)syscall(SYS_gettid);
    return s;
}

bool sameText(const String& a, const String& b) {
    const StringBuffer* x = a.buffer;
    const StringBuffer* y = b.buffer;
    return x->count == y->count &&
           (x->count == 0 || memcmp(x->value, y->value, sizeof(int32_t) * x->count) == 0);
}

// Where the lines of the base classes go (see BaseLog.h).
void baseLine(int level, String* tmp) { log.log(level, tmp); }
void baseTrace(const char* category, const char* text) { log.trace(category, "%s", text); }

}  // namespace

// Takes the lock for one write, unless this thread already holds it: a line
// that something inside a write would log is dropped instead of waiting
// for ever on the thread's own lock.
class Log::Held {
public:
    explicit Held(const Log* l) : log(l), isOwner(writing != l) {
        if (!isOwner) return;
        log->lock.lock();
        writing = log;
    }
    ~Held() {
        if (!isOwner) return;
        writing = nullptr;
        log->lock.unlock();
    }
    bool owned() const { return isOwner; }

private:
    const Log* log;
    bool isOwner;
};

Log::Log()
    : repeatCount(0), file(nullptr), toStdout(false), toFile(false), dirSource(nullptr), level(1),
      categories(noCategories), settings(new Settings) {
    if (this == &pyrelle::log) BaseLog::install(baseLine, baseTrace);
}

Log::~Log() {
    if (this == &pyrelle::log) BaseLog::install(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> guard(lock);
        closeFileLocked();
    }
    // Whatever still logs during the rest of static destruction sees no file
    // and no categories, and drops its lines.
    categories.store(noCategories);
    Settings* s = settings;
    settings = nullptr;
    if (s != nullptr) {
        for (char* copy : s->copies) std::free(copy);
        delete s;
    }
}

void Log::closeFileLocked() {
    if (file != nullptr) {
        if (file == stdout)
            fflush(file);
        else
            fclose(file);
    }
    file = nullptr;
    fd.store(-1);
}

void Log::setFileLocked(FILE* f) {
    closeFileLocked();
    file = f;
    fd.store(f != nullptr ? fileno(f) : -1);
}

void Log::setDirSource(DirSource source) {
    std::lock_guard<std::mutex> guard(lock);
    dirSource = source;
}

String* Log::filePath() const {
    DirSource source;
    {
        std::lock_guard<std::mutex> guard(lock);
        source = dirSource;
    }
    if (source == nullptr) throw new Exception("logDir does not exist");
    String* dir = source();
    String* path = scratch.append(dir)->append("/")->append("log");
    delete dir;
    File f(*path);
    String::free(path);
    return new String(f.getPath());
}

void Log::open(bool stdoutWanted) {
    if (stdoutWanted) {
        std::lock_guard<std::mutex> guard(lock);
        setFileLocked(stdout);
        toStdout = true;
        toFile = false;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        toFile = true;
        toStdout = false;
    }
    String* path = filePath();
    FILE* f = fopen(path->cstr(), "ae");
    delete path;
    std::lock_guard<std::mutex> guard(lock);
    setFileLocked(f);
}

void Log::reopen() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (toStdout || !toFile) return;
    }
    String* path = filePath();
    FILE* f = fopen(path->cstr(), "ae");
    delete path;
    std::lock_guard<std::mutex> guard(lock);
    setFileLocked(f);
}

void Log::close() {
    String empty;  // made outside the lock, like every string of the log
    std::lock_guard<std::mutex> guard(lock);
    closeFileLocked();
    toStdout = false;
    toFile = false;
    repeatCount = 0;
    lastLine.swap(empty);
}

void Log::setLevel(int newLevel) { level.store(newLevel, std::memory_order_relaxed); }

int Log::getLevel() const { return level.load(std::memory_order_relaxed); }

void Log::setTraceCategories(const char* debug) {
    if (debug == nullptr) debug = "";
    if (settings == nullptr) return;
    std::lock_guard<std::mutex> guard(settings->lock);
    if (strcmp(categories.load(), debug) == 0) return;
    char* copy = strdup(debug);
    if (copy == nullptr) return;
    settings->copies.push_back(copy);
    categories.store(copy, std::memory_order_release);
}

bool Log::traced(const char* category) const {
    if (getLevel() > 8) return true;
    const char* current = categories.load(std::memory_order_acquire);
    if (current == nullptr || *current == 0 || category == nullptr) return false;
    return strstr(current, category) != nullptr;
}

void Log::log(int lineLevel, const char* text) {
    if (lineLevel > getLevel()) return;
    writeLine(lineLevel, scratch.append(text));
}

void Log::log(int lineLevel, String* tmp) {
    if (lineLevel > getLevel()) {
        delete tmp;
        return;
    }
    writeLine(lineLevel, tmp);
}

void Log::logfv(int lineLevel, const char* format, va_list args) {
    if (getLevel() < lineLevel) return;
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    writeLine(lineLevel, scratch.append(text));
}

void Log::logf3(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logfv(3, format, args);
    va_end(args);
}

void Log::logf4(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logfv(4, format, args);
    va_end(args);
}

void Log::trace(const char* category, const char* format, ...) {
    if (!traced(category)) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    writeStar(text);
}

void Log::trace(const char* category, String* tmp) {
    if (!traced(category)) {
        delete tmp;
        return;
    }
    String* line = scratch.append(category)->append(" ");
    if (tmp != nullptr) line->append(*tmp);
    delete tmp;
    writeLine(9, line);
}

void Log::writeLine(int lineLevel, String* tmp) {
    // One line per call: line feeds become "<br>", carriage returns stay.
    // Everything that builds strings happens before the lock is taken: a new
    // buffer can make the buffer counter log, and a log call made while this
    // thread holds the lock would wait for itself.
    String line;
    if (tmp == nullptr) {
        line.assign("<null>");
    } else {
        const StringBuffer* in = tmp->buffer;
        for (int32_t i = 0; i < in->count; i++) {
            if (in->value[i] == '\n')
                line.buffer->append("<br>");
            else
                line.buffer->append((char)in->value[i]);
        }
        delete tmp;
    }
    const char* text = line.cstr();
    // The next last line, swapped in under the lock; afterwards it holds the
    // old one and is deleted outside the lock.
    String next(line);
    {
        Held held(this);
        if (!held.owned()) return;
        if (file == nullptr) return;
        if (sameText(line, lastLine)) {
            repeatCount++;
        } else {
            if (repeatCount > 0) {
                fprintf(file, "repeated %d times\n", repeatCount);
                repeatCount = 0;
            }
            Stamp s = stamp();
            fprintf(file, "%02d%02d%02d T%05d L%d ", s.hour, s.minute, s.second, s.thread, lineLevel);
            fwrite(text, 1, (size_t)line.length(), file);
            fputc('\n', file);
            lastLine.swap(next);
        }
        fflush(file);
    }
}

void Log::writeStar(const char* text) {
    Held held(this);
    if (!held.owned()) return;
    if (file == nullptr) return;
    Stamp s = stamp();
    fprintf(file, "%02d%02d%02d T%05d L* %s\n", s.hour, s.minute, s.second, s.thread, text);
    fflush(file);
}

}  // namespace pyrelle
