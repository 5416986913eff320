#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <unordered_set>

#include <vector>

#include "audio/AudioTags.h"
#include "base/File.h"
#include "base/String.h"

namespace pyrelle {

class AudioToWAV;
class Store;

// One disc's worth of content in the spool: a directory with the info file
// "Pyrelle.info" and numbered tracks track001, track002, ...: a directory of
// files (data), a ".wav" file (audio) or an ".iso" image, each possibly a
// link to a file of the server. It belongs to the connection that opened it;
// every byte it stores goes through Store::write.
//
// The counts of an open session are kept current after every completed
// file, track piece, removal or link, so that a killed server restarts with
// counts that equal the files on disk. Rewriting the info file for each of
// them would cost two renames per uploaded file, so they go to an append-
// only journal beside it, "Pyrelle.journal", one line per record:
// "counts <kb> <files> <tracks>", and, while a change is under way,
// "pending <length> <path>" (the path relative to the session, percent-
// encoded): the file the change touches and its length before it, which
// recover() restores; "remove" for the length: the path was not there (or
// is being removed) and recover() deletes it. The last counts line holds;
// a pending line after it is the unfinished change; a line without its line
// feed was torn by the kill and does not count. When the session closes
// (and whenever the journal has grown large) the counts go to the info file
// and the journal is emptied. A "pending=" line in the info file itself is
// the same record in the form earlier versions wrote.
class Session {
public:
    // The largest piece of an upload written at once: each piece is what
    // one read brought into the connection's buffer, still in the cache
    // when it is written out; few system calls and store locks a gigabyte.
    static constexpr int32_t PIECE_SIZE = 1 << 20;

    // Opens the session on directory, creating it with an empty info file
    // when missing; temporary: marked for removal by a restarted server (see
    // Store::TEMPORARY_MARK), otherwise the mark is taken away. Throws
    // "internal error: Cannot create infofile." or "internal error: Cannot
    // read sessionInfo.". Made by Store::createSession3.
    Session(Store& store, int32_t ownerNumber, const String& id, const char* directory,
            bool temporary = false);
    // Ends an audio track and an upload, writes the info file, unregisters
    // from the store and, with removeSessions on, removes the session.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts an upload of name (relative to the current data track, which
    // is made when missing). Throws "file name contains link", "cannot open
    // file".
    //
    // An upload refused while its bytes are stored ("session to big", "out
    // of disk space", the stream ending early, ...) leaves nothing of itself:
    // the file and the directories made for it are deleted and the counts of
    // the session and the store are what they were before it (a file of the
    // same name that it replaced stays replaced). Its further
    // pieces and its end are then refused with the same message, so that a
    // truncated file is never reported as closed.
    void putFileStart(const char* name);
    // Appends count bytes to the upload; "no open file" without one.
    void putFileContinue(const char* bytes, int32_t count);
    // Appends length bytes of in to the upload. The bytes are always
    // consumed from in, also when this throws ("no open file", "session to
    // big", ...).
    void putFileContinue(FILE* in, int64_t length);
    // Closes the upload; mode >= 0 sets its permission bits and both times.
    // Throws the refusal of an upload refused before its end.
    void putFileEnd(int32_t mode, time_t time);
    // The whole upload in one; the length bytes are always consumed from in.
    void putFile(const char* name, FILE* in, int64_t length, int32_t mode, time_t time);
    void mkdir(const char* name, time_t time);
    void remove(const char* name);
    // Makes name in the data track a symbolic link to serverPath.
    void linkFile(const char* serverPath, const char* name);

    // Ends an audio track and starts track <tracks + 1> of type: "image" and
    // "iso" give an image, "wav", "mp3", "ogg", "flac" an audio track (converted
    // unless noConversion), anything else a data directory.
    void newTrack(const char* type, bool noConversion);
    // Appends length bytes of in to the current track (through its
    // converter); the bytes are always consumed. Throws "cannot store track".
    // A piece refused while it is stored removes the whole track with its
    // counts (a track with a piece missing would be burned as it is); a
    // following "continue" then finds no track. A converter whose failure
    // ends the track drops it and throws its reason.
    void putTrackData(FILE* in, int64_t length);
    // A track from a file of the server: linked when it can be used as it
    // is, converted otherwise. Throws "Cannot open track <path> on the server".
    void linkTrack(const char* type, const char* serverPath);
    // Drains the converter of the current audio track and writes its header.
    // A converter whose failure ends the track (FLAC): the track is dropped
    // and "track <n>: <the decoder's reason>" thrown.
    void closeAudioTrack();

