// Process against real programs: small /bin/sh scripts, cat, printf, sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "TestFiles.h"
#include "base/Exception.h"
#include "base/String.h"
#include "config/Config.h"
#include "log/Log.h"
#include "tools/Process.h"

using namespace pyrelle;

namespace {

// The test's own directory (set by CTest), and logDir of its configuration.
std::string testDir() {
    // Without the variable the current directory serves, so a path built on it, such as testDir()
    // + "/no-such-dir", becomes relative.
    const char* d = getenv("ToolsTestDir");
    return d ? d : ".";
}

// The configuration is asked on each call. The log tests add "/log" to the result and the step
// tests "/childs/" and a pid.
std::string logDir() { return config.getActiveValue("logDir").cstr(); }

// The caller owns the returned Process and deletes it or puts it into a unique_ptr. The script
// goes through "%s" because addArg formats its first parameter; a percent sign in a script
// therefore stays as written.
Process* shell(const char* script) {
    Process* p = new Process("/bin/sh");
    p->addArg("-c");
    p->addArg("%s", script);
    return p;
}

// Collects lines until readLine returns nullptr, the end of the output. Each line may take up to
// ten seconds; a child silent for longer makes readLine throw, which fails the test instead of
// hanging it.
std::vector<std::string> allLines(Process& p) {
    std::vector<std::string> lines;
    while (const char* l = p.readLine(10)) lines.push_back(l);
    return lines;
}

// Takes over the exception, which is thrown by pointer, and copies the text before deleting it. A
// catch block that does not call this has to delete the exception itself.
std::string message(Exception* e) {
    std::string m = e->message.cstr();
    delete e;
    return m;
}

bool pidGone(pid_t pid) {
    // Reaped: no such process (a zombie would still answer kill 0), and not
    // our child any more.
    int status;
    // The order counts: errno of kill is compared before waitpid can overwrite it, and waitpid
    // runs only when kill failed with ESRCH. WNOHANG keeps the check from blocking on a child that
    // is still there.
    return kill(pid, 0) != 0 && errno == ESRCH && waitpid(pid, &status, WNOHANG) < 0 &&
           errno == ECHILD;
}

// Restores the log settings a test changed.
struct LogSettings {
    // Read at construction, so a test must declare this object before it calls setLevel; otherwise
    // the changed level would be the one restored.
    int level = log.getLevel();
    ~LogSettings() {
        log.setLevel(level);
        // Unlike the level, the categories in force before the test are not remembered; they are
        // set to a fixed value.
        log.setTraceCategories("");
    }
};

}  // namespace

// ---- arguments

TEST(ProcessArgs, LimitIs255EntriesAndAllReachTheChild) {
    Process p("/bin/sh");
    p.addArg("-c");
    // $# counts the arguments after $0. The "sh" entry below fills $0, so the 251 entries of the
    // loop are what the script counts.
    p.addArg("echo $# \"$1\" \"$251\"");
    p.addArg("sh");  // $0
    // The program, -c, the script and sh are 4 entries; with these 251 the list holds 4 + 251 =
    // 255, exactly the limit.
    for (int i = 1; i <= 251; i++) p.addArg("a%d", i);
    EXPECT_EQ(255, p.getArgCount());

    struct Extra {
        const char* how;
        void (*add)(Process&);
    };
    // Each way of adding gets its own entry, because the limit has to hold for formatted text, for
    // both kinds of String and for split words. The lambdas capture nothing and so convert to
    // plain function pointers.
    const Extra extras[] = {
        {"format", [](Process& q) { q.addArg("%s", "x"); }},
        {"String", [](Process& q) { q.addArg(scratch.append("x")); }},
        {"heap non-temporary String", [](Process& q) { q.addArg(new String("x")); }},
        {"words", [](Process& q) { q.addArgs("x y"); }},
    };
    for (const Extra& extra : extras) {
        SCOPED_TRACE(extra.how);
        try {
            extra.add(p);
            ADD_FAILURE() << "no exception";
        } catch (Exception* e) {
            EXPECT_EQ("Process::addArg: to many args", message(e));
        }
        // A refused addition must leave the list as it was. Entries are numbered from 0, so 254 is
        // the last valid index and 255 yields nullptr.
        EXPECT_EQ(255, p.getArgCount());
        EXPECT_EQ(nullptr, p.getArg(255));
    }
    // Starting after the refusals shows that the full list is still usable. The first parameter is
    // the working directory, here none; false merges standard error into standard output.
    p.start(nullptr, false);
    EXPECT_STREQ("251 a1 a251", p.readLine(10));
    EXPECT_EQ(0, p.getResult());
}

