/*
 * Reads the server's settings from a main file and a second one for root, and serves them from a
 * sorted item table and from plain fields. A line goes from readFile to parseLine, which sets an
 * item's fileValue or a field. Once both files are read, readFiles copies the fileValues to the
 * activeValues, which most getters here return, and to the editorValues for the web editor. Plain
 * fields have no such stages: they change as their line is parsed. Failures end in a problem
 * state, where a higher level replaces a lower one.
 */
#include "config/Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/Exception.h"
#include "base/InitOrder.h"
#include "base/ParseBoolean.h"
#include "log/Log.h"

namespace pyrelle {

// The constructor registers a directory source with log, so log must be constructed before this
// object.
Config config PYRELLE_INIT(PYRELLE_INIT_CONFIG);

namespace {

// The log asks for its directory through this, so it needs no configuration.
String* logDirSource() { return new String(config.getActiveValue("logDir")); }

bool is(const char* key, const char* name) { return strcasecmp(key, name) == 0; }

// A path without trailing "/" ("/" itself stays), as the existence tests take it.
String withoutTrailingSlash(const String& path) {
    String p(path);
    // Stops at length 1: for "/var/log//" n goes from 10 to 8, giving "/var/log", while "/" and an
    // empty path come back unchanged.
    int32_t n = p.length();
    while (n > 1 && p.charAt(n - 1) == '/') n--;
    if (n == p.length()) return p;
    String* cut = p.substring(0, n);
    String result(*cut);
    delete cut;
    return result;
}

// Any failure of stat counts as missing, not just an absent file. A file of zero length counts
// too, so readFiles generates it anew.
bool missingOrEmpty(const String& path) {
    struct stat st;
    return stat(withoutTrailingSlash(path).cstr(), &st) != 0 || st.st_size == 0;
}

// The root file chooses the identity the server takes, so root reads it only
// when root made it and alone may change it: the file (and a link at its
// name) belongs to root and no one else may write to it. Otherwise the
// server's user, who may add names to the configuration directory, could
// create it when it is missing.
FILE* openRootConfigFile(const char* path) {
    // Other users get a plain open. If it fails, the null makes readFile go on quietly, as when
    // there is no root file.
    if (geteuid() != 0) return fopen(path, "re");
    struct stat named, st;
    // lstat looks at the name itself, so a link is judged by its own owner. An absent root file is
    // a normal case and returns without a message.
    if (lstat(path, &named) != 0) return nullptr;
    FILE* in = nullptr;
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG
    // test below then refuses it.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const char* why = nullptr;
    // The type, owner and mode come from the open descriptor, so they describe the very file that
    // will be read, whatever happens to the name meanwhile. fstat has to stand before the tests of
    // st, which it fills. Mode 0644 passes; 0664 has the group write bit and is refused.
    if (fd < 0)
        why = strerror(errno);
    else if (named.st_uid != 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0
             || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        why = "it must belong to root, writable by root alone";
    else
        in = fdopen(fd, "r");
    // Until fdopen succeeds the descriptor belongs to this function, so a refusal must close it
    // here; after that, readFile's fclose does. If why is still null, fdopen itself failed.
    if (!in) {
        if (fd >= 0) close(fd);
        // Before the log is open (the start), standard error is all there is.
        String line;
        line.append("Config: ")->append(path)->append(" is not read: ")->append(why ? why : strerror(errno));
        fprintf(stderr, "%s\n", line.cstr());
        log.log(1, scratch.append(line));
    }
    return in;
}

}  // namespace

Config::Config() {
    const char* env = getenv("PyrelleConfig");
    // A variable that is set but empty counts as unset.
    construct(env && *env ? env : "/etc/Pyrelle/config");
}

Config::Config(const char* path) { construct(path); }

Config::~Config() {
    // The table owns its items, both the built-in ones and those that parseLine adds.
    for (int i = 0; i < count; i++) delete items[i];
}

void Config::construct(const char* path) {
    configPath = path;
    // The directory keeps its final "/"; without one it is the current directory.
    int32_t slash = configPath.lastIndexOf("/");
    // "/etc/Pyrelle/config" gives the directory "/etc/Pyrelle/", and from it
    // "/etc/Pyrelle/accounts"; the root file is "/etc/Pyrelle/config-root". A bare "config" gives
    // an empty directory and plain "accounts", so the names below can be appended without adding a
    // slash.
    if (slash >= 0) {
        String* dir = configPath.substring(0, slash + 1);
        configDir = *dir;
        delete dir;
    } else {
        configDir = "";
    }
    rootConfigPath.take(scratch.append(configPath)->append("-root"));
    accountsPath.take(scratch.append(configDir)->append("accounts"));
    greetingPath.take(scratch.append(configDir)->append("greeting"));
    waitForCDPath.take(scratch.append(configDir)->append("waitForCD"));
    passwordPath.take(scratch.append(configDir)->append("password"));

    // The built-in items must be in the table before any file is read: parseLine refuses keys it
    // does not know, and looks up logLevel by name.
    addBuiltinItems();
    // Only the function is registered here; the logDir value is looked up each time the function
    // is called.
    log.setDirSource(logDirSource);
}

void Config::startUp() {
    if (started) return;
    // Set before the work, so a start that failed is not tried again by a second call.
    started = true;
    // The default names are resolved before the files are read, because a user or group line in
    // the root file replaces them. If the default group is unknown, gid 0 and its name stand in
    // until then; the user below is treated alike.
    try {
        gid = groupId(group.cstr());
    } catch (Exception* e) {
        delete e;
        gid = 0;
        group = groupName(0);
    }
    try {
        uid = userId(user.cstr());
    } catch (Exception* e) {
        delete e;
        uid = 0;
        user = userName(0);
    }

    // Errors in single lines are already dealt with in readFile. What arrives here is a failure of
    // the whole read, such as a main file that cannot be opened.
    try {
        readFiles();
    } catch (Exception* e) {
        setProblem(PROBLEM_BROKEN, e->message.cstr(), e->hint.cstr());
        delete e;
    }

    // Runs even when the read failed, since the exception was turned into the problem state above.
    replaceDefaultPassword();
}

// ---- item table

int Config::findItem(const char* name) const {
    // Binary search, which relies on addItem keeping the table sorted by the same strcasecmp
    // order. With 5 items the first probe is index 2, then 0 or 3.
    int low = 0, high = count - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        int cmp = strcasecmp(items[mid]->name.cstr(), name);
        if (cmp == 0) return mid;
        if (cmp < 0)
            low = mid + 1;
        else
            high = mid - 1;
    }
    return -1;
}

int Config::itemIndex(const char* name) const {
    int i = findItem(name);
    if (i < 0) throw new Exception(scratch.append(name)->append(" does not exist"));
    return i;
}

// Takes ownership at once: on a duplicate or a full table the item is deleted before the throw,
// after its name has gone into the message. Inserting moves later items up by one, so an index
// obtained before this call may afterwards denote another item.
int Config::addItem(ConfigItem* item) {
    if (findItem(item->name.cstr()) >= 0) {
        Exception* e = new Exception(scratch.append(item->name)->append(" already exists"));
        delete item;
        throw e;
    }
    if (count >= MAX_ITEMS) {
        Exception* e = new Exception(scratch.append("Config::addItem: no room for ")->append(item->name));
        delete item;
        throw e;
    }
    int i = count;
    // Shifts greater names up until the place is found: adding "b" to "a", "c" moves "c" to index
    // 2 and returns 1.
    while (i > 0 && strcasecmp(items[i - 1]->name.cstr(), item->name.cstr()) > 0) {
        items[i] = items[i - 1];
        i--;
    }
    items[i] = item;
    count++;
    return i;
}

// Checks the type before the callers convert the value, so that a wrong getter throws instead of
// misreading it. The type is tested on activeValue, also for getEditorBoolean.
const ConfigItem* Config::typedItem(const char* name, const char* type, const char* error) const {
    const ConfigItem* item = items[itemIndex(name)];
    bool ok = strcmp(type, "String") == 0 ? item->isString() : item->activeValue->instanceOf(type);
    if (!ok) throw new Exception("%s", error);
    return item;
}

const String& Config::getActiveValue(const char* name) const {
    return ConfigItem::stringOf(typedItem(name, "String", "invalid item in getActiveValue")->activeValue);
}

int32_t Config::getActiveInt(const char* name) const {
    return ConfigItem::intOf(typedItem(name, "Integer", "invalid item in getActiveInt")->activeValue);
}

bool Config::getActiveBoolean(const char* name) const {
    return ConfigItem::booleanOf(typedItem(name, "Boolean", "invalid item in getActiveBoolean")->activeValue);
}

bool Config::getEditorBoolean(const char* name) const {
    return ConfigItem::booleanOf(typedItem(name, "Boolean", "invalid item in getEditorBoolean")->editorValue);
}

// The index is not checked here or in the methods below, so the -1 of findItem must not be passed
// on; itemIndex throws instead.
void Config::setFileValueFromText(int index, const char* text) {
    items[index]->setFromText(items[index]->fileValue, text);
}

void Config::setEditorValueFromText(int index, const char* text) {
    items[index]->setFromText(items[index]->editorValue, text);
}

void Config::commitEditorValue(int index) {
    ConfigItem* item = items[index];
    // The typed administrator password must never reach the files.
    if (item->name.equals("password")) return;
    item->copyValue(item->fileValue, item->editorValue);
}

// Goes back to the fileValue, not the activeValue, so it drops uncommitted edits but keeps
// committed ones.
void Config::resetEditorValue(int index) {
    items[index]->copyValue(items[index]->editorValue, items[index]->fileValue);
}

bool Config::isDefault(int index) const {
    return items[index]->sameValue(items[index]->fileValue, items[index]->defaultValue);
}

// Shows the fileValue, which can differ from the active value after an edit is committed and
// before it is activated.
String* Config::itemLine(int index) const {
    const ConfigItem* item = items[index];
    String* text = item->valueText(item->fileValue);
    String* result = new String(item->name);
    result->append("=")->append(*text);
    delete text;
    return result;
}

// mkisofs uses its internal path even in simulation. Otherwise simulation tries, for "verify", the
// item verifySimulationPath and falls back to verifyPath if the table has none. The result refers
// to the item's value, not to the local key, so it outlives this call.
const String& Config::getToolPath(const char* tool) const {
    String key;
    if (strcmp(tool, "mkisofs") == 0) {
        key = "mkisofsInternalPath";
    } else if (getActiveBoolean("simulation")) {
        key.take(scratch.append(tool)->append("SimulationPath"));
        if (findItem(key.cstr()) < 0) key.take(scratch.append(tool)->append("Path"));
    } else if (strcmp(tool, "cdrdao") == 0 || strcmp(tool, "cdrecord") == 0) {
        key.take(scratch.append(tool)->append("InternalPath"));
    } else {
        key.take(scratch.append(tool)->append("Path"));
    }
    return getActiveValue(key.cstr());
}

// ---- reading

int Config::parseFieldInteger(const char* text) {
    char* end;
    errno = 0;
    long v = strtol(text, &end, 10);
    // end == text catches empty text and text without digits, and *end catches a tail as in "12x".
    // ERANGE covers overflow of long, the INT limits the values that fit a long but not an int.
    if (end == text || *end != '\0' || errno == ERANGE || v > INT_MAX || v < INT_MIN)
        throw new Exception("invalid integer value");
    return (int)v;
}

void Config::parseLine(int lineNo, const char* key, const char* value, bool isMainFile) {
    // Per-drive options of the old device lines.
    if (is(key, "maxSpeed") || is(key, "maxVerifySpeed")) return;
    if (is(key, "maxOpenSessions") && strcasecmp(value, "auto") == 0) value = "3";

    int index = findItem(key);
    if (index >= 0) {
        ConfigItem* item = items[index];
        // An item may be set once per read. The line numbers are cleared only when the main file
        // is opened, so an item set there and again in the root file is refused too.
        if (item->line >= 0)
            throw new Exception(scratch.append(key)->append(" already set in line ")->append(item->line));
        item->setFromText(item->fileValue, value);
        item->line = lineNo;
        return;
    }
    // The first read to meet such a key adds an integer item; later reads find it in the table
    // above and set it like a built-in one.
    if (strncmp(key, "device.", 7) == 0) {
        addItem(new ConfigItem(key, ConfigItem::parseItemInteger(value)));
        return;
    }
    // The plain fields from here on keep no line number, so a repeated key is not refused: the
    // last one wins, and the root file, read second, wins over the main file.
    if (is(key, "cdrecordArgs")) {
        cdrecordArgs = value;
    } else if (is(key, "cdrecordDevArg") || is(key, "CDwriter") || is(key, "CDwriters")) {
        log.log(2, "CDwriters line found");
    } else if (is(key, "CDROM") || is(key, "CDROMs")) {
        log.log(2, "CDROMs line found");
    } else if (is(key, "defaultFilesDir")) {
        defaultFilesDir = value;
    } else if (is(key, "defaultSpeed")) {
        defaultSpeed = parseFieldInteger(value);
    } else if (is(key, "eMailOnError")) {
        eMailOnError = value;
        eMailOnErrorSet = true;
    } else if (is(key, "group")) {
        // Only root may choose the identity, so only its file counts.
        if (isMainFile) return;
        // Looked up before anything is assigned: an unknown name throws and leaves the old name
        // and id together.
        int id = groupId(value);
        group = value;
        gid = id;
        log.log(2, scratch.append("group = ")->append(group)->append(", gid = ")->append(gid));
    } else if (is(key, "homeDir")) {
        homeDir = value;
        // Programs started from now on inherit this HOME.
        setenv("HOME", value, 1);
    } else if (is(key, "imageFile")) {
        throw new Exception("now internal, remove line");
    } else if (is(key, "imageOnTheFly")) {
        imageOnTheFly = parseBoolean(value);
    } else if (is(key, "laser")) {
        laser = parseBoolean(value);
    } else if (is(key, "logRequests") || is(key, "logSubProcess") || is(key, "logVerbose")) {
        // Old switches for the log level; they leave the line number of
        // logLevel alone, so a logLevel line still wins.
        const char* level = is(key, "logRequests") ? "3" : is(key, "logSubProcess") ? "5" : "4";
        // Compared with the level this read has reached so far (not with the
        // one in effect): every read of the same files then gives the same
        // level, where the level in effect would undo the switch on each
        // second read.
        int logLevelItem = itemIndex("logLevel");
        // The switches only raise the level: from 1, logSubProcess sets 5, and a logRequests line
        // after it changes nothing, as 5 is not below 3.
        if (parseBoolean(value) && ConfigItem::intOf(items[logLevelItem]->fileValue) < atoi(level))
            setFileValueFromText(logLevelItem, level);
    } else if (is(key, "maxCopies")) {
        maxCopies = parseFieldInteger(value);
    } else if (is(key, "maxStoreMBs")) {
        throw new Exception(": use maxMBytesInSpoolDir (see Pyrelle/config.eg)");
    } else if (is(key, "mkisofsArgs")) {
        mkisofsArgs = value;
    } else if (is(key, "organization")) {
        organization = value;
    } else if (is(key, "plainTextLogins")) {
        // The TLS settings are root's: the editor, which writes the main file
        // as the server's user, can neither move the key nor open the plain
        // port to passwords again.
        if (isMainFile) return;
        plainTextLogins = parseBoolean(value);
    } else if (is(key, "removeSessions")) {
        removeSessions = parseBoolean(value);
    } else if (is(key, "statusPortNo")) {
        statusPortNo = (int16_t)parseFieldInteger(value);
    } else if (is(key, "tlsCertificateFile")) {
        if (isMainFile) return;
        tlsCertificateFile = value;
    } else if (is(key, "tlsKeyFile")) {
        if (isMainFile) return;
        tlsKeyFile = value;
    } else if (is(key, "tlsPortNo")) {
        if (isMainFile) return;
        tlsPortNo = parseFieldInteger(value) & 0xffff;
    } else if (is(key, "user")) {
        if (isMainFile) return;
        // Resolved first for the same reason as the group.
        int id = userId(value);
        user = value;
        uid = id;
        log.log(2, scratch.append("user = ")->append(user)->append(", uid = ")->append(uid));
    } else if (is(key, "waitForCD")) {
        waitForCD = parseFieldInteger(value);
    } else {
        throw new Exception("unknown symbol");
    }
}

void Config::readFile(const char* path, bool isMainFile) {
    FILE* in = isMainFile ? fopen(path, "re") : openRootConfigFile(path);
    if (!in) {
        // A main file that cannot be opened ends the whole read; without a root file the settings
        // of the main file stand.
        if (isMainFile) throw new Exception(scratch.append("Cannot open the config file ")->append(path));
        return;
    }
    // Done for the main file alone, as the root file continues the same read: clearing again would
    // lose the line numbers that reveal duplicates.
    if (isMainFile) {
        for (int i = 0; i < count; i++) {
            items[i]->line = -1;
            resetEditorValue(i);
            items[i]->message = "";
        }
    }
    char buffer[1024];
    int lineNo = 0;
    while (fgets(buffer, sizeof buffer, in)) {
        lineNo++;
        // Only a "#" in the first column starts a comment; after a blank it becomes part of the
        // key.
        if (buffer[0] == '#') continue;
        size_t n = strlen(buffer);
        if (n > 0 && buffer[n - 1] == '\n') buffer[--n] = '\0';
        char* key = buffer;
        while (*key == ' ' || *key == '\t') key++;
        char* keyEnd = key;
        while (*keyEnd && *keyEnd != ' ' && *keyEnd != '\t' && *keyEnd != '=') keyEnd++;
        // The value's start is found before the key is terminated, because the terminator
        // overwrites the first separator and would stop this search. " logLevel = 3 " gives
        // "logLevel" and "3". Later equal signs stay in the value, so "cdrecordArgs=-v x=1" gives
        // "-v x=1".
        char* value = keyEnd;
        while (*value == ' ' || *value == '\t' || *value == '=') value++;
        *keyEnd = '\0';
        char* valueEnd = value + strlen(value);
        while (valueEnd > value && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) *--valueEnd = '\0';
        if (*key == '\0' && *value == '\0') continue;
        // A bad line is skipped and reading goes on, so the good lines after it still count.
        try {
            parseLine(lineNo, key, value, isMainFile);
        } catch (Exception* e) {
            String* report = nullptr;
            {
                std::lock_guard<std::mutex> guard(lock);
                // Only the first error is reported; the rest would bury it.
                // It replaces a lower problem (a tool warning) rather than
                // being appended to its text under its hint.
                if (problemLevel <= 99) {
                    problemMessage = "";
                    problemHint = "";
                    problemMessage.append("Error in ")->append(path)->append(": line ")->append(lineNo);
                    problemMessage.append(": \"")->append(key)->append("=")->append(value);
                    problemMessage.append("\": ")->append(e->message);
                    problemLevel = PROBLEM_BROKEN;
                    report = scratch.append(problemMessage);
                }
            }
            // Logged after the guard's scope has ended: the mutex is not recursive, so a log call
            // that came back for the problem state would otherwise block for good.
            if (report) log.log(1, report);
            delete e;
        }
    }
    fclose(in);
}

// Generates absent files first, so the open of the main file finds one. Active values change only
// after both files have been read, so an exception before that leaves the old ones in effect.
void Config::readFiles() {
    if (missingOrEmpty(configPath)) createConfigFile();
    if (missingOrEmpty(greetingPath)) createGreetingFile();
    if (missingOrEmpty(waitForCDPath)) createWaitForCDFile();

    log.log(2, scratch.append("Reading config file ")->append(configPath)->append("..."));
    readFile(configPath.cstr(), true);
    log.log(2, scratch.append("Reading root config file ")->append(rootConfigPath)->append("..."));
    readFile(rootConfigPath.cstr(), false);

    copyFileToActive();
    refreshCaches();
    // The editor shows what was just read, not what the read replaced.
    for (int i = 0; i < count; i++) resetEditorValue(i);
}

void Config::copyFileToActive() {
    for (int i = 0; i < count; i++) items[i]->copyValue(items[i]->activeValue, items[i]->fileValue);
}

// Must follow copyFileToActive, since it takes its copies from the active values. It also passes
// the level and trace categories to log, which would otherwise keep the old ones.
void Config::refreshCaches() {
    activeDebug = getActiveValue("debug");
    activeLogLevel = getActiveInt("logLevel");
    activeMaxMBytesInSpoolDir = getActiveInt("maxMBytesInSpoolDir");
    activeMaxMBytesPerSession = getActiveInt("maxMBytesPerSession");
    activeReservedMBytes = getActiveInt("reservedMBytes");
    log.setLevel(activeLogLevel);
    log.setTraceCategories(activeDebug.cstr());
}

void Config::checkDirExists(const char* key, const String& path) {
    String dir = withoutTrailingSlash(path);
    struct stat st;
    if (stat(dir.cstr(), &st) != 0)
        throw new Exception(scratch.append(key)->append(" ")->append(dir)->append(" does not exist"));
}

void Config::reload(ReloadChecks& checks) {
    log.log(1, "Config::reload() started");
    // Records the active values before the read replaces them. An exception here is only logged
    // and does not stop the reload.
    try {
        for (int i = 0; i < count; i++) {
            String* text = items[i]->valueText(items[i]->activeValue);
            log.log(5, scratch.append("<")->append(items[i]->name)->append("> <")->append(*text)->append(">"));
            delete text;
        }
    } catch (Exception* e) {
        log.log(2, scratch.append(e->message));
        delete e;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // The old problem has to go first, because setProblem and readFile ignore an error no
        // higher than the current level, and a new failure would be lost behind it. The pending
        // notice is recognised by its text; other lower problems, such as a tool warning, stay.
        if (problemLevel >= PROBLEM_BROKEN || problemMessage.indexOf("pending") >= 0) {
            problemMessage = "";
            problemHint = "";
            problemLevel = PROBLEM_NONE;
        }
    }
    try {
        readFiles();
        checks.filesRead();
        // A user or group line may just have changed uid or gid, while the process still runs
        // under its former identity. The mismatch is reported with a hint to restart.
        if ((int)geteuid() != uid || (int)getegid() != gid)
            throw new Exception(scratch.append("Cannot set user \"")->append(user)->append("\" and group \"")
                                    ->append(group)->append("\""),
                                scratch.append("Restart Pyrelle as root by [/etc/init.d/Pyrelle restart]"));
        checkDirExists("homeDir", homeDir);
        checkDirExists("logDir", getActiveValue("logDir"));
        checkDirExists("spoolDir", getActiveValue("spoolDir"));
        // The checks can read the new settings through the getters, as readFiles has already made
        // them active.
        checks.check();
        // readFiles did this once; the second pass carries over fileValues that the two calls on
        // checks may have set.
        copyFileToActive();
        refreshCaches();
        for (int i = 0; i < count; i++) {
            resetEditorValue(i);
            items[i]->message = "";
        }
    } catch (Exception* e) {
        // If a line error was recorded during this read, the level is already PROBLEM_BROKEN and
        // that first message stays.
        setProblem(PROBLEM_BROKEN, e->message.cstr(), e->hint.cstr());
        delete e;
    }
}

// ---- problem state

void Config::setProblem(int level, const char* message, const char* hint) {
    std::lock_guard<std::mutex> guard(lock);
    // Only a higher level replaces the present problem: at 95, a call with 80 or 95 is dropped and
    // one with 100 takes over. Message, hint and level change together under the lock.
    if (level <= problemLevel) return;
    problemMessage = message;
    problemHint = hint;
    problemLevel = level;
}

String Config::getProblemMessage() const {
    std::lock_guard<std::mutex> guard(lock);
    // The returned String is constructed before the guard lets go of the lock, so setProblem
    // cannot change the text halfway.
    return problemMessage;
}

String Config::getProblemHint() const {
    std::lock_guard<std::mutex> guard(lock);
    return problemHint;
}

int Config::getProblemLevel() const {
    std::lock_guard<std::mutex> guard(lock);
    return problemLevel;
}

}  // namespace pyrelle
