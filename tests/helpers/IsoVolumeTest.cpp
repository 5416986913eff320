// The ISO 9660 reader and the verifier against images made by the real
// genisoimage: Rock Ridge, Joliet and plain names, deep directories, a
// second session added with -C/-M, and spoiled bytes.
#include "BlockReader.h"
#include "IsoVolume.h"
#include "Verifier.h"
#include "base/Sha256.h"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace pyrelle;

namespace {

// Reads an image file whose last session starts at a given block.
class SessionReader : public DeviceBlockReader {
public:
    SessionReader(const std::string& path, uint32_t start) : DeviceBlockReader(path), start_(start) {}
    // A plain image file has no table of contents to ask, so the test says where the last session
    // starts. The verifier learns the session's place only through this call.
    uint32_t lastSessionStart() override { return start_; }

private:
    uint32_t start_;
};

// Gives each test a fresh temporary directory, dir_, with a source tree in src_ that covers the
// awkward cases: a long mixed-case name, a blank in a directory name and deep nesting. Images and
// extra sources also go below dir_, so that removing it cleans up everything.
class IsoFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pyrelle-iso-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        src_ = dir_ + "/src";
        mkdir(src_.c_str(), 0700);
        put("readme.txt", "hello\n");
        put("Mixed Case Name With A Long Tail.data", std::string(5000, 'x'));
        std::string deep = src_;
        // Ten levels are more than the eight that ISO 9660 allows, which forces the deepest
        // directories to be relocated in a Rock Ridge image. They are made one by one because
        // put() creates only a file's direct parent.
        for (int i = 1; i <= 10; ++i) {
            deep += "/level" + std::to_string(i);
            mkdir(deep.c_str(), 0700);
        }
        put("level1/level2/level3/level4/level5/level6/level7/level8/level9/level10/bottom.txt", "deep\n");
        std::string big;
        // 2048 is not a multiple of 26, so neighbouring blocks start with different letters (the
        // first with 'a', the second with 'u'), and a block read from the wrong neighbour shows up
        // as a difference.
        for (int i = 0; i < 300000; ++i)
            big += char('a' + i % 26);
        put("sub big/file.bin", big);
    }
    void TearDown() override { run({"/bin/rm", "-rf", dir_}); }

    // Writes a file below src_, replacing one that is already there. The result of mkdir is
    // ignored because the parent often exists; any directory above it must have been made before.
    void put(const std::string& rel, const std::string& text)
    {
        std::string path = src_ + "/" + rel;
        std::string parent = path.substr(0, path.rfind('/'));
        mkdir(parent.c_str(), 0700);
        std::ofstream(path, std::ios::binary) << text;
    }

    // Runs a program without a shell, so arguments with blanks arrive whole, but the program needs
    // its full path. Returns its exit status, or -1 if a signal ended it; 126 means that the
    // working directory could not be entered, 127 that the program could not be started.
    static int run(const std::vector<std::string>& args, const std::string& cwd = "")
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            execv(argv[0], argv.data());
            // The child must leave with _exit: a plain exit would run the test program's own exit
            // handlers and flush its copied output buffers a second time.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Packs the working directory, src_ unless another is given, into dir_/name. The tree is named
    // "." so that its content lands in the root of the image. A failed run is recorded, but the
    // path is still returned and the test goes on.
    std::string makeImage(const std::string& name, std::vector<std::string> options, const std::string& cwd = "")
    {
        std::string out = dir_ + "/" + name;
        std::vector<std::string> args = {PYRELLE_GENISOIMAGE, "-quiet", "-o", out, "-p", "Key: k1, Pyrelle Pro 2.6.3"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(".");
        EXPECT_EQ(run(args, cwd.empty() ? src_ : cwd), 0) << name;
        return out;
    }

    // Compares a directory file by file and anything else as a raw image. The tests expect status
    // 0 for a match, 1 for differences and 2 for a disc that cannot be read; the lines the
    // verifier reports are returned in order.
    std::vector<std::string> verify(BlockReader& reader, const std::string& source, int& status)
    {
        std::vector<std::string> lines;
        Verifier v(reader, [&](const std::string& l) { lines.push_back(l); });
        struct stat st;
        stat(source.c_str(), &st);
        status = S_ISDIR(st.st_mode) ? v.compareTree(source) : v.compareImage(source);
        return lines;
    }

    static std::vector<std::string> names(IsoVolume& volume, const IsoEntry& dir)
    {
        std::vector<IsoEntry> entries;
        EXPECT_TRUE(volume.list(dir, entries));
        std::vector<std::string> out;
        for (const IsoEntry& e : entries)
            out.push_back(e.name + (e.isDirectory ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }

    // Inverting the lowest bit changes the byte whatever it held. A failed assertion in here
    // leaves only this helper, not the test that called it.
    static void flipAt(const std::string& path, off_t offset)
    {
        int fd = open(path.c_str(), O_RDWR);
        unsigned char c;
        ASSERT_EQ(pread(fd, &c, 1, offset), 1);
        c ^= 0x01;
        ASSERT_EQ(pwrite(fd, &c, 1, offset), 1);
        close(fd);
    }

    static std::string readAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static std::string sha256(const std::string& data)
    {
        Sha256 sum;
        sum.update(data.data(), data.size());
        return sum.hex();
    }

    static bool hasErrorAbout(const std::vector<std::string>& lines, const std::string& what)
    {
        for (const std::string& l : lines)
            if (l.rfind("error: ", 0) == 0 && l.find(what) != std::string::npos)
                return true;
        return false;
    }

    std::string dir_, src_;
};

} // namespace

TEST_F(IsoFixture, NamesPerExtension)
{
    // The plain name is in upper case and cut to 31 characters: 26 before the dot, the dot itself
    // and 4 after it.
    static const struct {
        const char* option;
        IsoNames kind;
        const char* longName;
    } cases[] = {
        {"-rational-rock", IsoNames::RockRidge, "Mixed Case Name With A Long Tail.data"},
        {"-joliet", IsoNames::Joliet, "Mixed Case Name With A Long Tail.data"},
        {"-full-iso9660-filenames", IsoNames::Plain, "MIXED_CASE_NAME_WITH_A_LON.DATA"},
    };
    for (const auto& c : cases) {
        std::string image = makeImage(std::string("n") + c.option + ".iso", {c.option, "-follow-links"});
        DeviceBlockReader reader(image);
        IsoVolume volume(reader, 0);
        ASSERT_TRUE(volume.ok()) << c.option << ": " << volume.error();
        EXPECT_EQ(volume.names(), c.kind) << c.option;
        EXPECT_EQ(volume.preparer(), "Key: k1, Pyrelle Pro 2.6.3");
        std::vector<std::string> top = names(volume, volume.root());
        // Rock Ridge moves directories below the eighth level into rr_moved.
        top.erase(std::remove(top.begin(), top.end(), "rr_moved/"), top.end());
        // Left are the two files of the root, level1 and the directory with a blank in its name.
        ASSERT_EQ(top.size(), 4u) << c.option;
        EXPECT_NE(std::find(top.begin(), top.end(), c.kind == IsoNames::Plain ? "README.TXT" : "readme.txt"), top.end())
            << c.option;
        bool found = false;
        for (const std::string& n : top)
            found = found || n.rfind(c.longName, 0) == 0;
        EXPECT_TRUE(found) << c.option << " lacks " << c.longName;
    }
}

TEST_F(IsoFixture, RockRidgeTreeMatchesItsSourceIncludingDeepDirectories)
{
    std::string image = makeImage("rr.iso", {"-rational-rock", "-follow-links", "-full-iso9660-filenames"});
    DeviceBlockReader reader(image);
    int status = -1;
    std::vector<std::string> lines = verify(reader, src_, status);
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("verify OK", 0), 0u) << lines.back();
    // The whole source is 6 + 5000 + 5 + 300000 = 305011 bytes, too little for a progress line to
    // be due.
    bool progress = false;
    for (const std::string& l : lines)
        progress = progress || l.find(" MB, ") != std::string::npos;
    EXPECT_FALSE(progress) << "less than a MB compared, yet a progress line";
}