TEST(ProcessArgs, FormattedArgumentIsCutAt1023Characters) {
    std::string longText(2000, 'z');
    Process p("/bin/sh");
    p.addArg("-c");
    // addArg formats this text, so %% is needed for the shell to see printf %s. printf adds no
    // line feed, which would otherwise raise the count of wc by one.
    p.addArg("printf %%s \"$1\" | wc -c");
    p.addArg("sh");
    p.addArg("%s", longText.c_str());
    p.addArg("%s", "100%d");  // a value is not a format
    // Index 0 is the program, 1 is -c, 2 the script and 3 the sh for $0, so the long text is entry
    // 4. Of its 2000 characters 1023 remain.
    EXPECT_EQ(std::string(1023, 'z'), p.getArg(4));
    EXPECT_STREQ("100%d", p.getArg(5));
    p.start(nullptr, false);
    // wc may put blanks before the number; atoi skips them, where a text comparison would fail.
    const char* count = p.readLine(10);
    ASSERT_NE(nullptr, count);
    EXPECT_EQ(1023, atoi(count));
}

TEST(ProcessArgs, AddArgsSplitsAtBlanksAndTabsVerbatim) {
    Process p("prog");
    // A run of blanks and tabs counts as one separator and makes no empty argument. The text is
    // not a format either: speed=%d arrives unchanged. The two calls below contain no word and add
    // nothing, so the count is the program plus three.
    p.addArgs("  -dao\t-overburn   speed=%d\t\t");
    p.addArgs("");
    p.addArgs(" \t ");
    ASSERT_EQ(4, p.getArgCount());
    EXPECT_STREQ("prog", p.getProgram());
    EXPECT_STREQ("-dao", p.getArg(1));
    EXPECT_STREQ("-overburn", p.getArg(2));
    EXPECT_STREQ("speed=%d", p.getArg(3));
}

TEST(ProcessArgs, StringArgumentIsTakenOver) {
    // The sanitizer build shows a leak or a double free if ownership is wrong.
    Process p("printf");
    p.addArg(scratch.append("%s|")->append(7));
    p.addArg(new String("x y"));
    p.addArg(scratch.append("z"));
    EXPECT_STREQ("%s|7", p.getArg(1));
    p.start(nullptr, false);
    // The format %s|7 is applied to "x y" and again to "z", giving x y|7 and z|7 on one line. No
    // line feed follows, so the line is completed by the end of the output.
    EXPECT_STREQ("x y|7z|7", p.readLine(10)) << "printf reuses its format";
}

// ---- coded results

TEST(ProcessResult, CodedResults) {
    struct Case {
        const char* name;
        const char* program;  // nullptr: /bin/sh -c script
        const char* script;
        const char* workDir;
        int result;
    };
    // The table keeps a pointer into this string, so it must outlive the loop below.
    std::string missingDir = testDir() + "/no-such-dir";
    // An exit status comes back unchanged, from 0 to 255. A signal adds 1000 to its number:
    // SIGKILL is 9 and gives 1009, SIGTERM is 15 and gives 1015. A stopped child gives 257, a
    // program that cannot be executed 128 and a working directory that cannot be entered 129.
    const Case table[] = {
        {"success", nullptr, "exit 0", nullptr, 0},
        {"exit status", nullptr, "exit 3", nullptr, 3},
        {"high exit status", nullptr, "exit 255", nullptr, 255},
        {"SIGKILL", nullptr, "kill -KILL $$", nullptr, 1009},
        {"SIGTERM", nullptr, "kill -TERM $$", nullptr, 1015},
        {"stopped", nullptr, "kill -STOP $$", nullptr, 257},
        {"false", "false", nullptr, nullptr, 1},
        {"true", "true", nullptr, nullptr, 0},
        {"missing program", "pyrelle-no-such-program", nullptr, nullptr, 128},
        {"program path not executable", "/dev/null", nullptr, nullptr, 128},
        {"working directory missing", "true", nullptr, missingDir.c_str(), 129},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        Process* p = c.program ? new Process(c.program) : shell(c.script);
        EXPECT_EQ(-1, p->getResult()) << "before start";
        p->start(c.workDir, false);
        // Kept in a local variable because pidGone needs it after the Process is deleted.
        pid_t pid = p->getPid();
        EXPECT_GT(pid, 0);
        EXPECT_EQ(c.result, p->getResult());
        // The system reports the end of a child only once, so a second call has to answer from the
        // stored value.
        EXPECT_EQ(c.result, p->getResult()) << "stored";
        // The stopped child has not ended by itself, so after the deletion pidGone also covers a
        // child that had to be killed.
        delete p;
        EXPECT_TRUE(pidGone(pid));
    }
}