    // CD-TEXT of track number (0: the album), UTF-8: what the client set,
    // else what the tags say (for the album: the first track's album, and
    // its album artist or the performer every track shares). Throws "no
    // such track" for a number that is not a track. Empty texts: none.
    void setTrackText(int32_t number, const char* title, const char* performer);
    void trackText(int32_t number, String& title, String& performer) const;
    // The silence before track number in sectors; -1: the burn's choice.
    void setTrackGap(int32_t number, int32_t sectors);
    int32_t trackGap(int32_t number) const;
    // The tags read from the file of track number (nullptr when none).
    const AudioTags* trackTags(int32_t number) const;

    // Walks the tracks in number order; the File stays valid until the next
    // call. nullptr when there are no more. The folder is listed once and
    // the list kept until a method that may change the session runs.
    const File* firstTrack();
    const File* nextTrack();
    // Whether the track the walk is at is a directory (a data track), as the
    // listing told; a stat only where it could not tell (a link, a file
    // system without entry types).
    bool currentTrackIsDirectory() const;

    // Size check, then Store::write of the bytes to stream's descriptor;
    // the kilobytes counted are added to counted too. Throws "session to
    // big", "Session::copy: fd == -1".
    void copy(const char* bytes, int32_t count, FILE* stream, int32_t& counted);
    // Copies remaining bytes of in to out in pieces, counted as by copy;
    // remaining tells the caller how many bytes were not consumed when this
    // throws ("session to big" before anything is read, "unexpected end of
    // inStream", "Session::copy2: fd == -1").
    void copy2(FILE* in, FILE* out, int64_t& remaining, int32_t& counted);
    // The same into a descriptor.
    void copy(const char* bytes, int32_t count, int fd, int32_t& counted);
    void copy2(FILE* in, int fd, int64_t& remaining, int32_t& counted);

    // With deferCounts on, the counts of a completed upload wait for the
    // journal's next record, which carries them, so that a pipelined tree
    // costs one journal write per file; settle() writes them at once. The
    // owner settles before it acknowledges an upload.
    void deferCounts(bool on) { countsDeferrable = on; }
    void settle();
    // Writes the three counts to the info file and empties the journal;
    // false when that failed.
    bool writeInfo();
    // Counts of the session in directory: its info file's, then its
    // journal's; missing keys give 0. False when the info file cannot be
    // opened.
    // canonical, when given: whether the file is exactly what closing the
    // session would write for these counts.
    static bool readInfo(const char* directory, int32_t& files, int32_t& tracks, int32_t& sizeInKBytes,
                         bool* canonical = nullptr);
    // A closed session after a crash: undoes the pending change its journal
    // (or info file) names, writes the counts to the info file, removes the
    // journal, and deletes interrupted rewrites of the info file. True when
    // a change was undone.
    static bool recover(const char* directory);

    const String& getId() const { return id; }
    const File& getDirectory() const { return directory; }
    int32_t getOwnerNumber() const { return ownerNumber; }
    int32_t getFiles() const { return files; }
    int32_t getTracks() const { return tracks; }
    int32_t getSizeInKBytes() const { return sizeInKBytes; }
    const File* getCurrentTrack() const { return currentTrack; }
    int32_t getCurrentTrackNumber() const { return currentTrackNumber; }
    bool hasOpenFile() const { return openFd >= 0; }
    bool hasConverter() const { return audioToWAV != nullptr; }

private:
    // Throws "file name contains /../" for a ".." component and "file name
    // contains link" when the current data track or a partial path of name
    // below it is a symbolic link.
    // False when the walk found that name itself does not exist (a missing
    // directory on its way, or the last component missing); true otherwise.
    bool checkLinks(const char* name);
    // Starts a data track when the current track is not a directory.
    void requireDataTrack();
    String* pathInTrack(const char* name) const;
    void setCurrentTrack(const char* path);
    void closeOpenFile(int32_t mode, time_t time);
    // The open upload was refused with why: see putFileStart.
    void dropUpload(const char* why);
    // The current track goes with its converter, its files, its counts and
    // its texts: a piece of it was refused (see putTrackData) or its
    // decoder failed (dropFailedTrack, which leaves the track number at
    // the last track kept).
    void dropTrack();
    // Gives kilobytes counted for what is deleted back to the session and
    // the store.
    void giveBack(int32_t kBytes);
    void checkRoom(int64_t bytes) const;
    void storeTrackData(FILE* in, int64_t length);
    void dropFailedTrack();
    // Records in the journal that path (a file of this session) is being
    // changed from lengthBefore bytes (-1: made or removed); commit() ends
    // the record. When the change makes the current track, the track is
    // recorded instead, and the count of tracks before it.
    void beginChange(const char* path, int64_t lengthBefore);
    // Records the counts when they changed since they were last recorded,
    // or a change was recorded.
    void commit();
    // Deletes path (a file, link or tree), giving its kilobytes back to the
    // session and the store; false when nothing was there (and no change
    // was recorded).
    bool deleteCounted(const char* path);
    // A change that may make the current track (mkdir, remove, linkFile in
    // a new data track) is recorded before the track is made.
    void beginTrackChange();
    // Appends the counts (with trackCount tracks) and the pending line, if
    // any, to the journal; false when that failed.
    bool record(const char* pending, int32_t trackCount);