TEST_F(IsoFixture, JolietAndPlainTreesAlsoVerify)
{
    for (const char* option : {"-joliet", "-full-iso9660-filenames"}) {
        // Plain names cannot hold the long mixed-case name, so that file stays out here.
        std::string plainSrc = dir_ + "/plain";
        run({"/bin/mkdir", "-p", plainSrc + "/sub"});
        std::ofstream(plainSrc + "/readme.txt") << "hello\n";
        // 10000 bytes end 1808 bytes into the fifth block, so the comparison has to stop inside a
        // block.
        std::ofstream(plainSrc + "/sub/data.bin") << std::string(10000, 'q');
        std::string image = makeImage(std::string("t") + option + ".iso", {option}, plainSrc);
        DeviceBlockReader reader(image);
        int status = -1;
        std::vector<std::string> lines = verify(reader, plainSrc, status);
        EXPECT_EQ(status, 0) << option << ": " << lines.back();
    }
}

TEST_F(IsoFixture, DifferencesAreReportedPerFile)
{
    std::string image = makeImage("bad.iso", {"-rational-rock"});
    {
        DeviceBlockReader reader(image);
        IsoVolume volume(reader, 0);
        std::vector<IsoEntry> entries;
        ASSERT_TRUE(volume.list(volume.root(), entries));
        for (const IsoEntry& e : entries)
            if (e.name == "readme.txt")
                flipAt(image, off_t(e.extent) * kBlockSize + 3);
    }
    put("added later.txt", "not on the disc\n");
    // The same text is written again, so the file is newer than its copy on the disc but equal in
    // content. The total of two differences below shows that the time alone does not count.
    put("readme.txt", "hello\n");
    DeviceBlockReader reader(image);
    int status = -1;
    std::vector<std::string> lines = verify(reader, src_, status);
    EXPECT_EQ(status, 1);
    // Bytes are counted from zero: byte 3 of "hello" is the second "l", which the flip turned into
    // an "m".
    EXPECT_TRUE(hasErrorAbout(lines, "/readme.txt differs at byte 3"));
    EXPECT_TRUE(hasErrorAbout(lines, "/added later.txt is missing"));
    EXPECT_EQ(lines.back(), "verify failed: 2 differences");
}

