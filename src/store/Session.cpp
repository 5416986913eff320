/*
 * Keeps one upload session as a directory on the server, with its tracks as entries and the counts
 * of kilobytes, files and tracks in an info file. A change is first recorded as pending in a
 * journal, then made on disk, then closed by a record of the new counts, so that recover can undo
 * or finish what a killed server left. Uploaded bytes go through copy or copy2, which check the
 * session's limit, count kilobytes and write through the store. Methods that take uploads start
 * with forgetTracks, because a listing by firstTrack and nextTrack moves the current track.
 */
#include "store/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "audio/AudioHeaders.h"
#include "audio/AudioToWAV.h"
#include "base/Exception.h"
#include "base/FileUtils.h"
#include "config/Config.h"
#include "log/Log.h"
#include "store/Store.h"

namespace pyrelle {

namespace {

std::string infoPath(const char* directory) {
    std::string path(directory);
    path += '/';
    path += Store::INFO_FILE;
    return path;
}

// Follows links, so a link to a directory counts as one; a path that cannot be read gives false.
bool isDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Clamps instead of wrapping: "3000000000" becomes 2147483647. A value without a leading number
// gives 0.
int32_t parseCount(const char* value) {
    long long v = strtoll(value, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// Splits a line as the configuration files are split: key up to a blank,
// tab or "="; then blanks, tabs and "=" skipped; the value is the rest
// without trailing blanks and tabs.
void splitLine(char* line, char*& key, char*& value) {
    // Cuts the line in place, so key and value point into it and live as long as it does: "files =
    // 12 \n" gives "files" and "12".
    char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    key = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '=' && *p != '\n' && *p != '\r') p++;
    // Only remembered here and zeroed at the end: a zero byte written now would stop the loop that
    // skips the separators.
    char* keyEnd = p;
    while (*p == ' ' || *p == '\t' || *p == '=') p++;
    value = p;
    char* end = p + strlen(p);
    while (end > value && (end[-1] == '\n' || end[-1] == '\r' || end[-1] == ' ' || end[-1] == '\t')) end--;
    *end = '\0';
    *keyEnd = '\0';
}

// Closes the stream on each way out of a scope. Code that must close earlier calls fclose itself
// and sets file to nullptr, as storeTrackData does before it deletes the track.
class FileCloser {
public:
    explicit FileCloser(FILE* f) : file(f) {}
    ~FileCloser() {
        if (file != nullptr) fclose(file);
    }
    FILE* file;
};

// The types that newTrack stores as a ".wav" track; upper and lower case are the same.
bool isAudioType(const char* type) {
    return strcasecmp(type, "wav") == 0 || strcasecmp(type, "mp3") == 0 || strcasecmp(type, "ogg") == 0 ||
           strcasecmp(type, "flac") == 0;
}

// The same key serves in the info file and in the journal, and parsePending reads the value of
// both.
const char PENDING_KEY[] = "pending";
const char REMOVE_WORD[] = "remove";  // in place of a length: the path is new or going
// Used only in the journal, where one line carries all three numbers; the info file has a line for
// each.
const char COUNTS_KEY[] = "counts";
const char JOURNAL_FILE[] = "Pyrelle.journal";
// Beyond this the journal is folded into the info file at the next complete
// record: those who read the counts of an open session read it whole.
constexpr int64_t JOURNAL_LIMIT = 64 * 1024;

std::string journalPath(const char* directory) {
    std::string path(directory);
    path += '/';
    path += JOURNAL_FILE;
    return path;
}

// A path in the info file: blanks, control bytes and "%" percent-encoded, so
// it is one word of one line.
std::string encodePath(const char* path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned bytes: a negative char would pass the test for control bytes and index hex
    // below its start. Bytes from 0x80 up are therefore kept as they are.
    for (const unsigned char* p = (const unsigned char*)path; *p != 0; p++) {
        // "%" is encoded too, or decodePath could not tell an encoded byte from a name that
        // contains "%20". Thus "a b%" becomes "a%20b%25".
        if (*p <= ' ' || *p == '%' || *p == 0x7f) {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        } else {
            out += (char)*p;
        }
    }
    return out;
}

// Returns -1 for anything that is no hex digit, the terminating zero included; decodePath relies
// on that to stay inside its text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reverses encodePath. A "%" without two hex digits after it is kept as an ordinary character.
std::string decodePath(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; p++) {
        int high, low;
        // p[2] is read only when p[1] was a hex digit, so a "%" at the end of the text leads to no
        // read past the zero.
        if (*p == '%' && (high = hexValue(p[1])) >= 0 && (low = hexValue(p[2])) >= 0) {
            out += (char)(high * 16 + low);
            // Two only: the loop's own step passes the third character.
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

// What the disk says about a session: filled from the info file first, then overlaid by the
// records of the journal.
struct InfoContents {
    int32_t files = 0;
    int32_t tracks = 0;
    int32_t sizeInKBytes = 0;
    // A change was begun and no counts record came after it.
    bool pending = false;
    int64_t pendingLength = 0;  // -1: remove the path
    // Relative to the session's directory and already decoded. It comes from a file, so recover
    // checks it with safeInSession before touching anything.
    std::string pendingPath;
    bool canonical = false;  // the file is what writeInfoText writes for its counts
};

// The exact text matters: readInfoFile compares the file with it byte for byte to set canonical.
// Three labels and three numbers of at most 11 characters fit in the buffer, so n is never beyond
// it.
std::string infoText(int32_t kb, int32_t files, int32_t tracks) {
    char counts[128];
    int n = snprintf(counts, sizeof counts, "sizeInKBytes=%d\nfiles=%d\ntracks=%d\n", kb, files, tracks);
    return std::string(counts, (size_t)n);
}

// "remove <path>" or "<length> <path>"; anything else is no record.
void parsePending(const char* value, InfoContents& info) {
    // "2048 track002.wav" gives length 2048 and that path; "remove track001/a%20b" gives length -1
    // and "track001/a b".
    char* end;
    long long length = -1;
    if (strncmp(value, REMOVE_WORD, sizeof REMOVE_WORD - 1) == 0) {
        // The cast is only there because strtoll wants a char** for end; nothing is written
        // through it.
        end = const_cast<char*>(value) + sizeof REMOVE_WORD - 1;
    } else {
        length = strtoll(value, &end, 10);
        // No digits or a negative length: info stays as it was. A written -1 must not pass for a
        // removal.
        if (end == value || length < 0) return;
    }
    if (*end == ' ') {
        info.pending = true;
        info.pendingLength = length;
        info.pendingPath = decodePath(end + 1);
    }
}

// The journal's records over what the info file said: the last counts
// line holds, a pending line after it is an unfinished change.
void replayJournal(const char* directory, InfoContents& info) {
    // Without a journal the counts of the info file stand. O_NOFOLLOW keeps a link in its place
    // from being read.
    int fd = open(journalPath(directory).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        // fdopen takes over the descriptor only when it succeeds, so here it still has to be
        // closed.
        close(fd);
        return;
    }
    FileCloser closer(f);
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&line, &capacity, f)) > 0) {
        if (line[n - 1] != '\n') break;  // torn by a kill: not written
        line[n - 1] = '\0';
        char* word = line;
        char* rest = strchr(line, ' ');
        // A line of a single word is no record and is skipped.
        if (rest == nullptr) continue;
        *rest++ = '\0';
        if (strcmp(word, COUNTS_KEY) == 0) {
            char* end;
            long long values[3];
            int i = 0;
            // The order is that of record: kilobytes, files, tracks. "counts 2050 3 1" means 2050
            // KB, 3 files and 1 track. With fewer than three numbers the whole line is ignored, so
            // counts are never mixed from two records.
            for (; i < 3; i++) {
                values[i] = strtoll(rest, &end, 10);
                if (end == rest) break;
                rest = end;
            }
            if (i < 3) continue;
            auto clamp = [](long long v) { return (int32_t)(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v); };
            info.sizeInKBytes = clamp(values[0]);
            info.files = clamp(values[1]);
            info.tracks = clamp(values[2]);
            // A counts line ends the change before it. record writes the counts first and the
            // pending line after them, so pending stays set only when no later record followed.
            info.pending = false;
        } else if (strcmp(word, PENDING_KEY) == 0) {
            parsePending(rest, info);
        }
    }
    // getline grows one buffer and reuses it, so it is freed once, after the loop, also when a
    // torn line ended the loop.
    free(line);
}

// Returns false when the info file cannot be opened or read. An empty file is valid and means
// three zeros.
bool readInfoFile(const char* directory, InfoContents& info) {
    info = InfoContents();
    FILE* f = fopen(infoPath(directory).c_str(), "re");
    if (f == nullptr) return false;
    FileCloser closer(f);
    char* line = nullptr;
    size_t capacity = 0;
    std::string raw;
    // Any length: a pending path may be long.
    while (getline(&line, &capacity, f) >= 0) {
        // Kept before splitLine writes its zero bytes into the line, since the comparison below
        // needs the text as it was in the file.
        raw += line;
        if (line[0] == '#') continue;
        char* key;
        char* value;
        splitLine(line, key, value);
        if (strcasecmp(key, "files") == 0) {
            info.files = parseCount(value);
        } else if (strcasecmp(key, "sizeInKBytes") == 0) {
            info.sizeInKBytes = parseCount(value);
        } else if (strcasecmp(key, "tracks") == 0) {
            info.tracks = parseCount(value);
        } else if (strcasecmp(key, PENDING_KEY) == 0) {
            parsePending(value, info);
        }
    }
    free(line);
    // Opening a directory works; reading it does not.
    if (ferror(f)) return false;
    // Judged before the journal is replayed: the file has to match its own counts, not the newer
    // ones.
    info.canonical = !info.pending && raw == infoText(info.sizeInKBytes, info.files, info.tracks);
    replayJournal(directory, info);
    return true;
}

// Replaces the whole info file and returns whether that worked. pending, when given, must be
// complete lines, as it is added unchanged.
bool writeInfoText(const char* directory, int32_t kb, int32_t files, int32_t tracks, const char* pending) {
    std::string text = infoText(kb, files, tracks);
    if (pending != nullptr) text += pending;
    // Not synced: the rename alone keeps it whole when the server is killed,
    // and the uploads it counts are not synced either (nor is the journal).
    return writeFileAtomically(infoPath(directory).c_str(), text.data(), (int64_t)text.size(), 0600, -1, -1,
                               false);
}

// A relative path of a session without ".." and without a link on its way:
// one that recover may touch.
bool safeInSession(const char* directory, const std::string& relative) {
    // An empty path would name the session's directory itself, and recover would delete all of it.
    if (relative.empty() || relative[0] == '/') return false;
    // For "track001/sub/a.txt", track001 and track001/sub are looked at with lstat and must be
    // real directories; a.txt is not looked at.
    std::string partial(directory);
    size_t at = 0;
    while (at < relative.size()) {
        size_t end = relative.find('/', at);
        if (end == std::string::npos) end = relative.size();
        std::string part = relative.substr(at, end - at);
        if (part == "..") return false;
        if (end == relative.size()) return true;  // the last one may be a link: deleted, not followed
        if (!part.empty()) {
            partial += '/';
            partial += part;
            struct stat st;
            if (lstat(partial.c_str(), &st) != 0) return true;  // nothing below to touch
            // A link or a plain file stands where a directory should be: following it could lead
            // out of the session.
            if (!S_ISDIR(st.st_mode)) return false;
        }
        at = end + 1;
    }
    return true;
}

}  // namespace

// The counts are set even when false is returned; they are zeros when the info file could not be
// opened. canonical may be null and speaks of the info file only, so the constructor looks for a
// journal itself.
bool Session::readInfo(const char* directory, int32_t& files, int32_t& tracks, int32_t& sizeInKBytes,
                       bool* canonical) {
    InfoContents info;
    bool ok = readInfoFile(directory, info);
    files = info.files;
    tracks = info.tracks;
    sizeInKBytes = info.sizeInKBytes;
    if (canonical != nullptr) *canonical = ok && info.canonical;
    return ok;
}

// Returns true when a pending change was found, even one whose path was refused and ignored; false
// when nothing was pending or the info file cannot be read.
bool Session::recover(const char* directory) {
    std::string info = infoPath(directory);
    removeRewriteTemporaries(info.c_str());
    std::string journalFile = journalPath(directory);
    struct stat journalStat;
    bool journaled = lstat(journalFile.c_str(), &journalStat) == 0;
    InfoContents contents;
    if (!readInfoFile(directory, contents)) return false;
    if (!contents.pending) {
        if (journaled) {
            // A journal without an unfinished change is folded into the info file. It goes only
            // after the new info file is in place; a kill in between leaves both with the same
            // counts.
            if (writeInfoText(directory, contents.sizeInKBytes, contents.files, contents.tracks, nullptr)) {
                unlink(journalFile.c_str());
            } else {
                log.log(1, scratch.append("Session::recover: cannot rewrite ")->append(info.c_str()));
            }
        }
        return false;
    }
    std::string path = std::string(directory) + "/" + contents.pendingPath;
    if (safeInSession(directory, contents.pendingPath)) {
        // The path was new or on its way out, so removing it both undoes a creation and finishes a
        // deletion.
        if (contents.pendingLength < 0) {
            Store::deleteTree(path.c_str());
        } else {
            int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            // Only shortens, never grows. A track of 4096 bytes that had reached 10000 when the
            // server was killed is cut back to 4096.
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > contents.pendingLength) {
                if (ftruncate(fd, (off_t)contents.pendingLength) != 0) {
                    log.log(1, scratch.append("Session::recover: cannot truncate ")->append(path.c_str()));
                }
            }
            if (fd >= 0) close(fd);
        }
        log.log(2, scratch.append("Session::recover: undid the unfinished change of ")->append(path.c_str()));
    } else {
        log.log(1, scratch.append("Session::recover: ignored the pending change of ")->append(path.c_str()));
    }
    // Written after the undoing: if the server is killed before this, the pending record is still
    // there and the next start does the work again.
    if (writeInfoText(directory, contents.sizeInKBytes, contents.files, contents.tracks, nullptr)) {
        unlink(journalFile.c_str());
    } else {
        log.log(1, scratch.append("Session::recover: cannot rewrite ")->append(info.c_str()));
    }
    return true;
}

