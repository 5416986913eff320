#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/String.h"
#include "config/ConfigItem.h"

namespace pyrelle {

// What a reload runs beyond reading the files: the tool, permission and
// drive checks, which live above the configuration and read it. filesRead
// follows the read of the files; check may throw Exception*, which ends the
// reload with that problem.
class ReloadChecks {
public:
    virtual ~ReloadChecks() = default;
    virtual void filesRead() = 0;
    virtual void check() = 0;
};

// The one process-wide configuration: the item table (looked up without
// regard to case), the settings kept as plain fields, the server's identity,
// the problem state and the paths of the configuration
// files. Items and fields are read without a lock: they change only in
// readFiles()/reload(), which run while no client connection is open. The
// mutex guards the problem state alone.
class Config {
public:
    static const int MAX_ITEMS = 200;

    // Problem levels.
    static const int PROBLEM_NONE = 0;
    static const int PROBLEM_TOOL_COPY = 80;
    static const int PROBLEM_RELOAD_PENDING = 95;
    static const int PROBLEM_BROKEN = 100;

    // Main file from the environment variable PyrelleConfig, else
    // "/etc/Pyrelle/config". Construction only sets the defaults and the
    // paths: it reads and writes no file (the process-wide object is built
    // before main, when the program may only be asked for its usage text).
    Config();
    // The same with an explicit main file path (tests, tools).
    explicit Config(const char* configPath);
    // The first read, once, at the start of the server: resolves the
    // default user and group, reads (creating when missing) the files and
    // replaces the installation's default administrator password. A failure
    // becomes the problem state. Later calls do nothing.
    void startUp();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // ---- item table
    int findItem(const char* name) const;   // index or -1
    int itemIndex(const char* name) const;  // throws "<name> does not exist"
    int addItem(ConfigItem* item);          // takes the item; throws "<name> already exists"
    int itemCount() const { return count; }
    ConfigItem* getItem(int index) const { return items[index]; }

    // Active values by key; throw "<name> does not exist" or
    // "invalid item in getActiveValue" (...Int, ...Boolean) on a wrong type.
    // The String reference stays valid until the next read of the files.
    const String& getActiveValue(const char* name) const;
    int32_t getActiveInt(const char* name) const;
    bool getActiveBoolean(const char* name) const;
    bool getEditorBoolean(const char* name) const;

    void setFileValueFromText(int index, const char* text);
    void setEditorValueFromText(int index, const char* text);
    void commitEditorValue(int index);  // not for the item "password"
    void resetEditorValue(int index);
    bool isDefault(int index) const;
    String* itemLine(int index) const;  // new String "key=value"; caller deletes

    // Path by which a tool ("cdrecord", "mkisofs", "verify", ...) is run.
    const String& getToolPath(const char* tool) const;

    // ---- reading
    void readFile(const char* path, bool isMainFile);
    void readFiles();
    void reload(ReloadChecks& checks);
    // activeValue := fileValue for every item, and the cached values and the
    // log's level and trace categories follow.
    void copyFileToActive();
    void refreshCaches();

    // ---- problem state
    void setProblem(int level, const char* message, const char* hint);
    String getProblemMessage() const;
    String getProblemHint() const;
    int getProblemLevel() const;

    // ---- administrator password, users and groups
    String readPassword() const;
    void writePassword(const char* text);  // throws "Cannot write password to <path>"
    int userId(const char* name) const;    // throws "Unknown user: <name>"
    String userName(int uid) const;
    int groupId(const char* name) const;   // throws "Unknown group: <name>"
    String groupName(int gid) const;
    // Run as root before the server gives root up: gives "connects" and
    // "log" of logDir to the server's user, following no link and changing
    // only regular files of one name. Throws when logDir is a link, or
    // belongs to neither the server's user nor root, or anyone may write to
    // it; returns what was left alone and why (empty when nothing was).
    String chownLogFiles();
    // The files read by the four lookups ("/etc/passwd", "/etc/group").
    static void setUserFiles(const char* passwdPath, const char* groupPath);

    // ---- generated files
    void createConfigFile();     // throws "Cannot create configFile <path>"
    void createGreetingFile();   // throws "Cannot create <path>"
    void createWaitForCDFile();  // throws "Cannot create <path>"
    // Writes the fileValues into the main file, keeping its other lines;
    // throws "Cannot open <path>" or "Cannot write <path>".
    void saveConfigFile();

    // ---- the web editor's HTML (ConfigEditor.cpp); each returns a new
    // String owned by the caller
    String* renderConfigHtml();
    // Applies a decoded editor form: checks the administrator password (in
    // constant time; a wrong one is answered after a pause), changes it on
    // request, commits and saves the values and marks a reload pending.
    // Throws "Invalid password", "Do not match" or a value's parse error;
    // nothing is committed then.
    void applyEditorForm(const char* text);
    // The same for a form already split into its fields (key, decoded
    // value), as the web side reads it: a line feed decoded from a value is
    // then part of that value, which is refused with "value contains
    // control-characters" (any byte below 32 and DEL) at its item, before
    // anything is set, committed or saved.
    using EditorFields = std::vector<std::pair<std::string, std::string>>;
    void applyEditorFields(const EditorFields& fields);
    // The fields of a decoded form text, split as applyEditorForm splits it.
    static EditorFields editorFields(const char* text);
    static bool hasControlCharacters(const std::string& value);
    // Pause before a wrong password is answered, in milliseconds (tests
    // shorten it).
    static int wrongPasswordPauseMs;