TEST_F(IsoFixture, SecondSessionSeesBothSessions)
{
    std::string first = makeImage("s1.iso", {"-rational-rock"});
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    // The second session starts 11400 blocks after the first one's end, leaving room for the
    // lead-out and the next lead-in.
    uint32_t next = uint32_t(st.st_size / kBlockSize) + 11400;
    std::string second = dir_ + "/src2";
    mkdir(second.c_str(), 0700);
    std::ofstream(second + "/new.txt") << "second session\n";
    // -C gives the start of the last session and of the new one, -M the image to merge with. The
    // block numbers in the new part then count from the start of the disc, so it is readable only
    // when it is placed at exactly this block.
    std::string part = makeImage("s2.part", {"-rational-rock", "-C", "0," + std::to_string(next), "-M", first}, second);

    // The disc: session 1 at block 0, session 2 at its start block.
    std::string disc = dir_ + "/disc.img";
    run({"/bin/cp", first, disc});
    ASSERT_EQ(run({"/bin/dd", "if=" + part, "of=" + disc, "bs=2048", "seek=" + std::to_string(next), "conv=notrunc"}), 0);

    SessionReader reader(disc, next);
    IsoVolume volume(reader, next);
    ASSERT_TRUE(volume.ok()) << volume.error();
    std::vector<std::string> top = names(volume, volume.root());
    EXPECT_NE(std::find(top.begin(), top.end(), "new.txt"), top.end());
    EXPECT_NE(std::find(top.begin(), top.end(), "readme.txt"), top.end());

    int status = -1;
    // The disc also holds the first session's files, which this source lacks; files found only on
    // the disc are not counted as differences.
    verify(reader, second, status);
    EXPECT_EQ(status, 0);
    verify(reader, src_, status);  // earlier files stay readable through the new session
    EXPECT_EQ(status, 0);

    std::string preparer, error;
    ASSERT_TRUE(readPreparer(reader, next, preparer, error)) << error;
    EXPECT_EQ(preparer, "Key: k1, Pyrelle Pro 2.6.3");
    // One block beside the session's start has to fail, not find a descriptor nearby.
    EXPECT_FALSE(readPreparer(reader, next + 1, preparer, error));
}