    // A change of a track file (none: nothing), recorded for its lifetime.
    class Change {
    public:
        Change(Session& session, const File* track);
        ~Change();
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;

    private:
        Session& session;
        bool active;
    };

    Store& store;
    int32_t ownerNumber;
    String id;
    File directory;
    int openFd;  // the upload under way, -1: none
    String filePath;
    // Kilobytes counted for the open upload; the first directory its start
    // made (empty: none); the message of a refused upload, until its end.
    int32_t fileKBytes;
    String madeDirectory;
    String refusal;
    // Kilobytes counted for the current track since newTrack made it; false
    // when the track was made otherwise (found on disk).
    int32_t trackKBytes;
    bool trackMadeHere;
    File* currentTrack;
    int32_t currentTrackNumber;
    // A track named by newTrack and still without data when a walk began:
    // the walk moves the current track, the next change moves it back.
    String namedTrackPath;
    int32_t namedTrackNumber = 0;
    int32_t files;
    int32_t tracks;
    int32_t sizeInKBytes;
    AudioToWAV* audioToWAV;
    // What is known of each track beyond its file, by number (0: the album).
    struct TrackNotes {
        AudioTags tags;       // read from the uploaded file
        bool textSet = false;  // the client's texts replace the tags'
        String title;
        String performer;
        int32_t pregap = -1;
    };
    std::vector<TrackNotes> notes;
    TrackNotes& notesOf(int32_t number);
    void checkTrackNumber(int32_t number) const;
    // The journal, opened at its first record; its length.
    int journal;
    int64_t journalBytes;
    // What the journal (or the info file) holds now.
    int32_t writtenFiles;
    int32_t writtenTracks;
    int32_t writtenKBytes;
    bool changePending;
    bool countsDeferrable = false;
    bool countsDeferred = false;  // a completed upload is not yet recorded
    // The info file holds the counts as they are, with no journal beside
    // it: read so, or written since; a session left unchanged is then not
    // written again when it closes.
    bool infoCurrent = false;
    // Directories of the current data track (its own path included) that
    // this session made or saw as real directories, so that a tree upload
    // checks and makes each of them once. Forgotten with the track and
    // whenever something of the session is deleted.
    std::unordered_set<std::string> knownDirs;
    // The folder's track names by number, as listed (of two entries with a
    // number, the first listed): a burn walks its tracks many times, and a
    // listing costs more than the rest of its reservation. Only this object
    // changes the folder of an open session (the store leaves open sessions
    // alone), so every method that may change it forgets the list.
    struct ListedTrack {
        std::string name;
        int directory;  // 1, 0, or -1: the listing could not tell
    };
    std::map<long, ListedTrack> trackNames;
    int currentTrackListedAs = -1;  // the listed directory value of the current track
    bool tracksListed = false;
    // Every change starts here: the kept track list is stale, and a track
    // named before a walk gets its data (see firstTrack).
    void forgetTracks();
    // False when the folder cannot be listed (nothing is kept then).
    bool listTracks();
    bool knownDir(const std::string& path) const { return knownDirs.count(path) != 0; }
    // Makes the directories from the current track down to the parent of
    // path, which lies in the track (the ones known are skipped).
    void makeTrackDirs(const std::string& path);
    // Opens path for an upload; its missing parents are made only when the
    // open reports them missing. -1 with errno on failure.
    int openInTrack(const std::string& path);
};

}  // namespace pyrelle