    // ---- plain-field settings
    const String& getCdrecordArgs() const { return cdrecordArgs; }
    const String& getDefaultFilesDir() const { return defaultFilesDir; }
    int32_t getDefaultSpeed() const { return defaultSpeed; }
    bool hasEMailOnError() const { return eMailOnErrorSet; }
    const String& getEMailOnError() const { return eMailOnError; }
    const String& getHomeDir() const { return homeDir; }
    bool getImageOnTheFly() const { return imageOnTheFly; }
    bool getLaser() const { return laser; }
    int32_t getMaxCopies() const { return maxCopies; }
    int32_t getMaxSpeed() const { return maxSpeed; }
    void setMaxSpeed(int32_t speed) { maxSpeed = speed; }
    const String& getMkisofsArgs() const { return mkisofsArgs; }
    const String& getOrganization() const { return organization; }
    bool getRemoveSessions() const { return removeSessions; }
    int16_t getStatusPortNo() const { return statusPortNo; }
    // TLS, set in the root file alone (as user and group): the second port
    // (0: none), the certificate chain and key files; with plainTextLogins
    // off, logins and editor saves are refused on the plain port.
    int32_t getTlsPortNo() const { return tlsPortNo; }
    const String& getTlsCertificateFile() const { return tlsCertificateFile; }
    const String& getTlsKeyFile() const { return tlsKeyFile; }
    bool getPlainTextLogins() const { return plainTextLogins; }
    bool refusesPlainTextLogins() const { return tlsPortNo > 0 && !plainTextLogins; }
    int32_t getWaitForCD() const { return waitForCD; }

    // ---- identity
    const String& getUser() const { return user; }
    int getUid() const { return uid; }
    const String& getGroup() const { return group; }
    int getGid() const { return gid; }

    // ---- paths
    const String& getConfigDir() const { return configDir; }
    const String& getConfigPath() const { return configPath; }
    const String& getRootConfigPath() const { return rootConfigPath; }
    const String& getAccountsPath() const { return accountsPath; }
    const String& getGreetingPath() const { return greetingPath; }
    const String& getWaitForCDPath() const { return waitForCDPath; }
    const String& getPasswordPath() const { return passwordPath; }

    // ---- values cached at each read
    int32_t getLogLevel() const { return activeLogLevel; }
    int32_t getMaxMBytesInSpoolDir() const { return activeMaxMBytesInSpoolDir; }
    int32_t getMaxMBytesPerSession() const { return activeMaxMBytesPerSession; }
    int32_t getReservedMBytes() const { return activeReservedMBytes; }
    const String& getDebug() const { return activeDebug; }

    // ---- derived from the drives found
    // The drives' devArgs joined by ";", listed in the generated file.
    void setWriterDevArgs(const String& devArgs) { writerDevArgs = devArgs; }
    bool getCanReadCDs() const { return canReadCDs; }
    void setCanReadCDs(bool on) { canReadCDs = on; }

    // ---- tool versions recorded by the checks, shown by the status page
    String cdrecordVersion;
    String growisofsVersion;
    String mkisofsVersion;
    String mpg123Version;
    String ogg123Version;
    // Empty when flac is not installed: FLAC uploads are then refused.
    String flacVersion;
    String soxVersion;

private:
    void construct(const char* path);
    void replaceDefaultPassword();
    int ownerUid() const;
    int ownerGid() const;
    void addBuiltinItems();
    void parseLine(int lineNo, const char* key, const char* value, bool isMainFile);
    void checkDirExists(const char* key, const String& path);
    static int parseFieldInteger(const char* text);  // "invalid integer value"
    const ConfigItem* typedItem(const char* name, const char* type, const char* error) const;

    // Configuration file writer: text mode for the file; HTML mode for the
    // page of the web editor.
    void section(const char* title);
    void line(const char* key, const char* text);
    void line(const char* key, const String& text) { line(key, text.cstr()); }
    void line(const char* key, int32_t number);
    void line(const char* key, bool value);
    void itemLineOut(const char* key);  // line(key, active value of the item)
    void writeConfigBody();
    // text, then (namesItself) a line that names the file.
    void createSampleFile(const String& path, const char* text, bool namesItself);

    ConfigItem* items[MAX_ITEMS];
    int count = 0;
    bool started = false;

    String cdrecordArgs{""};
    String defaultFilesDir{"/etc/Pyrelle/default_files"};
    int32_t defaultSpeed = 4;
    String eMailOnError{""};
    bool eMailOnErrorSet = false;
    String homeDir{"/home/Pyrelle"};
    bool imageOnTheFly = true;
    bool laser = true;
    int32_t maxCopies = 10;
    int32_t maxSpeed = 8;
    String mkisofsArgs{""};
    String organization{"unknown"};
    bool removeSessions = false;
    int16_t statusPortNo = 0;
    int32_t tlsPortNo = 0;
    String tlsCertificateFile{""};
    String tlsKeyFile{""};
    bool plainTextLogins = true;
    int32_t waitForCD = 10;

    String user{"cdwriter"};
    int uid = 0;
    String group{"cdwriter"};
    int gid = 0;

    String configPath;
    String configDir;
    String rootConfigPath;
    String accountsPath;
    String greetingPath;
    String waitForCDPath;
    String passwordPath;

    int32_t activeLogLevel = 1;  // 1 until the first read
    int32_t activeMaxMBytesInSpoolDir = 0;
    int32_t activeMaxMBytesPerSession = 0;
    int32_t activeReservedMBytes = 0;
    String activeDebug;

    bool canReadCDs = false;
    String writerDevArgs;

    mutable std::mutex lock;
    String problemMessage;
    String problemHint;
    int problemLevel = PROBLEM_NONE;

    String out;  // text built by the configuration file writer
    bool htmlMode = false;

    static const char* passwdFile;
    static const char* groupFile;
};

extern Config config;

}  // namespace pyrelle