TEST(ProcessResult, WorkingDirectoryIsEntered) {
    Process p("pwd");
    p.start(testDir().c_str(), false);
    char real[4096];
    // testDir may be relative, as with the fallback ".", while pwd prints an absolute path; the
    // expected text is resolved first.
    ASSERT_NE(nullptr, realpath(testDir().c_str(), real));
    EXPECT_STREQ(real, p.readLine(10));
    EXPECT_EQ(0, p.getResult());
}

TEST(ProcessResult, RunReadsEverythingAndCollects) {
    std::unique_ptr<Process> p(shell("i=0; while [ $i -lt 2000 ]; do echo line $i; i=$((i+1)); done; exit 5"));
    // run starts the child itself, reads its output to the end and returns the result, so no start
    // call comes before it. Afterwards no line is left for readLine.
    EXPECT_EQ(5, p->run()) << "a child with much output finishes";
    EXPECT_EQ(nullptr, p->readLine(0));
}

TEST(ProcessResult, SecondStartIsRefused) {
    Process p("true");
    p.start(nullptr, false);
    try {
        p.start(nullptr, false);
        ADD_FAILURE() << "restarted";
    } catch (Exception* e) {
        delete e;
    }
    // The refused second start must not disturb the first child, whose result is still collected.
    EXPECT_EQ(0, p.getResult());
}

TEST(ProcessResult, EverySetVariableReachesTheChild) {
    // HOME is inherited and replaced; A is set twice, the second value counts.
    std::unique_ptr<Process> p(shell("echo \"$A $B $HOME\"; env | grep -c '^A='"));
    p->setEnv("A", "first");
    p->setEnv("B", "two");
    p->setEnv("HOME", "/elsewhere");
    p->setEnv("A", "one");
    p->start(nullptr, false);
    // The first line shows the values in effect. The "1" is the number of A= entries found by
    // grep: a second setEnv replaces the entry, where two entries would print 2.
    EXPECT_EQ(allLines(*p), (std::vector<std::string>{"one two /elsewhere", "1"}));
    EXPECT_EQ(0, p->getResult());

    Process many("true");
    // This Process is never started; the loop just fills its table to MAX_ENV, so that the next
    // new name is the first one too many.
    for (int i = 0; i < Process::MAX_ENV; i++) many.setEnv(("V" + std::to_string(i)).c_str(), "x");
    many.setEnv("V0", "again");  // a replacement takes no new room
    try {
        many.setEnv("ONE_TOO_MANY", "x");
        ADD_FAILURE() << "taken";
    } catch (Exception* e) {
        EXPECT_EQ(message(e), "Process::setEnv: too many variables");
    }
}

// ---- output lines

TEST(ProcessOutput, MergedAndSeparateStandardError) {
    // The pause makes the child write in two portions, so the merged order is checked across
    // separate writes too.
    const char* script = "echo out1; echo err1 >&2; sleep 0.1; echo out2; echo err2 >&2";
    {
        std::unique_ptr<Process> p(shell(script));
        p->start(nullptr, false);
        EXPECT_EQ(-1, p->getErrFd());
        EXPECT_EQ((std::vector<std::string>{"out1", "err1", "out2", "err2"}), allLines(*p));
        EXPECT_EQ(0, p->getResult());
    }
    {
        std::unique_ptr<Process> p(shell(script));
        p->start(nullptr, true);
        ASSERT_GE(p->getErrFd(), 0);
        // With a separate standard error readLine reads that stream. Standard output waits in its
        // pipe meanwhile; its ten bytes fit there, so the child does not block before the raw read
        // below.
        EXPECT_EQ((std::vector<std::string>{"err1", "err2"}), allLines(*p));
        char buffer[64];
        std::string out;
        int n;
        while ((n = (int)read(p->getOutFd(), buffer, sizeof buffer)) > 0) out.append(buffer, n);
        EXPECT_EQ("out1\nout2\n", out);
        EXPECT_EQ(0, p->getResult());
    }
}

