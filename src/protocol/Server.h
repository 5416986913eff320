#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "base/String.h"
#include "protocol/BurnOptions.h"
#include "recording/DiscInfo.h"

namespace pyrelle {

class ImageSizeProbe;
class ManifestWalk;
class MkisofsOutput;
class PyrecheckOutput;
class Process;
class Receipt;
class Session;
struct DriveHolder;
struct ImageRequest;

// One native client connection: its identity, its options, what it knows of
// the disc, and the command loop. Only ServerPro objects are made; they live
// on the connection thread for as long as the client stays. Everything sent
// to a native client goes through the reply operations of this class.
class Server {
public:
    static const int LINE_SIZE = 1024;
    static const int MAX_WORDS = 5;  // the command and up to four arguments
    static const int REPLY_SIZE = 8192;
    static const size_t HELD_LIMIT = 65536;
    // The input stream's buffer, and so the size of its reads: a pipelined
    // tree upload reads many small files per read, and a large body goes
    // to its file from here in pieces of this size, not copied again: each
    // read of the socket costs a system call and an acknowledgement, which
    // at 64 KiB a read took a third of the receiving thread's time.
    static const size_t INPUT_BUFFER = 1 << 20;
    // Milliseconds a wrong login waits before its reply (tests set 0).
    static int32_t wrongPasswordPause;
    // Seconds without a command after which a connection is closed (the
    // install setting; 0: never), and milliseconds after the greeting within
    // which a first command makes a connection a user rather than a silent
    // one (the greeting delay). Tests shorten both.
    static int32_t idleSeconds;
    static int32_t silentAfterMs;

    // Takes over fd (may be -1): destruction closes it, exactly once.
    explicit Server(int fd);

    // ---- virtual operations, in their fixed order
    virtual ~Server();
    // New String: the preparer text written onto a data disc (caller deletes).
    virtual String* preparerText(const char* text);
    // Throws Exception* when the server cannot write the medium.
    virtual void checkMediumSupport(const char* medium);
    virtual bool isMediumOK();
    virtual void putFileContinue(FILE* stream, int32_t length);
    virtual void putFileEnd(int32_t mode, time_t time);
    virtual void putFileStart(const char* name, const char* localPath);
    virtual void readTOC();
    virtual void run_cdrecordBlank(const char* mode);
    virtual void writeDVD();
    // The feature hints of the greeting.
    virtual void sendFeatures();

    // ---- command loop
    // The greeting, then commands until quit is set.
    void run();
    // Reads (or takes the pending line) and executes one command line.
    void readCommand();
    // Parses the line buffer and runs the command; throws Exception* on
    // failure.
    void execute();

