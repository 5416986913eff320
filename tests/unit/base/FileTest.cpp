/*
 * Checks path handling, directory creation, stream reading and whole-file replacement against the
 * real file system. Apart from the path table, which touches no files, the tests run in a fixture
 * that gives each one its own scratch directory and removes it afterwards. Results are judged from
 * outside, through stat, directory listings and the bytes read back, rather than by return values
 * alone. The last tests belong together: one rewrites a file through a temporary, one clears
 * abandoned temporaries, and one runs both at once on two threads.
 */
#include "base/File.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "base/FileUtils.h"

namespace pyrelle {
namespace {

// False for a missing path as well as for a file; stat follows symbolic links, so a link to a
// directory counts as one.
bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        // A fatal failure here makes gtest skip the test body, so no test builds paths on an empty
        // directory name.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { removeTree(dir); }
    std::string dir;
};

TEST(FileTest, PathAndParent) {
    struct {
        const char* given;
        const char* path;
        const char* parent;
    } cases[] = {
        {"/a/b//", "/a/b", "/a"},
        {"/a/b", "/a/b", "/a"},
        {"/", "/", "/"},
        {"///", "/", "/"},
        {"/a", "/a", "/"},
        {"a/b/", "a/b", "a"},
        {"a", "a", "/"},  // no "/" at all: the parent is "/"
        {"", "", "/"},
    };
    for (auto& c : cases) {
        File f(c.given);
        EXPECT_STREQ(f.getPath().cstr(), c.path) << c.given;
        EXPECT_STREQ(f.getParent().cstr(), c.parent) << c.given;
        EXPECT_EQ(&f.getParent(), &f.getParent());  // made once, then kept
        File g{String(c.given)};
        EXPECT_STREQ(g.getPath().cstr(), c.path) << c.given;
    }
}

TEST_F(TempDir, MakeParentDirsStopsBeforeTheLastComponent) {
    std::string path = dir + "/d/s/f";
    makeParentDirs(path.c_str());
    EXPECT_TRUE(isDir(dir + "/d"));
    EXPECT_TRUE(isDir(dir + "/d/s"));
    EXPECT_FALSE(exists(dir + "/d/s/f"));
    struct stat st;
    ASSERT_EQ(stat((dir + "/d/s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Failures are ignored: a file in the way stops nothing from returning.
    writeText(dir + "/plain", "x");
    // The parent here is a regular file, so no directory can be made below it.
    makeParentDirs((dir + "/plain/x/y").c_str());
    EXPECT_FALSE(exists(dir + "/plain/x"));

    // Longer paths than 1023 characters are handled too.
    std::string deep = dir;
    while (deep.size() < 1100) deep += "/0123456789";
    // Each round adds 11 characters, so the path ends between 1100 and 1110 long, past 1023 but
    // with every component short.
    makeParentDirs((deep + "/file").c_str());
    EXPECT_TRUE(isDir(deep));
}

TEST_F(TempDir, MkdirsCreatesTheLastComponentToo) {
    // The trailing slash is dropped by File, so f is the last component and must be created as
    // well.
    File f((dir + "/d/s/f/").c_str());
    EXPECT_TRUE(f.mkdirs());
    EXPECT_TRUE(isDir(dir + "/d/s/f"));
    struct stat st;
    ASSERT_EQ(stat((dir + "/d/s/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(f.mkdirs());  // all there already

    writeText(dir + "/plain", "x");
    EXPECT_FALSE(File((dir + "/plain/sub").c_str()).mkdirs());
    EXPECT_FALSE(File((dir + "/plain").c_str()).mkdirs());  // a file is not a directory
}

TEST_F(TempDir, SkipBytes) {
    std::string data;
    for (int i = 0; i < 40000; i++) data += (char)('a' + i % 26);
    writeText(dir + "/in", data);
    FILE* f = fopen((dir + "/in").c_str(), "r");
    ASSERT_NE(f, nullptr);
    skipBytes(f, 20001);
    // Exactly 20001 bytes are gone, so the next is data[20001]: 20001 % 26 is 7, an 'h'. An error
    // of one byte would show as a neighbouring letter.
    EXPECT_EQ(ftell(f), 20001);
    EXPECT_EQ(fgetc(f), (unsigned char)data[20001]);
    skipBytes(f, 1000000);  // stops at the end
    EXPECT_EQ(fgetc(f), EOF);
    fclose(f);
}

TEST_F(TempDir, ReadBufferedLendsTheStreamsBufferInReadsOfItsSize) {
    const size_t bufferSize = 1 << 20;
    std::string data = "putFile a 3 644 0\n";
    while (data.size() < 2 * bufferSize + 12345) data += (char)('a' + data.size() % 26);
    writeText(dir + "/in", data);
    FILE* f = fopen((dir + "/in").c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    // setvbuf must come before the first read, and the stream keeps using this array until fclose.
    setvbuf(f, buffer.get(), _IOFBF, bufferSize);
    size_t line = data.find('\n') + 1;
    // Reading the 18-byte line with getc fills the whole buffer, so the first lent piece starts in
    // the middle of it.
    for (size_t i = 0; i < line; i++) ASSERT_EQ(getc(f), (unsigned char)data[i]);

    std::string got;
    std::vector<size_t> pieces;
    const char* bytes = nullptr;
    // Up to want, then on from where the last piece ended.
    size_t n = readBuffered(f, 7, &bytes);
    ASSERT_EQ(n, 7u);
    got.append(bytes, n);
    EXPECT_EQ(getc(f), (unsigned char)data[line + 7]);  // counted as read
    got += data[line + 7];
    // With no limit from the caller, the size of a piece depends on the stream's buffer alone; 0
    // marks the end.
    while ((n = readBuffered(f, SIZE_MAX, &bytes)) > 0) {
        pieces.push_back(n);
        got.append(bytes, n);
#ifdef __GLIBC__
        // Lent from the stream's own buffer, not copied.
        EXPECT_TRUE(bytes >= buffer.get() && bytes + n <= buffer.get() + bufferSize);
#endif
    }
    EXPECT_EQ(got, data.substr(line));
    EXPECT_EQ(getc(f), EOF);
    EXPECT_EQ(readBuffered(f, 10, &bytes), 0u);
#ifdef __GLIBC__
    // The rest of the first fill, then whole buffers: one read each.
    ASSERT_EQ(pieces.size(), 3u);
    // 18 bytes of the line, 7 lent and 1 from getc are already used: 1048576 - 18 - 8 = 1048550.
    // The last piece is the remaining 12345.
    EXPECT_EQ(pieces[0], bufferSize - line - 8);
    EXPECT_EQ(pieces[1], bufferSize);
    EXPECT_EQ(pieces[2], data.size() - 2 * bufferSize);
#endif
    fclose(f);
}

TEST_F(TempDir, WriteFileAtomicallyReplacesTheWholeFile) {
    std::string path = dir + "/accounts";
    // Longer than the 9 bytes that replace it, so an overwrite without truncation would leave a
    // visible tail.
    writeText(path, "old content that is longer");
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // The explicit length keeps the zero byte inside the string; the write must go by length and
    // not stop there.
    std::string data = std::string("new\0bytes", 9);
    ASSERT_TRUE(writeFileAtomically(path.c_str(), data.data(), (int64_t)data.size(), 0640, getuid(),
                                    getgid()));
    EXPECT_EQ(readText(path), data);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0640u);  // exact, whatever the file mask
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place

    ASSERT_TRUE(writeFileAtomically(path.c_str(), "", 0, 0600));
    EXPECT_EQ(readText(path), "");

    // Nothing but the file itself is left in the directory.
    int entries = 0;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') entries++;
    closedir(d);
    EXPECT_EQ(entries, 1);

    // Cleared first so that ENOENT can only come from this call, which must still hold it on
    // return.
    errno = 0;
    EXPECT_FALSE(writeFileAtomically((dir + "/missing/file").c_str(), "x", 1, 0600));
    EXPECT_EQ(errno, ENOENT);
}

// What a killed rewrite leaves is removed; other files of the directory,
// and temporaries a rewrite is writing now, are not.
TEST_F(TempDir, RemoveRewriteTemporariesLeavesEverythingButTheLeftovers) {
    std::string path = dir + "/accounts";
    writeText(path, "the file");
    // A leftover is named after the file, then ".tmp" and six letters or digits. Five, seven, a
    // hyphen, another separator or another file's name all keep the entry.
    const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {"accounts.tmpAb12Cd", true},   {"accounts.tmpzzzzzz", true},  {"accounts.tmpAb12C", false},
        {"accounts.tmpAb12Cde", false}, {"accounts.tmpAb-2Cd", false}, {"accountsXtmpAb12Cd", false},
        {"config.tmpAb12Cd", false},    {"accounts.tmp", false},
    };
    for (const auto& c : cases) writeText(dir + "/" + c.name, "x");
    // DirDir is six letters, so the name matches and only the entry's type protects it.
    ASSERT_EQ(0, mkdir((dir + "/accounts.tmpDirDir").c_str(), 0700));  // only files
    EXPECT_EQ(2, removeRewriteTemporaries(path.c_str()));
    for (const auto& c : cases) EXPECT_EQ(!c.removed, exists(dir + "/" + c.name)) << c.name;
    EXPECT_TRUE(isDir(dir + "/accounts.tmpDirDir"));
    EXPECT_EQ("the file", readText(path));

    // A link's rewrites are written beside its target.
    ASSERT_EQ(0, mkdir((dir + "/real").c_str(), 0700));
    writeText(dir + "/real/target", "t");
    writeText(dir + "/real/target.tmpQwErTy", "left");
    ASSERT_EQ(0, symlink((dir + "/real/target").c_str(), (dir + "/link").c_str()));
    writeText(dir + "/link.tmpQwErTy", "left");
    // One leftover beside the link and one beside its target, each under its own base name, make
    // 2.
    EXPECT_EQ(2, removeRewriteTemporaries((dir + "/link").c_str()));
    EXPECT_FALSE(exists(dir + "/real/target.tmpQwErTy"));
    EXPECT_FALSE(exists(dir + "/link.tmpQwErTy"));
    EXPECT_EQ(0, removeRewriteTemporaries((dir + "/none/such").c_str()));
}

TEST_F(TempDir, RemovingTemporariesNeverBreaksARewriteUnderWay) {
    std::string path = dir + "/config";
    std::atomic<bool> stop(false);
    std::atomic<int> failed(0), written(0);
    std::string data(200000, 'c');  // long enough to be caught in the middle
    std::thread writer([&] {
        // Rewrites without pause, so the sweeps below keep meeting temporaries at different
        // stages. The counters are atomic because both threads use them.
        while (!stop) {
            if (writeFileAtomically(path.c_str(), data.data(), (int64_t)data.size(), 0600, -1, -1, false)) {
                written++;
            } else {
                failed++;
            }
        }
    });
    for (int i = 0; i < 2000; i++) removeRewriteTemporaries(path.c_str());
    stop = true;
    // After the join no rewrite is under way, so the counters and the file are final when checked.
    writer.join();
    // A sweep that took a live temporary would make its rename fail and be counted here; the next
    // check shows that rewrites did happen.
    EXPECT_EQ(0, failed);
    EXPECT_GT(written, 0);
    EXPECT_EQ(data, readText(path));
}

}  // namespace
}  // namespace pyrelle