TEST(ProcessOutput, LineEndingsAndBackspacesFromAChild) {
    Process p("printf");
    // Two layers of escapes apply: addArg turns %%%% into %%, and printf turns that into one %.
    // The child writes CR LF after a, which ends one line and not two, and a lone CR after b. The
    // three backspaces after 12% end a line as well, without empty lines between them. The final
    // text has no line feed and still counts as a line.
    p.addArg("a\\r\\nb\\rc\\n12%%%%\\b\\b\\b15%%%%\\nlast");
    p.start(nullptr, false);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "12%", "15%", "last"}), allLines(p));
    EXPECT_EQ(0, p.getResult());
}

TEST(ProcessOutput, TimeoutThenTheSameChildGoesOn) {
    std::unique_ptr<Process> p(shell("echo first; sleep 2; echo second"));
    p->start(nullptr, false);
    EXPECT_STREQ("first", p->readLine(1));
    auto begin = std::chrono::steady_clock::now();
    try {
        p->readLine(1);
        ADD_FAILURE() << "no timeout";
    } catch (Exception* e) {
        EXPECT_EQ("timeout", message(e));
    }
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The limit of one second runs out about a second before "second" is printed. The lower bound
    // allows for clock tolerance; the upper one stays below the two seconds of the sleep, so the
    // wait cannot have ended because of the output.
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 1.9);
    // A limit of 0 waits for the line instead of expiring at once. The earlier timeout has neither
    // ended the child nor lost its later output.
    EXPECT_STREQ("second", p->readLine(0));
    EXPECT_EQ(nullptr, p->readLine(0));
    EXPECT_EQ(0, p->getResult());
}

// A child that falls silent is stopped after the idle limit, whatever the
// caller's own per-line limit; one that ignores SIGTERM gets SIGKILL.
TEST(ProcessOutput, IdleLimitStopsASilentChild) {
    // With a caller limit of 1 and an idle limit of 2, the first readLine times out after one
    // second and the second call reaches the idle limit, so one timeout is counted. A limit of 0
    // gives none. In the trap case the ignored SIGTERM is inherited by sleep, so shell and sleep
    // both survive it.
    struct Case {
        const char* script;
        int callerLimit;  // seconds of each readLine
        int timeouts;     // the caller's own "timeout"s seen before the stop
        int result;
    } cases[] = {
        {"echo first; sleep 30", 0, 0, 1015},
        {"echo first; sleep 30", 1, 1, 1015},
        {"trap '' TERM; echo first; sleep 30; sleep 30", 0, 0, 1009},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Process> p(shell(c.script));
        // Set before start. The name is used as the subject of the message expected below.
        p->setIdleLimit(2, "recorder");
        p->start(nullptr, false);
        EXPECT_STREQ("first", p->readLine(c.callerLimit)) << c.script;
        auto begin = std::chrono::steady_clock::now();
        int timeouts = 0;
        std::string stopped;
        // Each pass has to end in an exception. "timeout" is the caller's own limit and the loop
        // goes on; another message is taken as the stop and ends it. A readLine that returns
        // breaks out, as the loop might otherwise never finish.
        while (stopped.empty()) {
            try {
                p->readLine(c.callerLimit);
                ADD_FAILURE() << "a line from a silent child: " << c.script;
                break;
            } catch (Exception* e) {
                std::string m = message(e);
                if (m == "timeout") {
                    timeouts++;
                } else {
                    stopped = m;
                }
            }
        }
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        EXPECT_EQ("recorder printed nothing for 2 seconds and was stopped", stopped) << c.script;
        EXPECT_EQ(c.timeouts, timeouts) << c.script;
        EXPECT_GE(waited, 1.8) << c.script;
        // The child that ignores SIGTERM is allowed more time, because SIGKILL follows only after
        // SIGTERM has had no effect.
        EXPECT_LT(waited, c.result == 1009 ? 9.0 : 4.0) << c.script;
        EXPECT_EQ(c.result, p->getResult()) << c.script;
    }
    // Output keeps the child alive: four lines a second apart outlast a
    // two-second limit.
    std::unique_ptr<Process> talking(shell("for i in 1 2 3 4; do sleep 1; echo $i; done"));
    talking->setIdleLimit(2, "recorder");
    talking->start(nullptr, false);
    int lines = 0;
    while (talking->readLine(0) != nullptr) lines++;
    // The whole run takes about four seconds, twice the limit, so counting from the start instead
    // of from the last output would lose lines.
    EXPECT_EQ(4, lines);
    EXPECT_EQ(0, talking->getResult());
}