// A missing directory is made with an empty info file, an existing one is taken up with its
// recorded counts. Throws when the info file can be neither made nor read.
Session::Session(Store& store, int32_t ownerNumber, const String& id, const char* dir,
                 bool temporary)
    : store(store),
      ownerNumber(ownerNumber),
      id(id),
      directory(dir),
      openFd(-1),
      filePath(),
      fileKBytes(0),
      madeDirectory(),
      refusal(),
      trackKBytes(0),
      trackMadeHere(false),
      currentTrack(nullptr),
      currentTrackNumber(0),
      files(0),
      tracks(0),
      sizeInKBytes(0),
      audioToWAV(nullptr),
      journal(-1),
      journalBytes(0),
      writtenFiles(0),
      writtenTracks(0),
      writtenKBytes(0),
      changePending(false) {
    const char* path = directory.getPath().cstr();
    std::string mark = std::string(path) + "/" + Store::TEMPORARY_MARK;
    struct stat st;
    if (stat(path, &st) != 0) {
        directory.mkdirs();
        // Marked before it is a session: a server killed in between leaves
        // a directory that the next start knows to remove.
        if (temporary) close(open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!writeFileAtomically(infoPath(path).c_str(), "", 0, 0600, -1, -1, false)) {
            throw new Exception("internal error: Cannot create infofile.");
        }
    } else {
        bool canonical = false;
        if (!readInfo(path, files, tracks, sizeInKBytes, &canonical)) {
            throw new Exception("internal error: Cannot read sessionInfo.");
        }
        log.logf3("read previous session: files=%d, tracks=%d, size_KB=%d", files, tracks, sizeInKBytes);
        struct stat journalStat;
        // Lets the destructor leave the info file alone, so it needs proof that there is no
        // journal: only ENOENT gives that, other errors of lstat do not.
        infoCurrent = canonical && lstat(journalPath(path).c_str(), &journalStat) != 0 && errno == ENOENT;
        if (temporary) {
            close(open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        } else {
            // The mark follows this opening, not the earlier one: a temporary session opened again
            // as a lasting one loses it.
            unlink(mark.c_str());
        }
    }
    // The written counts are those the disk already has; commit and the destructor compare with
    // them to see whether there is anything to record.
    writtenFiles = files;
    writtenTracks = tracks;
    writtenKBytes = sizeInKBytes;
}

// Order matters: the audio track and the open file are finished first because both can change the
// counts, and only then is the info file written.
Session::~Session() {
    try {
        if (audioToWAV != nullptr) closeAudioTrack();
    } catch (Exception* e) {
        // An exception must not leave a destructor, so a failed end of the track is dropped here.
        delete e;
    }
    closeOpenFile(-1, 0);
    // Opening a session and leaving it unchanged costs no rewrite.
    bool unchanged = infoCurrent && journal < 0 && !changePending && !countsDeferred && files == writtenFiles &&
                     tracks == writtenTracks && sizeInKBytes == writtenKBytes;
    if (!unchanged) writeInfo();
    if (journal >= 0) close(journal);
    delete currentTrack;
    store.unregister(this);
    if (config.getRemoveSessions()) {
        try {
            // Last, when no descriptor of the session is open any more; a failure is only logged,
            // since the destructor cannot throw.
            store.removeSession(id.cstr());
        } catch (Exception* e) {
            log.log(3, scratch.append("Session::~Session: ")->append(e->message));
            delete e;
        }
    }
}

// Folds the journal into the info file and deletes it.
bool Session::writeInfo() {
    const char* path = directory.getPath().cstr();
    if (!writeInfoText(path, sizeInKBytes, files, tracks, nullptr)) {
        log.log(3, scratch.append("Session: cannot write the info file of ")->append(directory.getPath()));
        // The journal is untouched at this point, so after a failure the counts recorded there
        // still hold.
        return false;
    }
    if (journal >= 0) {
        close(journal);
        // The next record must open a new file; through the old descriptor it would go into the
        // deleted one, which nobody reads.
        journal = -1;
    }
    journalBytes = 0;
    countsDeferred = false;
    unlink(journalPath(path).c_str());
    writtenFiles = files;
    writtenTracks = tracks;
    writtenKBytes = sizeInKBytes;
    changePending = false;
    infoCurrent = true;
    return true;
}

// Appends one record, the counts and then the optional pending line, in a single text such as
// "counts 120 4 1\npending remove track001/a.txt\n". trackCount is separate from tracks because
// beginChange may leave out a track that is not on disk yet.
bool Session::record(const char* pending, int32_t trackCount) {
    countsDeferred = false;  // every record carries the counts
    const char* path = directory.getPath().cstr();
    char counts[96];
    int n = snprintf(counts, sizeof counts, "%s %d %d %d\n", COUNTS_KEY, sizeInKBytes, files, trackCount);
    std::string text(counts, (size_t)n);
    if (pending != nullptr) text += pending;
    // Opened at the first record and kept open. A journal that is already there is continued, and
    // journalBytes starts at its size so that a failed write can be cut back to it.
    if (journal < 0) {
        journal = open(journalPath(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat st;
        journalBytes = journal >= 0 && fstat(journal, &st) == 0 ? (int64_t)st.st_size : 0;
    }
    size_t done = journal >= 0 ? writeAll(journal, text.data(), text.size()) : 0;
    if (journal < 0 || done < text.size()) {
        // A piece of a record would swallow the records after it: cut it off.
        if (journal >= 0 && done > 0 && ftruncate(journal, (off_t)journalBytes) != 0) {
            close(journal);
            journal = -1;
        }
        log.log(3, scratch.append("Session: cannot write the journal of ")->append(directory.getPath()));
        return false;
    }
    journalBytes += (int64_t)text.size();
    // Reached only when the whole text was written. After a failure these keep their old values,
    // so commit still sees counts that differ and records them again.
    writtenFiles = files;
    writtenTracks = trackCount;
    writtenKBytes = sizeInKBytes;
    changePending = pending != nullptr;
    // Never while a change is pending: the info file written here has no pending line, and
    // emptying the journal would lose the only note of the change. The journal is emptied after
    // the info file has taken over the counts.
    if (!changePending && journalBytes > JOURNAL_LIMIT &&
        writeInfoText(path, sizeInKBytes, files, trackCount, nullptr) && ftruncate(journal, 0) == 0) {
        journalBytes = 0;
    }
    return true;
}

// To be called before anything changes on disk, with an absolute path inside the session; other
// paths are ignored. A negative lengthBefore means the path is to be removed by recover, any other
// value that the file is to be cut to that length.
void Session::beginChange(const char* path, int64_t lengthBefore) {
    std::string dir(directory.getPath().cstr());
    dir += '/';
    if (strncmp(path, dir.c_str(), dir.size()) != 0) return;
    int32_t trackCount = tracks;
    struct stat st;
    // True for the newest track while it is only named. With tracks at 3 and track003 not yet
    // made, the record says 2 tracks and "remove track003". The knownDirs test comes first because
    // it spares the lstat.
    if (currentTrack != nullptr && currentTrackNumber == tracks && !knownDir(currentTrack->getPath().cstr()) &&
        lstat(currentTrack->getPath().cstr(), &st) != 0) {
        // The change makes the track itself: undone, the track goes too and
        // is not counted.
        path = currentTrack->getPath().cstr();
        lengthBefore = -1;
        trackCount = tracks - 1;
    }
    char length[32];
    if (lengthBefore < 0) {
        snprintf(length, sizeof length, "%s ", REMOVE_WORD);
    } else {
        snprintf(length, sizeof length, "%lld ", (long long)lengthBefore);
    }
    // Stored relative to the session's directory, for example "pending 2048 track002.wav".
    std::string line = std::string(PENDING_KEY) + " " + length + encodePath(path + dir.size()) + "\n";
    record(line.c_str(), trackCount);
}

// For changes that may only bring the track's directory into being. When the track is already on
// disk nothing is recorded.
void Session::beginTrackChange() {
    struct stat st;
    if (currentTrack != nullptr && lstat(currentTrack->getPath().cstr(), &st) != 0) {
        beginChange(currentTrack->getPath().cstr(), -1);
    }
}

// Closes the pending change by recording the present counts. Does nothing when no change is
// pending and the counts are those last recorded, so calling it twice costs no second record.
void Session::commit() {
    if (!changePending && files == writtenFiles && tracks == writtenTracks && sizeInKBytes == writtenKBytes) return;
    record(nullptr, tracks);
}

// Returns false when there is nothing at path; a link counts as itself and is not followed. The
// removal is left pending, so the caller has to commit.
bool Session::deleteCounted(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return false;  // nothing there
    int64_t kb = Store::treeKBytes(path);
    // What is on disk can be more than this session counted: with 50 KB found and 30 counted the
    // session goes to 0, not to -20, while the store gets all 50 back.
    int32_t back = kb > sizeInKBytes ? sizeInKBytes : (int32_t)kb;
    sizeInKBytes -= back;
    store.release(kb > INT32_MAX ? INT32_MAX : (int32_t)kb);
    // Recorded before anything goes: a server killed in the middle finishes
    // the deletion when it starts again, and the counts hold.
    beginChange(path, -1);
    Store::deleteTree(path);
    // Some of the remembered directories may be gone, and checkLinks and makeTrackDirs would skip
    // them unseen.
    knownDirs.clear();
    return true;
}

// path must not point into the old track's own text, since that track is deleted before path is
// read. The caller sets trackMadeHere and currentTrackListedAs afterwards, because both are reset
// here.
void Session::setCurrentTrack(const char* path) {
    knownDirs.clear();
    delete currentTrack;
    // Cleared before the new one is made, so that a throw in between does not lead the destructor
    // to delete the old track a second time.
    currentTrack = nullptr;
    currentTrack = new File(path);
    trackKBytes = 0;
    trackMadeHere = false;
    // -1 means not known from a listing; currentTrackIsDirectory then asks the disk.
    currentTrackListedAs = -1;
}

// Throws for a name that contains ".." or runs through a link. False means a part of the name
// surely does not exist, which spares putFileStart the search for an old file; true promises
// nothing.
bool Session::checkLinks(const char* name) {
    // Names with ".." would leave the track; the command layer refuses them
    // too, but the session must not rely on that.
    const char* p = name;
    while (*p != '\0') {
        while (*p == '/') p++;
        const char* end = p;
        while (*end != '\0' && *end != '/') end++;
        // Compares whole components: "a/../b" is refused, "a..b" is an ordinary name.
        if (end - p == 2 && p[0] == '.' && p[1] == '.') throw new Exception("file name contains /../");
        p = end;
    }
    if (currentTrack == nullptr) return true;
    std::string partial(currentTrack->getPath().cstr());
    if (!knownDir(partial)) {
        struct stat st;
        // A track that is missing or is a link has no directory of its own to walk through.
        // isDirectory follows the link, so only one that leads to a directory is refused.
        if (lstat(partial.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
            // A track linked to a directory of the server leads there as a whole.
            if (isDirectory(partial.c_str())) throw new Exception("file name contains link");
            return true;
        }
        // An image or audio track is a file, with nothing below it.
        if (!S_ISDIR(st.st_mode)) return true;
        knownDirs.insert(partial);
    }
    p = name;
    while (*p != '\0') {
        while (*p == '/') p++;
        if (*p == '\0') break;
        const char* end = p;
        while (*end != '\0' && *end != '/') end++;
        partial += '/';
        partial.append(p, (size_t)(end - p));
        p = end;
        // Directories seen before cost no system call, which counts when many files go into the
        // same place.
        if (knownDir(partial)) continue;
        struct stat st;
        if (lstat(partial.c_str(), &st) != 0) return false;  // nothing deeper exists
        // Holds for the last component as well as for the directories before it.
        if (S_ISLNK(st.st_mode)) throw new Exception("file name contains link");
        // The last component is the file itself, not remembered.
        if (S_ISDIR(st.st_mode) && *p != '\0') knownDirs.insert(partial);
    }
    return true;
}

// Leaves a current track for data files. An image or audio track is no directory, so a file sent
// after one starts a new track; newTrack only names it, and makeTrackDirs creates it with the
// first file.
void Session::requireDataTrack() {
    if (currentTrack != nullptr && knownDir(currentTrack->getPath().cstr())) return;
    if (currentTrack == nullptr || !isDirectory(currentTrack->getPath().cstr())) newTrack("dir", false);
}

// path must begin with the current track's path. For "track001/a/b.txt" in the session it makes
// track001 and then track001/a; the last component is the file and is left alone.
void Session::makeTrackDirs(const std::string& path) {
    const std::string track(currentTrack->getPath().cstr());
    size_t at = track.size();
    for (;;) {
        std::string dir = path.substr(0, at);
        if (!knownDir(dir)) {
            // The existing directories were seen by checkLinks (which refuses
            // links) and are known: anything else in the way ends it here.
            if (::mkdir(dir.c_str(), 0700) != 0) return;
            knownDirs.insert(dir);
            // Only the first directory made is kept. It is the topmost, and dropUpload climbs from
            // the file up to it.
            if (madeDirectory.length() == 0) madeDirectory = dir.c_str();
        }
        // Starts one further on, since at stands on the slash found last.
        size_t next = path.find('/', at + 1);
        if (next == std::string::npos) return;
        at = next;
    }
}

// Tries to open first and makes directories only on ENOENT, so files for existing directories cost
// one call. O_NOFOLLOW covers the last component only; checkLinks must have passed the ones before
// it. Returns -1 on failure.
int Session::openInTrack(const std::string& path) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path.c_str(), flags, 0600);
    if (fd >= 0 || errno != ENOENT || currentTrack == nullptr) return fd;
    makeTrackDirs(path);
    return open(path.c_str(), flags, 0600);
}

// Needs a current track, so callers run requireDataTrack first. Returns a new String.
String* Session::pathInTrack(const char* name) const {
    String path(currentTrack->getPath());
    path.append("/");
    path.append(name);
    File file(path);
    return new String(file.getPath());
}

// Ends the open upload. A negative mode leaves mode and time as they are; without an open file
// nothing happens.
void Session::closeOpenFile(int32_t mode, time_t time) {
    if (openFd < 0) return;
    if (mode >= 0) {
        // Through the descriptor: the path could have been replaced meanwhile.
        int fd = openFd;
        // Keeps the permission bits and drops the file type: 0100644 becomes 0644.
        fchmod(fd, (mode_t)(mode & 07777));
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = time;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        futimens(fd, times);
    }
    close(openFd);
    openFd = -1;
    // When deferred, the pending record stays the last one in the journal until the next record or
    // settle brings the counts. If the server is killed before that, recover removes this file
    // although it was complete.
    if (countsDeferrable) {
        countsDeferred = true;
    } else {
        commit();
    }
}

// Records the counts that closeOpenFile put off, for a point where they must be on disk.
void Session::settle() {
    if (!countsDeferred) return;
    countsDeferred = false;
    commit();
}

// Checks the name, finds or names a data track, records the change and only then opens the file.
// An upload still open is first closed as it stands.
void Session::putFileStart(const char* name) {
    forgetTracks();
    if (openFd >= 0) closeOpenFile(-1, 0);
    refusal = "";
    // A refused name makes no track.
    bool there = checkLinks(name);
    requireDataTrack();
    // After requireDataTrack, which may have switched to another track.
    filePath.take(pathInTrack(name));
    // A replaced file gives its kilobytes back; the new one is recorded as
    // pending until it is complete, before anything of it is made.
    if (!there || !deleteCounted(filePath.cstr())) beginChange(filePath.cstr(), -1);
    // What openInTrack makes for it, so that a refusal can take it back.
    madeDirectory = "";
    // A descriptor, not a stream: every byte goes through Store::write.
    int fd = openInTrack(filePath.cstr());
    if (fd < 0) {
        // Closes the pending record, or recover would later act on an upload that never began.
        commit();
        log.log(3, "Session::putFileStart: fopen");
        throw new Exception("cannot open file");
    }
    openFd = fd;
    fileKBytes = 0;
    // Counted in memory only: the pending record was written without the file, and the count
    // reaches the disk when the file is closed.
    files++;
}

// Session and store are lowered together. The session stops at zero while the store is told the
// full amount, as in deleteCounted.
void Session::giveBack(int32_t kBytes) {
    int32_t back = kBytes > sizeInKBytes ? sizeInKBytes : kBytes;
    if (back < 0) back = 0;
    sizeInKBytes -= back;
    store.release(kBytes);
}

// Takes a failed upload back: its counts, the file, and the directories made for it. why is kept
// so that later pieces get the same answer.
void Session::dropUpload(const char* why) {
    if (openFd < 0) return;
    close(openFd);
    openFd = -1;
    if (files > 0) files--;
    giveBack(fileKBytes);
    fileKBytes = 0;
    // Recorded before anything goes, as a removal is.
    beginChange(filePath.cstr(), -1);
    unlink(filePath.cstr());
    // The directories made for it, when nothing else was put there since:
    // rmdir removes only empty ones.
    if (madeDirectory.length() > 0) {
        knownDirs.clear();  // some of them go now
        std::string dir(filePath.cstr());
        const std::string top(madeDirectory.cstr());
        // Each turn cuts off the last component and removes what is left. With top "track001/a"
        // and file "track001/a/b/c.txt", b goes and then a; a directory that is not empty ends it.
        while (dir.size() > top.size()) {
            dir.resize(dir.rfind('/'));
            if (rmdir(dir.c_str()) != 0) break;
        }
        // The data track itself was made for the upload alone.
        struct stat st;
        // When the climb removed the track's own directory and it is the newest track, its number
        // is freed too, so the next data file gets the same number.
        if (currentTrack != nullptr && top == currentTrack->getPath().cstr() &&
            lstat(top.c_str(), &st) != 0 && currentTrackNumber == tracks) {
            tracks--;
            delete currentTrack;
            currentTrack = nullptr;
            currentTrackNumber = 0;
        }
        madeDirectory = "";
    }
    commit();
    refusal = why;
    log.log(3, scratch.append("Session: refused upload removed: ")->append(filePath));
}

// A failed write ends the upload: the file is removed and the exception passed on.
void Session::putFileContinue(const char* bytes, int32_t count) {
    forgetTracks();
    if (openFd < 0) {
        log.log(3, "Session::putFileContinue: no open file");
        // Pieces sent after a refusal get the reason of the refusal instead of a bare "no open
        // file".
        if (refusal.length() > 0) throw new Exception("%s", refusal.cstr());
        throw new Exception("no open file");
    }
    try {
        copy(bytes, count, openFd, fileKBytes);
    } catch (Exception* e) {
        dropUpload(e->message.cstr());
        throw;
    }
}

// The length bytes are taken off the stream even when the upload fails, because whatever comes
// next starts right after them.
void Session::putFileContinue(FILE* in, int64_t length) {
    forgetTracks();
    if (openFd < 0) {
        skipBytes(in, length);
        log.log(3, "Session::putFileContinue: no open file");
        if (refusal.length() > 0) throw new Exception("%s", refusal.cstr());
        throw new Exception("no open file");
    }
    int64_t remaining = length;
    try {
        copy2(in, openFd, remaining, fileKBytes);
    } catch (Exception* e) {
        // copy2 lowers remaining as it reads, so only the part not yet read is skipped.
        skipBytes(in, remaining);
        dropUpload(e->message.cstr());
        throw;
    }
}

// Ends the upload with its mode and time. A refused upload gets its reason once more here, and the
// reason is then forgotten.
void Session::putFileEnd(int32_t mode, time_t time) {
    forgetTracks();
    if (openFd < 0 && refusal.length() > 0) {
        Exception* e = new Exception("%s", refusal.cstr());
        refusal = "";
        throw e;
    }
    closeOpenFile(mode, time);
}

void Session::putFile(const char* name, FILE* in, int64_t length, int32_t mode, time_t time) {
    forgetTracks();
    try {
        putFileStart(name);
    } catch (Exception*) {
        // putFileStart reads nothing from the stream, so the full length is still to be skipped.
        skipBytes(in, length);
        throw;
    }
    int64_t remaining = length;
    try {
        copy2(in, openFd, remaining, fileKBytes);
    } catch (Exception* e) {
        skipBytes(in, remaining);
        dropUpload(e->message.cstr());
        refusal = "";  // no pieces follow a whole upload
        throw;
    }
    closeOpenFile(mode, time);
}

void Session::mkdir(const char* name, time_t time) {
    forgetTracks();
    requireDataTrack();
    checkLinks(name);
    String path(pathInTrack(name));
    File dir(path);
    // Only a track that does not exist yet is recorded; a directory inside an existing track
    // changes no counts.
    beginTrackChange();
    if (!dir.mkdirs()) {
        commit();
        throw new Exception("cannot create directory");
    }
    commit();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.cstr(), times, AT_SYMLINK_NOFOLLOW);
}

void Session::remove(const char* name) {
    forgetTracks();
    requireDataTrack();
    checkLinks(name);
    String path(pathInTrack(name));
    beginTrackChange();
    makeParentDirs(path.cstr());
    // A name that is not there is no error, so the result is not used.
    deleteCounted(path.cstr());
    commit();
}

// A link adds neither kilobytes nor a file to the counts.
void Session::linkFile(const char* serverPath, const char* name) {
    forgetTracks();
    requireDataTrack();
    checkLinks(name);
    String path(pathInTrack(name));
    // The newest upload of a name wins, as with putFileStart.
    if (!deleteCounted(path.cstr())) beginChange(path.cstr(), -1);
    makeParentDirs(path.cstr());
    if (symlink(serverPath, path.cstr()) != 0) {
        commit();
        log.log(3, scratch.append("Session::linkFile: symlink ")->append(path.cstr()));
        throw new Exception("cannot link file");
    }
    commit();
}

// Only gives the track a number and a name; the first data makes it on disk. The previous audio
// track is finished first, since its remaining audio belongs to the track that is still current.
void Session::newTrack(const char* type, bool noConversion) {
    forgetTracks();
    if (audioToWAV != nullptr) closeAudioTrack();
    const char* suffix = "";
    if (strcasecmp(type, "image") == 0 || strcasecmp(type, "iso") == 0) {
        suffix = ".iso";
    } else if (isAudioType(type)) {
        suffix = ".wav";
        if (!noConversion) {
            // Started before tracks is raised, so a converter that cannot start leaves no track
            // behind.
            AudioToWAV* converter = AudioToWAV::forType(type);
            try {
                converter->start();
            } catch (Exception*) {
                delete converter;
                throw;
            }
            audioToWAV = converter;
        }
    }
    tracks++;
    // A dropped track may have left notes under this number.
    notesOf(tracks) = TrackNotes();
    char name[64];
    // Three digits at least: 7 gives "track007.wav", 1000 gives "track1000.wav".
    snprintf(name, sizeof name, "track%03d%s", tracks, suffix);
    String path(directory.getPath());
    path.append("/");
    path.append(name);
    setCurrentTrack(path.cstr());
    currentTrackNumber = tracks;
    trackMadeHere = true;
}

// Discards the current track with its converter, without flushing it; safe to call when there is
// no current track.
void Session::dropTrack() {
    delete audioToWAV;
    audioToWAV = nullptr;
    if (currentTrack == nullptr) return;
    std::string path(currentTrack->getPath().cstr());
    // A track made here gives back what was counted while it was written; one found on disk has no
    // such count and is measured.
    int64_t kb = trackMadeHere ? trackKBytes : Store::treeKBytes(path.c_str());
    giveBack(kb > INT32_MAX ? INT32_MAX : (int32_t)kb);
    // Only the highest number can be freed; dropping an earlier track would otherwise shift the
    // numbers of the later ones.
    if (currentTrackNumber == tracks && tracks > 0) tracks--;
    delete currentTrack;
    currentTrack = nullptr;
    currentTrackNumber = 0;
    // After currentTrack is cleared and tracks lowered, so that beginChange does not subtract the
    // same track again.
    beginChange(path.c_str(), -1);
    Store::deleteTree(path.c_str());
    commit();
    // The texts set for the track go with it.
    if ((int32_t)notes.size() > tracks + 1) notes.resize((size_t)tracks + 1);
    log.log(3, scratch.append("Session: track removed: ")->append(path.c_str()));
}

// Guards an append to the track: the length before is recorded now, and the destructor commits on
// every way out. A missing track counts as length 0, unless beginChange finds that the track
// itself is new and records its removal.
Session::Change::Change(Session& session, const File* track) : session(session), active(track != nullptr) {
    if (!active) return;
    struct stat st;
    const char* path = track->getPath().cstr();
    int64_t length = lstat(path, &st) == 0 ? (int64_t)st.st_size : 0;
    session.beginChange(path, length);
}

Session::Change::~Change() {
    if (active) session.commit();
}

void Session::putTrackData(FILE* in, int64_t length) {
    forgetTracks();
    try {
        storeTrackData(in, length);
    } catch (Exception*) {
        // A failed copy has already called dropTrack, which clears audioToWAV. This is for
        // failures before the copying, such as a track that cannot be opened.
        if (audioToWAV != nullptr && audioToWAV->failureEndsTrack()) dropFailedTrack();
        throw;
    }
}

void Session::dropFailedTrack() {
    dropTrack();
    // dropTrack leaves 0 here; with the number of the last remaining track, nextTrack goes on
    // behind it instead of at track 1.
    currentTrackNumber = tracks;
}

void Session::storeTrackData(FILE* in, int64_t length) {
    int fd = -1;
    FILE* track = nullptr;
    // Recorded before the file is made or grows.
    Change change(*this, currentTrack);
    if (currentTrack != nullptr) {
        // Never through a link: a linked track is a file of the server.
        fd = open(currentTrack->getPath().cstr(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) track = fdopen(fd, "a");
    }
    if (track == nullptr) {
        if (fd >= 0) close(fd);
        skipBytes(in, length);
        throw new Exception("cannot store track");
    }
    // Declared after change and so destroyed before it: the stream is closed by the time the
    // counts are committed.
    FileCloser closer(track);
    if (audioToWAV != nullptr) {
        audioToWAV->setInput(in);
        audioToWAV->addInput(length > INT32_MAX ? INT32_MAX : (int32_t)length);
        try {
            const char* piece;
            int32_t n;
            while ((n = audioToWAV->read(&piece)) > 0) copy(piece, n, track, trackKBytes);
        } catch (Exception*) {
            // Keeps the client stream in step and the decoder's pipes empty.
            try {
                const char* piece;
                while (audioToWAV->read(&piece) > 0) {
                }
            } catch (Exception* dropped) {
                // The first exception is the one to report, so a second one from the draining is
                // deleted.
                delete dropped;
            }
            // Closed before dropTrack deletes the file; the nullptr keeps closer from closing it
            // again.
            fclose(closer.file);
            closer.file = nullptr;
            dropTrack();
            throw;
        }
    } else {
        int64_t remaining = length;
        try {
            copy2(in, track, remaining, trackKBytes);
        } catch (Exception*) {
            skipBytes(in, remaining);
            fclose(closer.file);
            closer.file = nullptr;
            dropTrack();
            throw;
        }
    }
}

// An image or a WAV that is already CD audio is only linked; other audio is converted into a track
// of the session, which takes room and is counted.
void Session::linkTrack(const char* type, const char* serverPath) {
    forgetTracks();
    bool convert = strcasecmp(type, "mp3") == 0 || strcasecmp(type, "ogg") == 0 || strcasecmp(type, "flac") == 0;
    if (strcasecmp(type, "wav") == 0) {
        WAVHeader header;
        readWAVHeader(serverPath, header);
        convert = !header.isCDAudio();
    }
    if (!convert) {
        newTrack(type, true);
        beginChange(currentTrack->getPath().cstr(), -1);
        if (symlink(serverPath, currentTrack->getPath().cstr()) != 0) {
            commit();
            log.log(3, scratch.append("Session::linkTrack: symlink ")->append(currentTrack->getPath()));
            throw new Exception("cannot store track");
        }
        commit();
        return;
    }
    // Opened before newTrack, so a file that cannot be read leaves no empty track.
    FILE* f = fopen(serverPath, "re");
    if (f == nullptr) {
        throw new Exception(scratch.append("Cannot open track ")->append(serverPath)->append(" on the server"));
    }
    FileCloser closer(f);
    struct stat st;
    int64_t size = fstat(fileno(f), &st) == 0 ? (int64_t)st.st_size : 0;
    newTrack(type, false);
    // The converter stays open afterwards; the next newTrack, firstTrack or the destructor
    // finishes the track if closeAudioTrack is not called before.
    putTrackData(f, size);
}

// Finishes a converted track: the rest of the audio is appended, then the header is written, then
// the tags are taken over. Throws only when the converter says that its failure ends the track,
// and that track is then gone.
void Session::closeAudioTrack() {
    forgetTracks();
    log.trace("audioToWAV", "Session::closeAudioTrack()");
    if (audioToWAV == nullptr) {
        log.log(1, "Session::closeAudioTrack(): audioToWAV == NULL");
        return;
    }
    audioToWAV->endOfInput();
    String failure;
    int fd = -1;
    FILE* track = nullptr;
    if (currentTrack != nullptr) {
        // Without O_APPEND, unlike storeTrackData: with it every write would land at the end of
        // the file, those of writeHeader too.
        fd = open(currentTrack->getPath().cstr(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) track = fdopen(fd, "r+");
        if (track == nullptr && fd >= 0) close(fd);
    }
    if (track != nullptr) {
        Change change(*this, currentTrack);
        try {
            if (fseek(track, 0, SEEK_END) == 0) {
                const char* piece;
                int32_t n;
                while ((n = audioToWAV->read(&piece)) > 0) copy(piece, n, track, trackKBytes);
            }
        } catch (Exception* e) {
            log.log(3, scratch.append("Session::closeAudioTrack: ")->append(e->message));
            // Other failures are only logged, and the track stays with the audio it has.
            if (audioToWAV->failureEndsTrack()) failure = e->message;
            delete e;
        }
        audioToWAV->writeHeader(track);
        fclose(track);
    }
    log.trace("audioToWAV", "Session::closeAudioTrack() end");
    if (failure.length() == 0 && currentTrackNumber > 0) {
        TrackNotes& n = notesOf(currentTrackNumber);
        n.tags = AudioTags();
        audioToWAV->readTags(n.tags);
    }
    if (failure.length() > 0) {
        // Saved for the message, as dropFailedTrack changes the number. That call also deletes the
        // converter, so the two lines at the end are not needed on this path.
        int32_t number = currentTrackNumber;
        dropFailedTrack();
        throw new Exception(scratch.append("track ")->append(number)->append(": ")->append(failure));
    }
    delete audioToWAV;
    audioToWAV = nullptr;
}

// Grows the list on demand; index 0 is the album, tracks start at 1. The reference holds only
// until the list grows again.
Session::TrackNotes& Session::notesOf(int32_t number) {
    if ((int32_t)notes.size() <= number) notes.resize((size_t)number + 1);
    return notes[(size_t)number];
}

// 0 passes, since it stands for the album; setTrackGap refuses it separately.
void Session::checkTrackNumber(int32_t number) const {
    if (number < 0 || number > tracks) throw new Exception("no such track");
}

void Session::setTrackText(int32_t number, const char* title, const char* performer) {
    checkTrackNumber(number);
    TrackNotes& n = notesOf(number);
    // Remembered apart from the texts, so that an empty title set on purpose still wins over the
    // tags.
    n.textSet = true;
    n.title = title;
    n.performer = performer;
}

// A text that was set comes first, then the tags of the track. For number 0 without a set text the
// album is pieced together from the tags of its tracks.
void Session::trackText(int32_t number, String& title, String& performer) const {
    title = "";
    performer = "";
    if (number < 0 || number >= (int32_t)notes.size()) {
        // Only the album goes on from here: it can be worked out even when nothing was noted under
        // 0.
        if (number != 0) return;
    } else if (notes[(size_t)number].textSet) {
        title = notes[(size_t)number].title;
        performer = notes[(size_t)number].performer;
        return;
    } else if (number > 0) {
        title = notes[(size_t)number].tags.title;
        performer = notes[(size_t)number].tags.performer;
        return;
    }
    // The album, from the tags of its tracks.
    bool shared = true;
    String common;
    // Title and performer take the first album and album performer that are not empty. Failing the
    // latter, the tracks' performer is used if all agree: "A", "A" gives "A", while "A", "B" gives
    // none.
    for (int32_t i = 1; i <= tracks; i++) {
        const AudioTags* t = trackTags(i);
        if (t == nullptr) {
            shared = false;
            continue;
        }
        if (title.length() == 0) title = t->album;
        if (performer.length() == 0) performer = t->albumPerformer;
        if (i == 1) common = t->performer;
        if (!t->performer.equals(common)) shared = false;
    }
    if (performer.length() == 0 && shared) performer = common;
}

void Session::setTrackGap(int32_t number, int32_t sectors) {
    if (number < 1) throw new Exception("no such track");
    checkTrackNumber(number);
    notesOf(number).pregap = sectors;
}

// -1 stands for a track without notes.
int32_t Session::trackGap(int32_t number) const {
    return number >= 0 && number < (int32_t)notes.size() ? notes[(size_t)number].pregap : -1;
}

// Null for the album and for tracks without notes. The pointer is valid only until the notes grow.
const AudioTags* Session::trackTags(int32_t number) const {
    return number > 0 && number < (int32_t)notes.size() ? &notes[(size_t)number].tags : nullptr;
}

// Starts a listing from track 1. A running conversion is finished first, so that its track is
// complete when listed.
const File* Session::firstTrack() {
    if (audioToWAV != nullptr) closeAudioTrack();
    struct stat st;
    // The newest track is named but not on disk, so the listing would never come back to it. It is
    // remembered here, and forgetTracks makes it current again for the next upload.
    if (currentTrack != nullptr && trackMadeHere && currentTrackNumber == tracks &&
        lstat(currentTrack->getPath().cstr(), &st) != 0) {
        namedTrackPath = currentTrack->getPath();
        namedTrackNumber = currentTrackNumber;
    }
    currentTrackNumber = 0;
    return nextTrack();
}

// Ends a listing: the next one reads the directory again, and a track remembered by firstTrack
// becomes current again. Without such a track the current one stays where the listing left it.
void Session::forgetTracks() {
    tracksListed = false;
    if (namedTrackPath.length() == 0) return;
    if (currentTrack == nullptr || !currentTrack->getPath().equals(namedTrackPath.cstr())) {
        setCurrentTrack(namedTrackPath.cstr());
        // setCurrentTrack has just cleared it.
        trackMadeHere = true;
    }
    currentTrackNumber = namedTrackNumber;
    namedTrackPath = "";
    namedTrackNumber = 0;
}

bool Session::listTracks() {
    DIR* dir = opendir(directory.getPath().cstr());
    if (dir == nullptr) return false;
    trackNames.clear();
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strncmp(name, "track", 5) != 0 || name[5] < '0' || name[5] > '9') continue;
        // Only the tracks themselves: the recorder's .inf files lie beside them.
        char* end = nullptr;
        // "track012.wav" gives 12 and leaves end at ".wav", which is then checked.
        long number = strtol(name + 5, &end, 10);
        if (*end != '\0' && strcmp(end, ".wav") != 0 && strcmp(end, ".iso") != 0) continue;
        // Links and file systems that give no type end up as -1, and currentTrackIsDirectory asks
        // the disk for them.
        int directory = entry->d_type == DT_DIR ? 1 : entry->d_type == DT_REG ? 0 : -1;
        trackNames.emplace(number, ListedTrack{name, directory});
    }
    closedir(dir);
    tracksListed = true;
    return true;
}

// Returns the session's own track, which the next call replaces. The first missing number ends the
// listing: with tracks 1, 2 and 4 it stops after 2.
const File* Session::nextTrack() {
    if (!tracksListed && !listTracks()) return nullptr;
    auto found = trackNames.find((long)currentTrackNumber + 1);
    if (found == trackNames.end()) return nullptr;
    String path(directory.getPath());
    path.append("/");
    path.append(found->second.name.c_str());
    setCurrentTrack(path.cstr());
    currentTrackListedAs = found->second.directory;
    currentTrackNumber++;
    return currentTrack;
}

bool Session::currentTrackIsDirectory() const {
    if (currentTrack == nullptr) return false;
    if (currentTrackListedAs >= 0) return currentTrackListedAs == 1;
    struct stat st;
    return stat(currentTrack->getPath().cstr(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Rounds up to whole kilobytes. With a limit of 1024 KB and 1000 used, 24576 bytes (24 KB) fit and
// 24577 (25 KB) are refused. Worked in 64 bits, so large uploads do not overflow the sum.
void Session::checkRoom(int64_t bytes) const {
    int64_t limit = (int64_t)config.getMaxMBytesPerSession() * 1024;
    if (limit < (int64_t)sizeInKBytes + (bytes + 1023) / 1024) throw new Exception("session to big");
}

// Writes to the descriptor, past the stream's own buffer.
void Session::copy(const char* bytes, int32_t count, FILE* stream, int32_t& counted) {
    copy(bytes, count, stream == nullptr ? -1 : fileno(stream), counted);
}

// Rounds up on every call, so 1500 bytes count as 2 KB. counted rises only after a successful
// write, and a drop gives back just that.
void Session::copy(const char* bytes, int32_t count, int fd, int32_t& counted) {
    checkRoom(count);
    if (fd == -1) throw new Exception("Session::copy: fd == -1");
    int32_t kb = (count + 1023) / 1024;
    sizeInKBytes += kb;
    try {
        store.write(bytes, count, fd);
    } catch (Exception*) {
        sizeInKBytes -= kb;  // the store did not count it either
        throw;
    }
    counted += kb;
}

void Session::copy2(FILE* in, FILE* out, int64_t& remaining, int32_t& counted) {
    copy2(in, out == nullptr ? -1 : fileno(out), remaining, counted);
}

// The whole length is checked against the limit before the first byte is read, so an upload that
// is too large writes nothing.
void Session::copy2(FILE* in, int fd, int64_t& remaining, int32_t& counted) {
    checkRoom(remaining);
    if (fd == -1) throw new Exception("Session::copy2: fd == -1");
    int64_t done = 0;
    while (remaining > 0) {
        // Straight from the connection's buffer: its reads are as large as
        // the buffer, and the bytes are copied once, into the file.
        const char* piece;
        size_t want = remaining < PIECE_SIZE ? (size_t)remaining : (size_t)PIECE_SIZE;
        size_t n = readBuffered(in, want, &piece);
        // Lowered before the write, as these bytes have left the stream even if storing them
        // fails.
        remaining -= (int64_t)n;
        if (n == 0) throw new Exception("unexpected end of inStream");
        // Pieces come as the reads brought them: the kilobytes are those
        // the whole upload has reached, rounded once, not once a piece.
        int32_t kb = (int32_t)((done + (int64_t)n + 1023) / 1024 - (done + 1023) / 1024);
        // Two pieces of 1500 bytes count 2 KB and then 1 KB, together the 3 KB that 3000 bytes
        // take, where rounding each piece would give 4.
        sizeInKBytes += kb;
        try {
            store.write(piece, (int32_t)n, fd, kb);
        } catch (Exception*) {
            sizeInKBytes -= kb;
            throw;
        }
        done += (int64_t)n;
        counted += kb;
    }
}

}  // namespace pyrelle