    // ---- replies; all silent while offline
    void ok(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void err(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void err(String* tmp);  // deletes tmp
    void toClient(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void toClient(const char* tag, String* tmp);  // deletes tmp
    // Takes back the open command of a command that gets no reply at all.
    void noReply();
    // Lines written while a command runs are held and leave together in one
    // write: at its final reply, at its end, and before anything that waits
    // (the client's input, a drive, a disc, an external program); from then
    // on the command's lines leave one by one as they come. While the
    // client's next command is already here (it sends without waiting), the
    // replies stay held across commands, up to HELD_LIMIT.
    void holdReplies() { holding = true; }
    void flushReplies();
    // Bytes of the client are in the input stream's buffer or readable on
    // the socket: the next read does not wait.
    bool inputBuffered() const;
    bool inputWaiting() const;

    // ---- helpers for the commands
    // Decodes one argument word in place by the connection's protocol.
    void decodeArgument(char* word);
    // A name made safe for one word of a reply line.
    static std::string encodeName(const char* text);
    // Throws "file name contains /../" when a component of name is "..".
    static void checkPath(const char* name);
    void requireLogin();    // "Not logged in."
    void requireSession();  // "no open session"
    // Saves the line buffer in the log directory: the first
    // MAX_SAVED_LINES unknown lines of a connection, at most MAX_SAVED_FILES
    // files in all (the oldest go first, down to nine tenths of it).
    void saveLineStr();
    static const int MAX_SAVED_LINES = 10;
    static const int MAX_SAVED_FILES = 1000;
    // Reads one line into the line buffer, at most LINE_SIZE - 1 bytes of
    // it. A longer line is read to its line feed and marked lineTooLong; an
    // upload command on it has its announced bytes read as well. False when
    // nothing could be read.
    bool readLine();
    void resetOptions() { options.reset(); }
    // Called by the waits for a writer or a disc when the client sent
    // something; 0 goes on waiting, non-zero ends the wait.
    int filterCancel(int inputReady);
    // ---- the burn commands, their disc checks and recorder runs
    // (BurnCommands.cpp, DiscChecks.cpp, DiscWait.cpp, Recorders.cpp)
    void cmdBurnSession(int argc, char** argv);
    void cmdBurnCopy(int argc, char** argv);
    // burnCopy's copies; the reader and the writer are held to the end.
    void copyDiscs();
    void cmdBlank(int argc, char** argv);
    // Writes the open session, as many copies as asked; the writer is held
    // from the reservation to the end on every path.
    void sessionBurn();
    // After the writer's reservation: asks for a disc and waits for one that
    // isMediumOK takes. Throws "reservation cancelled" or "reservation timeout".
    void waitForDisc();
    // 0 when a disc is in the writer and ready, 1 otherwise; openTray opens
    // a closed empty tray for the user.
    int noDisc(bool openTray);
    void readISOHeader();
    void readATIP();
    void msinfo();
    // Close the writer's tray so that the disc is read again; open the
    // writer's or the reader's tray. Their results are not looked at.
    void loadWriter();
    void ejectWriter();
    void ejectReader();
    // A numeric reply line "<code> <text>", logged when level is below 10;
    // deletes tmp.
    void toClientCode(int code, String* tmp, int level);
    // The plain medium check: with rejectWithoutUserID only a blank disc.
    bool plainMediumCheck();
    void run_mkisofs();
    // Whether the image of a data CD goes to the writer's image file rather
    // than straight into the recorder: when imageOnTheFly is off, and for a
    // burn of copies, which all get the one image made for the first.
    bool imageToFile() const;
    // A data CD's image for this disc: made, or the one the copy before
    // made when this disc takes it at the same place.
    void imageForCopy(int copy);
    // Appends the image arguments to a mkisofs (or growisofs) process,
    // logs and starts it. straightToDisc: growisofs writes the image onto
    // the disc itself, so no image file is named.
    void startMkisofs(Process& mkisofs, bool straightToDisc = false);
    // The image's arguments from the options, the disc and the configuration.
    ImageRequest imageRequest(bool straightToDisc);
    // The size walk of a burn on the fly, started when the writer is
    // reserved and its text sent (see ImageSizeProbe), ended with the burn.
    void startSizeProbe();
    void endSizeProbe();
    bool sizeProbeWanted = false;
    // Whether the burn's trees hold a file too large for mkisofs (-1: not
    // walked yet). The session cannot change during a burn, so one walk
    // answers every run of it; forgotten when the burn ends.
    int largeFilesSeen = -1;
    // The image builder of a write on the fly, started while the size walk
    // ends (see run_mkisofs); the write takes it, the burn's end drops it.
    std::unique_ptr<Process> earlyImage;
    void startEarlyImage();
    void mkisofsLine(const char* line, MkisofsOutput& output);
    void run_cdrecord();
    void run_cdrecord2();
    void run_cdrecordCopy();
    void run_cdrdaoCopy();
    // Compares the disc just written with its source, or first with
    // against, the receipt of the burn, when it has the image's sum.
    void verify(const Receipt* against = nullptr);
    // One run of the verify tool on the writer's disc, its lines passed on
    // into output: against source, or byReceipt against the receipt's image
    // length and SHA-256. Its result.
    int runVerifier(const String& source, const Receipt* byReceipt, PyrecheckOutput& output);
    // The per-run output file of the next external program (new String).
    String* runLogName();
    // The kind letter and result of a finished burn or copy, to the usage
    // records and the status history.
    void recordSession(const char* kind, const char* result);
    // The receipt of a data disc or an image track: its manifest, once the
    // first copy is written, from the tree the disc was made of.
    void addManifest();
    // Starts summing a data disc's tree while the first copy is written
    // (see ManifestWalk); addManifest takes the result, the burn's end
    // stops a walk nobody took.
    void startManifest();
    std::unique_ptr<ManifestWalk> manifestWalk;
    // getReceipt: the receipt of this connection's last written disc.
    void cmdGetReceipt(int argc, char** argv);

    // ---- command handlers (argc: arguments after the command; argv[0] is
    // the command word as typed, argv[1..argc] the decoded arguments)
    typedef void (Server::*Handler)(int argc, char** argv);
    void cmdOk(int argc, char** argv);
    void cmdQuit(int argc, char** argv);
    void cmdSystem(int argc, char** argv);
    void cmdUser(int argc, char** argv);
    void cmdSetProtocol(int argc, char** argv);
    void cmdLogin(int argc, char** argv);
    void cmdNewAccount(int argc, char** argv);
    void cmdChangePassword(int argc, char** argv);
    void cmdResetOptions(int argc, char** argv);
    void cmdSetFlag(int argc, char** argv);
    void cmdSetWaitForEmptyCD(int argc, char** argv);
    void cmdSetCopies(int argc, char** argv);
    void cmdSetSpeed(int argc, char** argv);
    void cmdSetVerify(int argc, char** argv);
    void cmdSetMedium(int argc, char** argv);
    void cmdSetSpareArea(int argc, char** argv);
    void cmdSetKeyText(int argc, char** argv);
    void cmdSetBootImage(int argc, char** argv);
    void cmdFilterOutsideWait(int argc, char** argv);
    // audio disc commands
    void cmdSetGap(int argc, char** argv);
    void cmdSetTrackGap(int argc, char** argv);
    void cmdSetTrackText(int argc, char** argv);
    // session and file commands
    void cmdNewSession(int argc, char** argv);
    void cmdOpenSession(int argc, char** argv);
    void cmdCloseSession(int argc, char** argv);
    void cmdListSessions(int argc, char** argv);
    void cmdGetSessionInfo(int argc, char** argv);
    void cmdPutFile(int argc, char** argv);
    void cmdPutFileStart(int argc, char** argv);
    void cmdPutFileContinue(int argc, char** argv);
    void cmdPutFileEnd(int argc, char** argv);
    void cmdPutTrack(int argc, char** argv);
    void cmdMkdir(int argc, char** argv);
    void cmdRemove(int argc, char** argv);
    void cmdLinkFile(int argc, char** argv);
    void cmdLinkTrack(int argc, char** argv);
    void cmdList(int argc, char** argv);
    void cmdStat(int argc, char** argv);
    void cmdSaveProject(int argc, char** argv);
    void cmdLoadProject(int argc, char** argv);
    void cmdListProjects(int argc, char** argv);

    // The user text of this connection's sessions and projects: the account
    // name, or for an anonymous connection ":" and (the start of) its user
    // name; no account name holds a ":", so anonymous connections never see
    // an account's data.
    String userText() const;
    // What the writer status table shows of this connection while it holds
    // a drive (the user, the host, the command being run): copies, made on
    // this connection's thread, so other threads never read this object.
    DriveHolder driveHolder() const;
    // Closes the open session and removes the temporary one from the store;
    // run when the connection ends.
    void leaveSessions();
    // For an upload command line refused before its handler runs: reads and
    // discards the bytes its length announces, when that length is readable.
    void discardUploadBytes();

    // ---- fields, as the connection is made
    int32_t connectionNumber;
    int32_t readerIndex;
    int32_t writerIndex;
    time_t startTime;
    time_t sessionTime;
    time_t queueTime;
    time_t writeStartTime;
    time_t burnStartTime = 0;  // the burn or copy command's start (OwnerMail)
    // The multi-session place the image file was made for (copies).
    int32_t imageSessionStart;
    int32_t imageNextWritable;
    int fd;
    FILE* inStream;
    // The stream's buffer: stdio given none takes the descriptor's block
    // size (4 KiB for a socket), which costs a read every few small files
    // of a tree upload. A mapping of its own: only the pages an upload
    // filled are memory, and they go back when the connection ends.
    // Unmapped after the stream is closed.
    struct Unmap {
        void operator()(char* buffer) const;
    };
    std::unique_ptr<char, Unmap> inBuffer;
    char lineStr[LINE_SIZE];
    int32_t runLogCounter;
    int32_t linesSaved;  // unknown lines this connection saved (saveLineStr)
    bool lineTooLong;    // the line in the buffer was longer than the buffer
    int32_t bytesAnnounced;
    int32_t openCommands;
    bool offline;
    bool linePending;
    String peerName;
    String clientSystem;
    String clientSystemDetail;
    String clientUserID;
    String clientUserName;
    String user;
    String loginHash;
    bool reloadBeforeVerify;
    bool showCdrecord;
    bool showMkisofs;
    bool showStart;  // "HINT startsIn" lines while waiting for a drive
    BurnOptions options;
    DiscInfo disc;
    Session* session;
    // The receipt of the burn in progress, then of the connection's last
    // successful one, with the id it was recorded under (empty: none).
    std::unique_ptr<Receipt> receipt;
    std::string receiptId;
    String* temporarySession;  // store id of a session removed when left
    FILE* projectFile;
    bool quit;
    // Sent nothing yet since the greeting; counted as silent (Connections).
    bool spoken;
    bool silent;

protected:
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

private:
    void greeting();
    // Waits for the next command line within the idle limit, keeping the
    // silent count; false (the connection is to end, its line sent) when
    // none came in time or this one is refused a place.
    bool awaitCommand();
    // An upload in pieces of this connection is open.
    bool uploadInProgress() const;
    void writeLine(const char* tag, const char* text);
    void writeAll(const char* bytes, size_t length);
    void finalReply(const char* tag, const char* text);
    // finalReply with the text of format and args, cut at its first line feed.
    void finalReplyV(const char* tag, const char* format, va_list args);
    void closeProjectFile();  // ends the recording of a project, if any
    bool tagShown(const char* tag) const;
    bool isAnonymous() const { return loginHash.equals("unknown"); }

    char words[MAX_WORDS][LINE_SIZE];
    bool holding = false;
    ImageSizeProbe* sizeProbe = nullptr;
    std::string held;  // the held lines of holdReplies
};

// The local time as "YYYYMMDD hh:mm:ss" into buffer (at least 18 bytes).
const char* timeStampText(time_t when, char* buffer, size_t size);

}  // namespace pyrelle