TEST(ProcessOutput, HasLineDrainsBufferedLinesWithoutBlocking) {
    std::unique_ptr<Process> p(shell("printf 'a\\nb\\nc\\n'; sleep 30"));
    p->start(nullptr, false);
    // Nothing has been read yet, so the answer is false whether or not the child has already
    // written.
    EXPECT_FALSE(p->hasLine());
    // All three lines arrive in one write; the first read buffers them.
    std::vector<std::string> got;
    // This call may wait for the child; the later ones run only while hasLine is true and take b
    // and c from the buffer. Waiting for the end of output instead would last as long as the
    // sleep.
    got.push_back(p->readLine(5));
    while (p->hasLine()) got.push_back(p->readLine(1));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), got);
    EXPECT_EQ(1015, p->terminate());
    EXPECT_FALSE(p->hasLine()) << "no reader after the result was collected";
    EXPECT_EQ(nullptr, p->readLine(0));
}

// ---- pipes between processes and to the caller

TEST(ProcessPipes, SetStdinChainsTwoProcesses) {
    Process producer("printf");
    producer.addArg("one\\ntwo\\n");
    producer.start(nullptr, true);
    // The consumer's start closes the descriptor it is given, while the producer keeps its own.
    // Without the copy both would use the same number, and the producer would be left with a
    // closed one.
    int fd = dup(producer.getOutFd());
    ASSERT_GE(fd, 0);
    Process consumer("cat");
    consumer.setStdin(fd);
    consumer.start(nullptr, false);
    EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "start closes the given descriptor in the parent";
    EXPECT_EQ(EBADF, errno);
    // cat ends when no write end of the producer's pipe is open any more. A copy left in the
    // parent or in cat itself would keep it waiting until readLine times out.
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), allLines(consumer));
    EXPECT_EQ(0, consumer.getResult());
    EXPECT_EQ(0, producer.getResult());
}

TEST(ProcessPipes, NonBlockingFilterWithMoreThanAPipeBuffer) {
    // cat writes while we still write; blocking on either side would hang.
    const int total = 1 << 20;
    std::string data(total, 0);
    // The term i / 251 shifts the pattern every 251 bytes, so blocks of a regular size differ and
    // a lost, repeated or swapped one shows. For example, i = 251 gives 1757 + 1 = 1758, stored as
    // the byte 222.
    for (int i = 0; i < total; i++) data[i] = (char)(i * 7 + i / 251);
    Process p("cat");
    p.start(nullptr, true);
    int written = 0;
    std::string out;
    char buffer[4096];
    bool inClosed = false;
    for (;;) {
        // Waits without saying which side is ready, so reading and writing are both tried and
        // either may return -1 with EAGAIN.
        p.waitInOut();
        int n = p.readOut(buffer, sizeof buffer);
        // 0 is the end of the output. cat reaches it only after closeIn has ended its input, so
        // the loop normally leaves here with everything written.
        if (n == 0) break;
        if (n > 0) out.append(buffer, n);
        if (n < 0) {
            ASSERT_EQ(EAGAIN, errno);
        }
        if (!inClosed) {
            // A write may take fewer bytes than offered. written advances by the number returned,
            // and the next pass continues from there with at most 16384 bytes.
            int w = p.writeIn(data.data() + written, std::min(total - written, 16384));
            if (w < 0) {
                ASSERT_EQ(EAGAIN, errno);
            } else {
                written += w;
            }
            if (written == total) {
                p.closeIn();
                // Keeps later passes from writing again, while the loop goes on to read what cat
                // has still to deliver.
                inClosed = true;
                EXPECT_EQ(-1, p.writeIn("x", 1)) << "input closed";
            }
        }
    }
    EXPECT_EQ(total, written);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of bytes.
    EXPECT_TRUE(out == data) << "got " << out.size() << " bytes";
    EXPECT_EQ(0, p.getResult());
}