TEST_F(IsoFixture, ImageComparison)
{
    std::string image = makeImage("img.iso", {"-rational-rock"});
    std::string disc = dir_ + "/disc.img";
    // Written as a later session: the image's first block lies at block 500 of the disc.
    ASSERT_EQ(run({"/bin/dd", "if=" + image, "of=" + disc, "bs=2048", "seek=500"}), 0);
    SessionReader reader(disc, 500);
    int status = -1;
    verify(reader, image, status);
    EXPECT_EQ(status, 0);

    // Block 20 of the image lies at 500 + 20 = 520 on the disc, and the error must name both
    // numbers.
    flipAt(disc, off_t(500 + 20) * kBlockSize + 7);
    std::vector<std::string> lines = verify(reader, image, status);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(hasErrorAbout(lines, "block 20 of the image differs from disc block 520"));
    EXPECT_EQ(lines.back(), "verify failed: 1 difference");
}

// The receipt's check reads exactly the image's length from the session's
// start: the drive's padding after it, whatever it holds, is not the image.
TEST_F(IsoFixture, DigestComparisonReadsTheImageLengthFromTheSessionStart)
{
    std::string image = makeImage("img.iso", {"-rational-rock"});
    std::string data = readAll(image);
    std::string digest = sha256(data);
    std::string disc = dir_ + "/disc.img";
    ASSERT_EQ(run({"/bin/dd", "if=" + image, "of=" + disc, "bs=2048", "seek=300"}), 0);
    std::ofstream(disc, std::ios::binary | std::ios::app) << std::string(2048 * 3, '\x5a');
    SessionReader reader(disc, 300);
    struct Case {
        uint64_t bytes;
        std::string sha;
        int status;
    };
    // The last length asks for 40 blocks beyond the image where only the 3 blocks of padding
    // follow. Running out of disc counts as a failed comparison, status 1, just as a wrong digest
    // does.
    const Case cases[] = {
        {data.size(), digest, 0},
        {data.size() + 2048, digest, 1},   // the padding read as the image's
        {data.size() - 2048, digest, 1},   // an image cut short
        {data.size() + 2048 * 40, digest, 1},  // past the end of the disc
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        Verifier v(reader, [&](const std::string& l) { lines.push_back(l); });
        EXPECT_EQ(v.compareDigest(c.bytes, c.sha), c.status) << c.bytes;
        EXPECT_EQ(lines.back().rfind(c.status == 0 ? "verify OK: " : "verify failed: ", 0), 0u) << lines.back();
    }

    // Block 5 of the image is in the 16 blocks before the volume descriptors, which belong to no
    // file. A comparison of the trees would not look there, but the digest covers it.
    flipAt(disc, off_t(300 + 5) * kBlockSize + 100);
    std::vector<std::string> lines;
    Verifier v(reader, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(v.compareDigest(data.size(), digest), 1);
    EXPECT_TRUE(hasErrorAbout(lines, "bytes from block 300 have SHA-256"));
}

// A file of several extents, as xorrisofs writes files over 4 GiB - 1: made
// here from two small files whose second record takes the first one's name
// and whose first record gets the multi-extent flag. The first extent ends
// inside its last block, so reading on from the first block past it would
// meet padding instead of the second extent.
TEST_F(IsoFixture, MultiExtentFileIsReadAcrossItsExtents)
{
    // The two names sort next to each other, so their directory records are adjacent and in order,
    // as the records of one file's extents must be. The first 3000 bytes end 952 bytes into their
    // second block.
    std::string parts = dir_ + "/parts";
    run({"/bin/mkdir", "-p", parts});
    std::ofstream(parts + "/aaaa.bin") << std::string(3000, 'a');
    std::ofstream(parts + "/aaab.bin") << std::string(2000, 'b');
    // With neither Rock Ridge nor Joliet there is one set of names, so patching the plain
    // directory records is enough.
    std::string image = makeImage("multi.iso", {}, parts);
    {
        DeviceBlockReader reader(image);
        IsoVolume volume(reader, 0);
        ASSERT_TRUE(volume.ok()) << volume.error();
        int fd = open(image.c_str(), O_RDWR);
        unsigned char block[kBlockSize];
        off_t at = off_t(volume.root().extent) * kBlockSize;
        ASSERT_EQ(pread(fd, block, kBlockSize, at), ssize_t(kBlockSize));
        int patched = 0;
        // A directory record starts with its own length, which leads to the next one; a length of
        // zero ends the records of this block. The name's length is at offset 32 and the name
        // itself follows at 33.
        for (size_t pos = 0; pos < kBlockSize && block[pos] != 0; pos += block[pos]) {
            std::string name(reinterpret_cast<char*>(block + pos + 33), block[pos + 32]);
            if (name == "AAAA.BIN;1") {
                // Offset 25 holds the file flags; the top bit says that the next record continues
                // this file.
                block[pos + 25] |= 0x80;
                ++patched;
            } else if (name == "AAAB.BIN;1") {
                block[pos + 33 + 3] = 'A';
                ++patched;
            }
        }
        // Both records must have been changed, or the checks below would run on two ordinary
        // files.
        ASSERT_EQ(patched, 2);
        ASSERT_EQ(pwrite(fd, block, kBlockSize, at), ssize_t(kBlockSize));
        close(fd);
    }
    std::string joined = dir_ + "/joined";
    run({"/bin/mkdir", "-p", joined});
    std::ofstream(joined + "/aaaa.bin") << std::string(3000, 'a') + std::string(2000, 'b');

    DeviceBlockReader reader(image);
    IsoVolume volume(reader, 0);
    std::vector<IsoEntry> entries;
    ASSERT_TRUE(volume.list(volume.root(), entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, 5000u);
    ASSERT_EQ(entries[0].extents.size(), 2u);
    EXPECT_EQ(entries[0].extents[1].size, 2000u);
    int status = -1;
    std::vector<std::string> lines = verify(reader, joined, status);
    EXPECT_EQ(status, 0) << lines.back();

    // Byte 5 of the second extent is byte 3000 + 5 = 3005 of the file, so the position reported
    // must count across extents.
    flipAt(image, off_t(entries[0].extents[1].block) * kBlockSize + 5);
    lines = verify(reader, joined, status);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(hasErrorAbout(lines, "/aaaa.bin differs at byte 3005")) << lines.front();
}

TEST_F(IsoFixture, NoFileSystemIsAReasonNotACrash)
{
    std::string junk = dir_ + "/junk.img";
    // 100000 bytes are more than 48 blocks, so block 16, where the first volume descriptor
    // belongs, can be read and holds junk; the failure does not come from a file that is too
    // short.
    std::ofstream(junk) << std::string(100000, '\x55');
    DeviceBlockReader reader(junk);
    IsoVolume volume(reader, 0);
    EXPECT_FALSE(volume.ok());
    int status = -1;
    std::vector<std::string> lines = verify(reader, src_, status);
    // Status 2 keeps a disc that cannot be read apart from one that differs, which gives 1.
    EXPECT_EQ(status, 2);
    EXPECT_NE(lines.back().find("cannot read the file system"), std::string::npos) << lines.back();
}