TEST(ProcessPipes, WritingToAChildThatEndedFailsWithoutKillingUs) {
    Process p("true");
    p.start(nullptr, true);
    // Collecting the result first makes sure that the child and its read end are gone. Before that
    // the byte could simply go into the pipe and the write would succeed.
    EXPECT_EQ(0, p.getResult());
    // The test's SIGPIPE handler (as in the server) turns the signal into EPIPE.
    EXPECT_EQ(-1, p.writeIn("x", 1));
    EXPECT_EQ(EPIPE, errno);
}

// ---- ending children

TEST(ProcessEnd, TerminateSendsSigtermAndCollects) {
    Process p("sleep");
    p.addArg("30");
    p.start(nullptr, false);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(1015, p.terminate());
    // Far below the 30 seconds of the sleep, so the child was ended by the signal and did not run
    // out.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 5.0);
    EXPECT_EQ(1015, p.terminate()) << "already collected";
    EXPECT_EQ(-1, Process("sleep").terminate()) << "never started";
}

TEST(ProcessEnd, DestructionKillsAndReaps) {
    struct Case {
        const char* name;
        const char* script;
    };
    const Case table[] = {
        {"sleeping child", "sleep 30"},
        {"child ignoring SIGTERM", "trap '' TERM; sleep 30"},
        {"stopped child", "kill -STOP $$; sleep 30"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        pid_t pid;
        {
            std::unique_ptr<Process> p(shell(c.script));
            p->start(nullptr, false);
            pid = p->getPid();
            // Gives the shell time to set its trap or to stop itself. If the Process were
            // destroyed earlier, an ordinary child would be tested instead.
            usleep(100 * 1000);
            if (strstr(c.script, "STOP")) {
                // getResult returns once the stop is seen, so the destructor meets a child that is
                // really stopped. SIGTERM stays pending for such a child until it is continued;
                // SIGKILL ends it anyway.
                EXPECT_EQ(257, p->getResult());
            }
        }
        EXPECT_TRUE(pidGone(pid));
    }
}

// ---- descriptors

namespace {

// The set makes the order of the listing irrelevant. A name that does not begin with a number
// would count as 0.
std::set<int> listedFds(const std::vector<std::string>& lines) {
    std::set<int> fds;
    for (const std::string& l : lines) fds.insert(atoi(l.c_str()));
    return fds;
}

}  // namespace

TEST(ProcessDescriptors, ChildHoldsOnlyItsStandardDescriptors) {
    // High numbers, so they cannot be confused with what the shell opens.
    int raw[2];
    ASSERT_EQ(0, pipe2(raw, O_CLOEXEC));
    int withCloexec = fcntl(raw[0], F_DUPFD_CLOEXEC, 200);  // how the server opens everything
    // F_DUPFD does not copy the close-on-exec flag of raw[1], so exec would hand this descriptor
    // on; it has to be closed on the child's side before that.
    int withoutCloexec = fcntl(raw[1], F_DUPFD, 210);       // one that slipped through
    close(raw[0]);
    close(raw[1]);
    ASSERT_GE(withCloexec, 200);
    ASSERT_GE(withoutCloexec, 210);
    // The glob is expanded by the shell itself, so only its own descriptors
    // show (and the one it reads the directory with).
    std::unique_ptr<Process> p(shell("for f in /proc/$$/fd/*; do echo ${f##*/}; done"));
    p->start(nullptr, false);
    std::set<int> fds = listedFds(allLines(*p));
    EXPECT_EQ(0, p->getResult());
    EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));
    for (int fd : fds) EXPECT_LT(fd, 100) << "inherited descriptor " << fd;
    // The three standard descriptors and at most two of the shell's own.
    EXPECT_LE(fds.size(), 5u);
    close(withCloexec);
    close(withoutCloexec);
}

TEST(ProcessDescriptors, ParentKeepsNoChildEnds) {
    // Once the child is gone the caller must see end of output, which needs
    // the parent to have closed its copy of the write end.
    std::unique_ptr<Process> p(shell("exec 2>&-; echo x"));
    p->start(nullptr, true);
    EXPECT_STREQ(nullptr, p->readLine(5)) << "standard error ends when the child closes it";
    char c;
    std::string out;
    while (read(p->getOutFd(), &c, 1) == 1) out += c;
    EXPECT_EQ("x\n", out);
}

TEST(ProcessDescriptors, RunQuietUsesDevNullAndReturnsTheResult) {
    struct Case {
        const char* name;
        const char* program;
        const char* script;
        int result;
    };
    // The first script leaves with 1 as soon as one of its three descriptors is not /dev/null, so
    // the result 7 proves all three. The two echo commands check that output does not get in the
    // way.
    const Case table[] = {
        {"0,1,2 on /dev/null",
         nullptr,
         "for n in 0 1 2; do [ \"$(readlink /proc/$$/fd/$n)\" = /dev/null ] || exit 1; done; "
         "echo noise; echo noise >&2; exit 7",
         7},
        {"missing helper", "pyrelle-no-such-helper", nullptr, 128},
        {"failing helper", nullptr, "exit 2", 2},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Process> p(c.program ? new Process(c.program) : shell(c.script));
        EXPECT_EQ(c.result, p->runQuiet());
        EXPECT_EQ(-1, p->getOutFd());
        EXPECT_EQ(nullptr, p->readLine(0));
    }
}

// ---- copies of the output

TEST(ProcessCopy, OutputFileNamesPerRun) {
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so 124 and 2 stand for March 2024.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    // Lets mktime find out whether summer time applies, so the fields come back unchanged as local
    // time in the expected names.
    t.tm_isdst = -1;
    time_t start = mktime(&t);
    struct Case {
        const char* account;
        int counter;
        const char* name;
    };
    // The counter has at least three digits: 1 becomes 001, and 1234 keeps its four. A slash in
    // the account becomes an underscore, so ../etc turns into .._etc, and the account .. turns
    // into __. Each account thus stays one directory name below /logs.
    const Case table[] = {
        {"unknown", 1, "/logs/unknown/20240305070809.001"},
        {"alice", 42, "/logs/alice/20240305070809.042"},
        {"bob", 1234, "/logs/bob/20240305070809.1234"},
        {"../etc", 2, "/logs/.._etc/20240305070809.002"},
        {"..", 3, "/logs/__/20240305070809.003"},
        {"a/b", 4, "/logs/a_b/20240305070809.004"},
    };
    for (const Case& c : table) {
        String* name = Process::outputFileName("/logs", c.account, start, c.counter);
        EXPECT_STREQ(c.name, name->cstr());
        // Not a temporary String, so the caller owns it and deletes it.
        EXPECT_FALSE(name->tmp);
        delete name;
    }
}

TEST(ProcessCopy, AboveLevel9LinesGoToThePerRunFile) {
    LogSettings restore;
    log.setLevel(10);
    std::string dir = testDir() + "/runs";
    String* name = Process::outputFileName(dir.c_str(), "carol", time(nullptr), 1);
    std::string path = name->cstr();
    delete name;
    {
        // The first run writes the longer text, so remains of it would show after the second run
        // if the file were not emptied.
        Process earlier("printf");
        earlier.addArg("an earlier run with a longer text\\n");
        earlier.logOutputTo(path.c_str());
        EXPECT_EQ(0, earlier.run());
    }
    Process p("printf");
    p.addArg("a\\r\\nb\\bc\\nlast");
    p.logOutputTo(path.c_str());
    EXPECT_EQ(0, p.run());
    // The copy holds the lines as readLine splits them: CR LF and the backspace have become line
    // feeds, and "last" has gained one.
    EXPECT_EQ("a\nb\nc\nlast\n", readText(path)) << "the older file is replaced";
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/carol").c_str(), &st));
    // The mask removes the file type; the account's directory is open to its owner alone.
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST(ProcessCopy, OtherwiseLinesGoToTheLogWithThePid) {
    LogSettings restore;
    log.setLevel(5);
    // The pid of the test makes the marker differ from those that earlier runs left in the same
    // log.
    std::string marker = "copy-to-log-" + std::to_string(getpid());
    Process p("printf");
    p.addArg("%s\\n", marker.c_str());
    p.logOutputTo((testDir() + "/not-used").c_str());
    EXPECT_EQ(0, p.run());
    char expected[64];
    // The pid is filled up to five digits, so 42 gives "S00042 "; a longer pid keeps its digits.
    snprintf(expected, sizeof expected, "S%05d ", p.getPid());
    std::string logText = readText(logDir() + "/log");
    EXPECT_NE(std::string::npos, logText.find(std::string(expected) + marker)) << logText;
    EXPECT_NE(0, access((testDir() + "/not-used").c_str(), F_OK));
}

TEST(ProcessCopy, CommandLineIsLoggedAtLevel4) {
    LogSettings restore;
    log.setLevel(4);
    Process p("pyrelle-logged-program");
    p.addArg("first");
    p.addArg("second arg");
    // Works without a start. The program has its own line and the arguments count from 1; the
    // angle brackets show that "second arg" is one argument.
    p.logCommandLine();
    std::string logText = readText(logDir() + "/log");
    EXPECT_NE(std::string::npos, logText.find("L4 Process: <pyrelle-logged-program>\n"));
    EXPECT_NE(std::string::npos, logText.find("L4        1: <first>\n"));
    EXPECT_NE(std::string::npos, logText.find("L4        2: <second arg>\n"));
}

// ---- the child's step file

TEST(ProcessSteps, StepFileWhenTraced) {
    LogSettings restore;
    log.setTraceCategories("Process::start");
    struct Case {
        const char* name;
        const char* program;
        const char* workDir;
        const char* steps;
        int result;
    };
    std::string missingDir = testDir() + "/no-such-dir";
    // Step 4 is the last one before exec: 5 appears only when exec has returned, which means it
    // failed. A failed chdir ends the child after step 3.
    const Case table[] = {
        {"program runs", "true", nullptr, "1\n2\n3\n4\n", 0},
        {"exec fails", "pyrelle-no-such-program", nullptr, "1\n2\n3\n4\n5\n", 128},
        {"chdir fails", "true", missingDir.c_str(), "1\n2\n3\n", 129},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        Process p(c.program);
        p.start(c.workDir, false);
        // Collected before the file is read, so the child has finished writing its steps.
        EXPECT_EQ(c.result, p.getResult());
        std::string path = logDir() + "/childs/" + std::to_string(p.getPid());
        EXPECT_EQ(c.steps, readText(path));
    }
    log.setTraceCategories("");
    Process p("true");
    p.start(nullptr, false);
    EXPECT_EQ(0, p.getResult());
    EXPECT_NE(0, access((logDir() + "/childs/" + std::to_string(p.getPid())).c_str(), F_OK))
        << "no step file without the trace";
}

// ---- failures of start

TEST(ProcessStart, PipeFailuresThrowAndLeakNothing) {
    struct Case {
        const char* name;
        int freeSlots;  // descriptors that may still be opened
        bool presetStdin;
        bool separate;
        const char* message;
    };
    // A pipe takes two descriptors. With 0 free the first pipe fails; with 2 the input pipe fits
    // and the output pipe fails; with 4 both fit and the error pipe fails. A preset input needs no
    // input pipe, so there the output pipe is the first to fail. The messages call the child's
    // input outPipe and its output inPipe.
    const Case table[] = {
        {"no room for the input pipe", 0, false, false, "outPipe failed"},
        {"no room for the output pipe", 2, false, false, "inPipe failed"},
        {"preset input, no room for the output pipe", 0, true, false, "inPipe failed"},
        {"no room for the error pipe", 4, false, true, "errPipe failed"},
    };
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // Opened before the table is filled, so it is not in held and has to be accounted for
        // separately.
        int preset = c.presetStdin ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
        // Occupy every free descriptor below a low limit, then free the slots.
        struct rlimit low = saved;
        // Only the soft limit is lowered; the hard one stays, so the old value can be set again.
        // With 64 the table is full after a few opens.
        low.rlim_cur = 64;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
        std::vector<int> held;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        for (int i = 0; i < c.freeSlots; i++) {
            close(held.back());
            held.pop_back();
        }
        std::string got;
        {
            Process p("true");
            if (preset >= 0) p.setStdin(preset);
            try {
                p.start(nullptr, c.separate);
                ADD_FAILURE() << "started";
            } catch (Exception* e) {
                got = message(e);
            }
            // A failed start leaves the object as if it had never been started. The inner block
            // then destroys it, so a descriptor the object still held would be released before the
            // count.
            EXPECT_EQ(-1, p.getPid());
            EXPECT_EQ(-1, p.getResult());
        }
        // Everything the failed start opened was closed again.
        int reopened = 0;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            held.push_back(fd);
            reopened++;
        }
        // The descriptors and the limit are restored before the comparisons, so reporting a
        // failure does not run short of descriptors.
        for (int fd : held) close(fd);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
        EXPECT_EQ(c.message, got);
        // The slots freed before must be free again. The preset input adds one because it was
        // taken over and closed as well: the third case expects 0 + 1 = 1, the last one 4.
        EXPECT_EQ(c.freeSlots + (c.presetStdin ? 1 : 0), reopened);
    }
}
