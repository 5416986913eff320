// Drive discovery: the scan and inquiry line parsers fed with real captured
// lines, the device file choice, and whole discoveries against fake cdrecord
// and helper programs that print what a given machine would.
#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "ConfigTestSupport.h"
#include "FakeTools.h"
#include "devices/DeviceDiscovery.h"
#include "devices/DeviceTable.h"
#include "devices/DriveCapabilities.h"
#include "tools/Process.h"

namespace pyrelle {
namespace {

const char* const ALL_MEDIA = "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW";
// A writer whose profile list names the double-layer DVDs too.
const char* const DL_MEDIA = "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-R-DL, DVD+R-DL";

// The verbose identification of an ATAPI iHBS112 (a Blu-ray writer) as
// wodim printed it: the BD profiles first, the current medium a BD-R.
const char* const IHBS112_PROFILES =
    "Vendor_info    : 'ATAPI   '\n"
    "Identification : 'iHBS112   2     '\n"
    "Revision       : 'CL04'\n"
    "Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n"
    "Current: 0x0041 (BD-R sequential recording)\n"
    "Profile: 0x0043 (BD-RE) \n"
    "Profile: 0x0042 (BD-R random recording) \n"
    "Profile: 0x0041 (BD-R sequential recording) (current)\n"
    "Profile: 0x0040 (BD-ROM) \n"
    "Profile: 0x002B (DVD+R/DL) \n"
    "Profile: 0x001B (DVD+R) \n"
    "Profile: 0x001A (DVD+RW) \n"
    "Profile: 0x0016 (DVD-R/DL layer jump recording) \n"
    "Profile: 0x0015 (DVD-R/DL sequential recording) \n"
    "Profile: 0x0014 (DVD-RW sequential recording) \n"
    "Profile: 0x0013 (DVD-RW restricted overwrite) \n"
    "Profile: 0x0012 (DVD-RAM) \n"
    "Profile: 0x0011 (DVD-R sequential recording) \n"
    "Profile: 0x0010 (DVD-ROM) \n"
    "Profile: 0x000A (CD-RW) \n"
    "Profile: 0x0009 (CD-R) \n"
    "Profile: 0x0008 (CD-ROM) \n"
    "Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n";
const char* const BD_MEDIA = "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-R-DL, DVD+R-DL, BD-R, BD-RE";

// "wodim -prcap" of an HL-DT-ST DVDRAM GSA-4163B as captured (the lines
// that matter, with neighbours that must not be mistaken for them).
const char* const GSA4163B_PRCAP =
    "wodim: Operation not permitted. Warning: Cannot raise RLIMIT_MEMLOCK limits.\n"
    "Device type    : Removable CD-ROM\n"
    "Version        : 5\n"
    "Response Format: 2\n"
    "Capabilities   : \n"
    "Vendor_info    : 'HL-DT-ST'\n"
    "Identification : 'DVDRAM GSA-4163B'\n"
    "Revision       : 'A101'\n"
    "Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n"
    "\n"
    "Drive capabilities, per MMC-3 page 2A:\n"
    "\n"
    "  Does read CD-R media\n"
    "  Does write CD-R media\n"
    "  Does read CD-RW media\n"
    "  Does write CD-RW media\n"
    "  Does read DVD-ROM media\n"
    "  Does read DVD-R media\n"
    "  Does write DVD-R media\n"
    "  Does read DVD-RAM media\n"
    "  Does write DVD-RAM media\n"
    "  Does support test writing\n"
    "  Does not read CD bar code\n"
    "  Maximum read  speed:  7056 kB/s (CD  40x, DVD  5x)\n"
    "  Current read  speed:  7056 kB/s (CD  40x, DVD  5x)\n"
    "  Maximum write speed:  7056 kB/s (CD  40x, DVD  5x)\n"
    "  Current write speed:  7056 kB/s (CD  40x, DVD  5x)\n"
    "  Write speed # 5:   706 kB/s CLV/PCAV (CD   4x, DVD  0x)\n"
    "\n"
    "Supported CD-RW media types according to MMC-4 feature 0x37:\n"
    "  Does write multi speed       CD-RW media\n"
    "  Does write high  speed       CD-RW media\n";

// The same query of an Optiarc DVD RW AD-7590S, whose copy lost a line feed.
const char* const AD7590S_PRCAP =
    "wodim: Operation not permitted. Warning: Cannot raise RLIMIT_MEMLOCK limits.Device type    : Removable CD-ROM\n"
    "Vendor_info    : 'Optiarc '\n"
    "Identification : 'DVD RW AD-7590S '\n"
    "Revision       : '1.00'\n"
    "Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n"
    "Drive capabilities, per MMC-3 page 2A:\n"
    "  Does write CD-R media\n"
    "  Does write CD-RW media\n"
    "  Does write DVD-R media\n"
    "  Does write DVD-RAM media\n"
    "  Maximum write speed:  8310 kB/s (CD  47x, DVD  6x)\n";

// A drive of the DRU-190S's kind, for the mixed bus.
const char* const DRU190S_PRCAP =
    "Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n"
    "  Does write CD-R media\n  Does write CD-RW media\n  Does write DVD-R media\n  Does not write DVD-RAM media\n"
    "  Maximum write speed:  7056 kB/s (CD  40x, DVD 12x)\n";

// The profile list of a verbose identification ("cdrecord -v"), as a
// DVDRAM GSA-T20L printed it.
const char* const GSAT20L_PROFILES =
    "Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n"
    "Current: 0x0000 (Reserved/Unknown)\n"
    "Profile: 0x0012 (DVD-RAM) \n"
    "Profile: 0x0011 (DVD-R sequential recording) \n"
    "Profile: 0x0015 (DVD-R/DL sequential recording) \n"
    "Profile: 0x0014 (DVD-RW sequential recording) \n"
    "Profile: 0x0013 (DVD-RW restricted overwrite) \n"
    "Profile: 0x001A (DVD+RW) \n"
    "Profile: 0x001B (DVD+R) \n"
    "Profile: 0x002B (DVD+R/DL) \n"
    "Profile: 0x0010 (DVD-ROM) \n"
    "Profile: 0x0009 (CD-R) \n"
    "Profile: 0x000A (CD-RW) \n"
    "Profile: 0x0008 (CD-ROM) \n"
    "Profile: 0x0002 (Removable disk) \n"
    "Drive max speed    : 24\n";

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DriveCapabilitiesTest, RealOutputGivesTheMediaAndSpeeds) {
    const struct {
        std::string text;
        const char* media;  // the media it writes, in speed order
        int cd, dvd;
    } cases[] = {
        // "(CD 40x, DVD 5x)" restates 7056 kB/s: no DVD speed.
        {GSA4163B_PRCAP, "CD-R CD-RW DVD-R DVD-RW", 40, 0},
        {AD7590S_PRCAP, "CD-R CD-RW DVD-R DVD-RW", 47, 0},
        // Page 2A never names DVD+; the profile list does.
        {std::string(GSA4163B_PRCAP) + GSAT20L_PROFILES, "CD-R CD-RW DVD-R DVD-RW DVD+R DVD+RW", 40, 0},
        // With a DVD in the drive the speed table is the medium's: 22160 kB/s is DVD 16x.
        {std::string(GSA4163B_PRCAP) + "  Write speed # 0: 22160 kB/s CLV/PCAV (CD 125x, DVD 16x)\n"
                                       "  Write speed # 1: 11080 kB/s CLV/PCAV (CD  62x, DVD  8x)\n",
         "CD-R CD-RW DVD-R DVD-RW", 40, 16},
        // A DVD-ROM drive lists DVD+R among the profiles it reads.
        {"  Does not write CD-R media\n  Does not write DVD-R media\nProfile: 0x001B (DVD+R)\n", "", 0, 0},
        // An older release: kB/s alone; 8467 kB/s is 48x.
        {"  Does write CD-R media\n  Does write CD-RW media\n  Maximum write speed in kB/s: 8467\n", "CD-R CD-RW", 48, 0},
        // DVD-R without DVD-RW in class or profiles.
        {"Device seems to be: Generic mmc2 DVD-R.\n  Does write DVD-R media\n", "DVD-R", 0, 0},
        {"Does write high  speed       CD-RW media\nDoes write CD-R media  \n", "CD-R", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DriveCapabilities caps;
        std::string text = c.text;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            caps.feed(text.substr(at, nl - at).c_str());
            at = nl == std::string::npos ? text.size() : nl + 1;
        }
        EXPECT_TRUE(caps.known());
        std::string media;
        for (const char* m : {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"})
            if (caps.writes(m)) media += (media.empty() ? "" : " ") + std::string(m);
        EXPECT_EQ(media, c.media);
        EXPECT_EQ(caps.maxCDSpeed, c.cd);
        EXPECT_EQ(caps.maxDVDSpeed, c.dvd);
    }
    DriveCapabilities none;
    for (const char* line : {"Device type    : Removable CD-ROM", "Drive max speed    : 24", "Profile: 0x001A (DVD+RW)"})
        none.feed(line);
    EXPECT_FALSE(none.known());
    EXPECT_EQ(none.defaultSpeed("CD-R"), 8);
    EXPECT_EQ(none.defaultSpeed("CD-RW"), 4);
    EXPECT_EQ(none.defaultSpeed("DVD+R"), 2);
}

// Without page 2A (the capability query failed) the captured inquiries
// still tell the writers: their drive class, their writing modes and their
// profile list.
TEST(DriveCapabilitiesTest, CapturedInquiriesNameTheMediaWithoutPage2A) {
    const struct {
        const char* file;
        bool known;
        const char* media;
    } cases[] = {
        // "Generic mmc2 DVD-R/DVD-RW/DVD-RAM."
        {"cdrecord-inq-01.txt", true, "CD-R CD-RW DVD-R DVD-RW"},
        // "Generic mmc CD-RW." with its modes
        {"cdrecord-write-error-02.txt", true, "CD-R CD-RW"},
        // "Generic mmc2 DVD-ROM.", but it lists TAO, SAO and RAW: a CD writer
        {"cdrecord-blank-01.txt", true, "CD-R CD-RW"},
        // "Generic mmc2 DVD-R/DVD-RW." with DVD+R and DVD+RW among its profiles
        {"wodim-blank-02.txt", true, "CD-R CD-RW DVD-R DVD-RW DVD+R DVD+RW"},
        // a scan names the drive only: the name is guessed from
        {"wodim-scanbus-01.txt", false, ""},
        {"cdrecord-scanbus-04.txt", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::ifstream in(std::string(PYRELLE_TOOL_OUTPUT) + "/" + c.file);
        ASSERT_TRUE(in.good());
        DriveCapabilities caps;
        std::string line;
        std::getline(in, line);  // the description line
        while (std::getline(in, line)) caps.feed(line.c_str());
        EXPECT_FALSE(caps.known());
        EXPECT_EQ(caps.knownFromInquiry(), c.known);
        std::string media;
        for (const char* m : {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"})
            if (caps.writes(m)) media += (media.empty() ? "" : " ") + std::string(m);
        EXPECT_EQ(media, c.media);
        // Discovery asks for the profiles of a DVD writer by writesDVD().
        EXPECT_EQ(caps.writesDVD(), media.find("DVD") != std::string::npos);
        EXPECT_EQ(caps.defaultSpeed("DVD-R"), 2);
    }
}

TEST(ScanLineTest, RealAndSyntheticLines) {
    static const struct {
        const char* line;
        const char* prefix;
        bool mentions;
        bool parsed;
        const char* devArg;
        const char* name;
        const char* modelKey;
    } cases[] = {
        // wodim, tabs between the fields
        {"\t2,0,0\t200) 'SONY    ' 'DVD RW DRU-190S ' '1.62' Removable CD-ROM", "", true, true, "2,0,0",
         "SONY DVD RW DRU-190S", "device.SONYDVDRWDRU-190S"},
        // cdrecord, blanks between the fields
        {"        0,0,0     0) 'HL-DT-ST' 'DVDRAM GSA-U10N ' '1.05' Removable CD-ROM", "", true, true, "0,0,0",
         "HL-DT-ST DVDRAM GSA-U10N", "device.HL-DT-STDVDRAMGSA-U10N"},
        {"        0,0,0     0) 'HL-DT-ST' 'DVDRAM GSA-U10N ' '1.05' Removable CD-ROM", "ATAPI", true, true,
         "ATAPI:0,0,0", "HL-DT-ST DVDRAM GSA-U10N", "device.HL-DT-STDVDRAMGSA-U10N"},
        {"\t1,5,2\t105) 'YAMAHA  ' 'CRW=2100E' '1.0' Removable CD-ROM", "", true, true, "1,5,2", "YAMAHA CRW=2100E",
         "device.YAMAHACRW2100E"},
        {"\t1,2,0\t102) 'PHILIPS ' 'CDD2600' '1.07' Removable WORM", "", true, true, "1,2,0", "PHILIPS CDD2600",
         "device.PHILIPSCDD2600"},
        // a disk, empty slots, bus headers and lines without address or quote
        {"        2,0,0   200) 'ATA     ' 'Hitachi HTS72202' 'DC4O' Disk", "", false, false, "", "", ""},
        {"\t2,1,0\t201) *", "", false, false, "", "", ""},
        {"scsibus2:", "", false, false, "", "", ""},
        {"\t0,0,0\t  0) Removable CD-ROM", "", true, false, "", "", ""},
        {"Device type    : Removable CD-ROM", "", true, false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(mentionsDrive(c.line), c.mentions);
        if (!c.mentions) continue;
        ScanLine s;
        ASSERT_EQ(parseScanLine(c.line, c.prefix, s), c.parsed);
        if (!c.parsed) continue;
        EXPECT_STREQ(s.devArg.cstr(), c.devArg);
        EXPECT_STREQ(s.name.cstr(), c.name);
        EXPECT_STREQ(s.modelKey.cstr(), c.modelKey);
    }
    ScanLine s;
    ASSERT_TRUE(parseScanLine("\t2,7,1\t271) 'A' 'B' 'C' CD-ROM", "", s));
    EXPECT_EQ(s.bus, 2);
    EXPECT_EQ(s.target, 7);
    EXPECT_EQ(s.lun, 1);
}

TEST(InquiryLineTest, BothSpellingsOfTheProductLine) {
    // cdrecord's inquiry as captured; only three lines carry the name.
    static const char* const cdrecord[] = {
        "Cdrecord-ProDVD-ProBD-Clone 2.01.01a33 (i686-pc-linux-gnu) Copyright (C) 1995-2007 J\xc3\xb6rg Schilling",
        "Linux sg driver version: 3.5.34",
        "Using libscg version 'schily-0.9'.",
        "No target specified, trying to find one...",
        "Using dev=0,0,0.",
        "Device type    : Removable CD-ROM",
        "Version        : 5",
        "Response Format: 2",
        "Capabilities   : ",
        "Vendor_info    : 'HL-DT-ST'",
        "Identifikation : 'DVDRAM GSA-U10N '",
        "Revision       : '1.05'",
        "Device seems to be: Generic mmc2 DVD-R/DVD-RW/DVD-RAM.",
    };
    String name;
    int taken = 0;
    for (const char* line : cdrecord) taken += parseInquiryLine(line, name);
    EXPECT_EQ(taken, 3);
    EXPECT_STREQ(name.cstr(), "HL-DT-ST DVDRAM GSA-U10N 1.05");

    // wodim spells the product line in English; the product must not vanish.
    String wodim;
    for (const char* line : {"Vendor_info    : 'SONY    '", "Identification : 'DVD RW DRU-190S '", "Revision       : '1.62'"})
        EXPECT_TRUE(parseInquiryLine(line, wodim));
    EXPECT_STREQ(wodim.cstr(), "SONY DVD RW DRU-190S 1.62");
}

// The guess is only the fallback for a drive whose capability query fails:
// it cannot see that a "DVDRAM GSA-U10N" writes, which its query shows.
TEST(WriterGuessTest, NamesThatSuggestACDWriter) {
    static const struct {
        const char* name;
        bool writer;
    } cases[] = {
        {"SONY     DVD RW DRU-190S ", true},  {"PLEXTOR  CD-R   PX-W1210A", true}, {"LITE-ON  LTR-52327S", true},
        {"HP       CD-Writer+ 9100", true},   {"YAMAHA   CRW2100E", true},         {"RICOH    MP-7200A", true},
        {"TOSHIBA  CD-ROM XM-6702B", false},  {"ATAPI    CDROM 52X RW", false},     {"HL-DT-ST DVDRAM GSA-U10N ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looksLikeCDWriter(c.name), c.writer) << c.name;
}

class DiscoveryTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        cdrecord = FakeTool(dir + "/cdrecord", "cdrecord");
        lift = FakeTool(dir + "/lift", "Pyrelift");
        devRoot = dir + "/root";
        mkdir(devRoot.c_str(), 0755);
        DeviceDiscovery::setDeviceFileRoot(devRoot.c_str());
    }
    void TearDown() override {
        DeviceDiscovery::setDeviceFileRoot("");
        ConfigTest::TearDown();
    }

    Config& loadWith(const std::string& extra) {
        return load("simulation=on\ncdrecordSimulationPath=" + cdrecord.path + "\nrootGatePath=" + lift.path +
                    "\nspoolDir=" + dir + "/spool/\n" + extra);
    }

    std::string detectFailure() {
        return thrownMessage([&] { discovery().detectDevices(); });
    }

    static std::string scanLine(int target, const char* vendor, const char* product) {
        char line[256];
        snprintf(line, sizeof line, "\t0,%d,0\t  %d) '%-8s' '%-16s' '1.00' Removable CD-ROM\n", target, target, vendor,
                 product);
        return line;
    }

    int32_t item(const std::string& key) { return cfg->getActiveInt(key.c_str()); }
    DeviceDiscovery discovery() { return DeviceDiscovery(*cfg, table); }

    DeviceTable table;
    FakeTool cdrecord, lift;
    std::string devRoot;
};

TEST_F(DiscoveryTest, SpeedItemsMediaAndNamesOfAMixedBus) {
    cdrecord.answer("-scanbus", "scsibus0:\n" + scanLine(0, "SONY", "DVD RW DRU-190S") +
                                    scanLine(1, "SONY", "DVD RW DRU-190S") + "\t0,2,0\t  2) *\n" +
                                    scanLine(3, "TOSHIBA", "CD-ROM XM-6702B") + scanLine(4, "PIONEER", "DVD-RW  DVR-111D") +
                                    scanLine(5, "HL-DT-ST", "DVD+-RW GSA-H10N"));
    cdrecord.answer("dev=0,1,0 -inq", "Vendor_info    : 'SONY    '\nIdentification : 'DVD RW DRU-190S '\nRevision       : '1.62'\n");
    // The two DRU-190S say what they write; the others print nothing, so
    // their names are guessed from.
    for (const char* dev : {"dev=0,0,0", "dev=0,1,0"}) {
        cdrecord.answer(std::string(dev) + " -v -prcap", DRU190S_PRCAP);
        cdrecord.answer(std::string(dev) + " -v -checkdrive", GSAT20L_PROFILES);
    }
    // The second unit of a model has its own items: this one writes faster.
    loadWith("device.SONYDVDRWDRU-190S-2.CD-R = 16\n");
    ASSERT_EQ(cfg->getProblemLevel(), 0) << problem();
    discovery().detectDevices();
    ASSERT_EQ(table.getDeviceCount(), 5);
    for (int i = 0; i < 5; i++) discovery().inquireDevice(i);

    static const struct {
        const char* devArg;
        const char* modelKey;
        int32_t speeds[DeviceEntry::MEDIA_COUNT];  // CD, CD-R, ..., DVD+RW, DVD-R-DL, DVD+R-DL, BD-R, BD-RE
        const char* media;
    } expected[] = {
        {"0,0,0", "device.SONYDVDRWDRU-190S-1", {16, 40, 40, 0, 2, 2, 2, 2, 2, 2}, DL_MEDIA},
        {"0,1,0", "device.SONYDVDRWDRU-190S-2", {16, 16, 40, 0, 2, 2, 2, 2, 2, 2}, DL_MEDIA},
        {"0,3,0", "device.TOSHIBACD-ROMXM-6702B-1", {16, 0, 0, 0, 0, 0, 0, 0}, "-"},
        {"0,4,0", "device.PIONEERDVD-RWDVR-111D-1", {16, 8, 4, 0, 2, 2, 0, 0}, "CD-R, CD-RW, DVD-R, DVD-RW"},
        {"0,5,0", "device.HL-DT-STDVD+-RWGSA-H10N-1", {16, 8, 4, 0, 0, 0, 2, 2}, "CD-R, CD-RW, DVD+R, DVD+RW"},
    };
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        const DeviceEntry& d = table.getDevice(i);
        EXPECT_STREQ(d.devArg.cstr(), expected[i].devArg);
        EXPECT_STREQ(d.modelKey.cstr(), expected[i].modelKey);
        EXPECT_STREQ(d.media.cstr(), expected[i].media);
        EXPECT_EQ(d.rawDevice.cstr(), "/dev/scd" + std::to_string(i));
        EXPECT_EQ(d.imageFile.cstr(), dir + "/spool/cdimage" + std::to_string(i) + ".iso");
        for (int m = 0; m < DeviceEntry::MEDIA_COUNT; m++) {
            EXPECT_EQ(d.speed(m), expected[i].speeds[m]) << DeviceEntry::MEDIA[m];
            // Every speed is an item of the table, created when no line made it.
            EXPECT_EQ(item(std::string(expected[i].modelKey) + "." + DeviceEntry::MEDIA[m]), expected[i].speeds[m]);
        }
    }
    // The inquiry names the drive; without inquiry output the scan's name stays.
    EXPECT_STREQ(table.getDevice(1).name.cstr(), "SONY DVD RW DRU-190S 1.62");
    EXPECT_STREQ(table.getDevice(2).name.cstr(), "TOSHIBA CD-ROM XM-6702B");
    EXPECT_EQ(cfg->getMaxSpeed(), 40);
    EXPECT_TRUE(cfg->getCanReadCDs());
    // The plain scan found drives, so the ATAPI scan did not run.
    EXPECT_EQ(cdrecord.calls().find("dev=ATAPI"), std::string::npos) << cdrecord.calls();
}

TEST_F(DiscoveryTest, RealDrivesGetTheMediaTheySayTheyWrite) {
    static const struct {
        const char* vendor;
        const char* product;
        const char* prcap;
        int prcapStatus;
        const char* checkdrive;  // the verbose identification
        const char* lines;       // configuration
        int32_t speeds[DeviceEntry::MEDIA_COUNT];  // CD, CD-R, ..., DVD+RW, DVD-R-DL, DVD+R-DL, BD-R, BD-RE
        const char* media;
    } cases[] = {
        // Named without "DVD-RW" or "DVD+": the guess gave no medium at all.
        {"HL-DT-ST", "DVDRAM GSA-4163B", GSA4163B_PRCAP, 0, "", "", {16, 40, 40, 0, 2, 2, 0, 0},
         "CD-R, CD-RW, DVD-R, DVD-RW"},
        {"HL-DT-ST", "DVDRAM GSA-4163B", GSA4163B_PRCAP, 0, GSAT20L_PROFILES, "", {16, 40, 40, 0, 2, 2, 2, 2, 2, 2},
         DL_MEDIA},
        {"Optiarc", "DVD RW AD-7590S", AD7590S_PRCAP, 0, "", "", {16, 47, 47, 0, 2, 2, 0, 0}, "CD-R, CD-RW, DVD-R, DVD-RW"},
        {"LITE-ON", "52MAX",
         "  Does write CD-R media\n  Does write CD-RW media\n  Does not write DVD-R media\n"
         "  Does not write DVD-RAM media\n  Maximum write speed:  8467 kB/s (CD  48x)\n",
         0, "", "", {16, 48, 48, 0, 0, 0, 0, 0}, "CD-R, CD-RW"},
        {"TOSHIBA", "DVD-ROM SD-M1712", "  Does not write CD-R media\n  Does not write CD-RW media\n"
         "  Does not write DVD-R media\n  Does not write DVD-RAM media\n", 0, GSAT20L_PROFILES, "",
         {16, 0, 0, 0, 0, 0, 0, 0}, "-"},
        // The query fails or says nothing: the identification's class,
        // modes and profiles tell the media, the name is guessed from last.
        {"PLEXTOR", "CD-R   PX-W1210A", "cdrecord: Cannot open SCSI driver.\n", 255, "", "", {16, 8, 4, 0, 0, 0, 0, 0},
         "CD-R, CD-RW"},
        {"HL-DT-ST", "DVDRAM GSA-4163B", "Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n", 0, "", "",
         {16, 8, 4, 0, 2, 2, 0, 0}, "CD-R, CD-RW, DVD-R, DVD-RW"},
        {"HL-DT-ST", "DVDRAM GSA-T20L", "cdrecord: Cannot open SCSI driver.\n", 255, GSAT20L_PROFILES, "",
         {16, 8, 4, 0, 2, 2, 2, 2, 2, 2}, DL_MEDIA},
        // Page 2A predates Blu-ray: the profile list names the BD media.
        {"ATAPI", "iHBS112   2", "cdrecord: Cannot open SCSI driver.\n", 255, IHBS112_PROFILES, "",
         {16, 8, 4, 0, 2, 2, 2, 2, 2, 2, 2, 2}, BD_MEDIA},
        {"ATAPI", "iHBS112   2", GSA4163B_PRCAP, 0, IHBS112_PROFILES, "", {16, 40, 40, 0, 2, 2, 2, 2, 2, 2, 2, 2},
         BD_MEDIA},
        // A reader listing BD profiles (a combo drive writing CDs only) writes no BD.
        {"LITE-ON", "BD-ROM 52MAX",
         "  Does write CD-R media\n  Does write CD-RW media\n  Does not write DVD-R media\n"
         "  Does not write DVD-RAM media\n",
         0, IHBS112_PROFILES, "", {16, 8, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "CD-R, CD-RW"},
        // Named as a Blu-ray writer and silent: guessed from the name.
        {"HL-DT-ST", "BD-RE BH16NS40", "", 255, "", "", {16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2}, "BD-R, BD-RE"},
        // Configured items win, 0 included; with DVDSupport off no DVD item.
        {"HL-DT-ST", "DVDRAM GSA-4163B", GSA4163B_PRCAP, 0, GSAT20L_PROFILES,
         "device.HL-DT-STDVDRAMGSA-4163B-1.DVD-R=0\ndevice.HL-DT-STDVDRAMGSA-4163B-1.CD-RW=10\n",
         {16, 40, 10, 0, 0, 2, 2, 2, 2, 2}, "CD-R, CD-RW, DVD-RW, DVD+R, DVD+RW, DVD-R-DL, DVD+R-DL"},
        {"HL-DT-ST", "DVDRAM GSA-4163B", GSA4163B_PRCAP, 0, GSAT20L_PROFILES, "DVDSupport=off\n",
         {16, 40, 40, 0, 0, 0, 0, 0}, "CD-R, CD-RW"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.product) + " " + c.lines);
        writeText(cdrecord.dir + "/calls", "");
        cdrecord.answer("-scanbus", "scsibus0:\n" + scanLine(0, c.vendor, c.product));
        cdrecord.answer("dev=0,0,0 -v -prcap", c.prcap, c.prcapStatus);
        cdrecord.answer("dev=0,0,0 -v -checkdrive", c.checkdrive);
        loadWith(c.lines);
        discovery().detectDevices();
        ASSERT_EQ(table.getDeviceCount(), 1);
        const DeviceEntry& d = table.getDevice(0);
        for (int m = 0; m < DeviceEntry::MEDIA_COUNT; m++) EXPECT_EQ(d.speed(m), c.speeds[m]) << DeviceEntry::MEDIA[m];
        EXPECT_STREQ(d.media.cstr(), c.media);
        EXPECT_EQ(cfg->getMaxSpeed(), c.speeds[1] > 0 ? c.speeds[1] : 1);
        // The identification runs for a DVD writer whose -prcap had no
        // profile list, and for a drive whose -prcap failed or named no medium.
        bool identified = cdrecord.calls().find("-checkdrive") != std::string::npos;
        bool pageKnown = c.prcapStatus == 0 && strstr(c.prcap, "Does ") != nullptr;
        EXPECT_EQ(identified, !pageKnown || strstr(c.prcap, "Does write DVD") != nullptr) << cdrecord.calls();
    }
}

TEST_F(DiscoveryTest, TheQueryOutputGoesToAPerRunFile) {
    cdrecord.answer("-scanbus", scanLine(0, "HL-DT-ST", "DVDRAM GSA-4163B"));
    cdrecord.answer("dev=0,0,0 -v -prcap", GSA4163B_PRCAP);
    std::string logs = dir + "/logs";
    mkdir(logs.c_str(), 0700);
    loadWith("logLevel=10\nlogDir=" + logs + "\n");
    discovery().detectDevices();
    cfg->setFileValueFromText(cfg->itemIndex("logLevel"), "1");
    cfg->copyFileToActive();
    cfg->refreshCaches();
    std::string runs = logs + "/reload";
    std::vector<std::string> files = listDir(runs);
    ASSERT_EQ(files.size(), 2u) << runs;  // -prcap and -checkdrive
    std::string all = readText(runs + "/" + files[0]) + readText(runs + "/" + files[1]);
    EXPECT_NE(all.find("  Does write DVD-R media\n"), std::string::npos) << all;
}

#ifdef PYRELLE_HELPERS_BIN
// The simulation kit's drives, as its cdrecord dummy describes them.
TEST_F(DiscoveryTest, TheVirtualDrivesOfTheKit) {
    std::string sim = std::string(PYRELLE_HELPERS_BIN) + "/pyrelle-sim";
    std::string state = dir + "/sim";
    setenv("PYRELLE_SIM_DIR", state.c_str(), 1);
    auto run = [&](const std::string& args) {
        std::string command = "'" + sim + "' " + args + " >/dev/null 2>&1";
        ASSERT_EQ(system(command.c_str()), 0) << command;
    };
    static const struct {
        const char* create;  // pyrelle-sim arguments, or "" for the default farm
        const char* bus;
        const char* names[2];
        const char* devArgs[2];
        int32_t speeds[2][DeviceEntry::MEDIA_COUNT];
        const char* media[2];
        int32_t maxSpeed;
    } cases[] = {
        {"", "", {"PYRELLE 52MAX 1.00", "PYRELLE DVDRAM SIM-4163B 1.00"}, {"0,0,0", "0,1,0"},
         {{16, 48, 48, 0, 0, 0, 0, 0}, {16, 40, 40, 0, 2, 2, 2, 2}}, {"CD-R, CD-RW", ALL_MEDIA}, 48},
        {"create dvd --vendor HL-DT-ST --product 'DVDRAM GSA-4163B' --revision A101 --speeds 40,5 --address 2,0,0 "
         "--writes CD-R,CD-RW,DVD-R,DVD-RW disk --address 2,1,0 cd --product 'CD Writer 1070r' --speeds 24 "
         "--inquiry-version 0 --address 0,4,0",
         "bus tool wodim", {"PYRELLE CD Writer 1070r 1.00", "HL-DT-ST DVDRAM GSA-4163B A101"}, {"0,4,0", "2,0,0"},
         {{16, 24, 24, 0, 0, 0, 0, 0}, {16, 40, 40, 0, 2, 2, 0, 0}}, {"CD-R, CD-RW", "CD-R, CD-RW, DVD-R, DVD-RW"}, 40},
        {"create cd dvd", "bus scan atapi-only", {"PYRELLE 52MAX 1.00", "PYRELLE DVDRAM SIM-4163B 1.00"},
         {"ATAPI:0,0,0", "ATAPI:0,1,0"}, {{16, 48, 48, 0, 0, 0, 0, 0}, {16, 40, 40, 0, 2, 2, 2, 2}},
         {"CD-R, CD-RW", ALL_MEDIA}, 48},
        {"create bd cd", "", {"PYRELLE BDDVDRW SIM-12B 1.00", "PYRELLE 52MAX 1.00"}, {"0,0,0", "0,1,0"},
         {{16, 40, 40, 0, 2, 2, 2, 2, 2, 2, 2, 2}, {16, 48, 48, 0, 0, 0, 0, 0}}, {BD_MEDIA, "CD-R, CD-RW"}, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.create);
        removeTree(state);
        if (*c.create) run(c.create);
        if (*c.bus) run(c.bus);
        load("simulation=on\nDVDSupport=on\ncdrecordSimulationPath=" + std::string(PYRELLE_HELPERS_BIN) +
             "/cdrecord-dummy\nrootGatePath=" + lift.path + "\nspoolDir=" + dir + "/spool/\n");
        ASSERT_EQ(cfg->getProblemLevel(), 0) << problem();
        ASSERT_EQ(detectFailure(), "");
        ASSERT_EQ(table.getDeviceCount(), 2);
        EXPECT_EQ(cfg->getMaxSpeed(), c.maxSpeed);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(thrownMessage([&] { discovery().inquireDevice(i); }), "");
            const DeviceEntry& d = table.getDevice(i);
            EXPECT_STREQ(d.name.cstr(), c.names[i]);
            EXPECT_STREQ(d.devArg.cstr(), c.devArgs[i]);
            EXPECT_STREQ(d.media.cstr(), c.media[i]);
            for (int m = 0; m < DeviceEntry::MEDIA_COUNT; m++) EXPECT_EQ(d.speed(m), c.speeds[i][m]) << i << " " << DeviceEntry::MEDIA[m];
        }
    }
    unsetenv("PYRELLE_SIM_DIR");
}
#endif

TEST_F(DiscoveryTest, ConfiguredZeroSpeedsAndDVDSupportOff) {
    cdrecord.answer("-scanbus", scanLine(0, "PIONEER", "DVD-RW  DVR-111D"));
    loadWith("DVDSupport=off\ndevice.PIONEERDVD-RWDVR-111D-1.CD-R=0\ndevice.PIONEERDVD-RWDVR-111D-1.CD=0\n");
    discovery().detectDevices();
    ASSERT_EQ(table.getDeviceCount(), 1);
    const DeviceEntry& d = table.getDevice(0);
    EXPECT_EQ(d.speedCDR, 0);
    EXPECT_EQ(d.speedDVDR, 0);
    EXPECT_EQ(d.speedDVDRW, 0);
    EXPECT_EQ(item("device.PIONEERDVD-RWDVR-111D-1.DVD-R"), 0);  // made with 0, not 2
    EXPECT_STREQ(d.media.cstr(), "CD-RW");
    EXPECT_EQ(cfg->getMaxSpeed(), 1);
    EXPECT_FALSE(cfg->getCanReadCDs());
}

TEST_F(DiscoveryTest, DeviceFileChoice) {
    loadWith("");
    EXPECT_STREQ(discovery().rawDevicePath(0, 0, 0, 2, "").cstr(), "/dev/scd2");  // nothing there: the scd name
    mkdir((devRoot + "/dev").c_str(), 0755);
    writeText(devRoot + "/dev/sr1", "");
    writeText(devRoot + "/dev/scd0", "");
    writeText(devRoot + "/dev/sr0", "");
    EXPECT_STREQ(discovery().rawDevicePath(0, 5, 0, 0, "").cstr(), "/dev/scd0");
    EXPECT_STREQ(discovery().rawDevicePath(0, 5, 0, 1, "").cstr(), "/dev/sr1");

    // ATAPI drives: the n-th IDE unit whose media is a cdrom.
    for (const char* unit : {"hda", "hdc", "hdd", "hdf"}) mkdir((devRoot + "/proc").c_str(), 0755),
        mkdir((devRoot + "/proc/ide").c_str(), 0755), mkdir((devRoot + "/proc/ide/" + unit).c_str(), 0755);
    writeText(devRoot + "/proc/ide/hda/media", "disk\n");
    writeText(devRoot + "/proc/ide/hdc/media", "cdrom\n");
    writeText(devRoot + "/proc/ide/hdd/media", "tape\n");
    writeText(devRoot + "/proc/ide/hdf/media", "cdrom");
    EXPECT_STREQ(discovery().rawDevicePath(0, 0, 0, 0, "ATAPI").cstr(), "/dev/hdc");
    EXPECT_STREQ(discovery().rawDevicePath(0, 1, 0, 1, "ATAPI").cstr(), "/dev/hdf");
    EXPECT_STREQ(discovery().rawDevicePath(0, 2, 0, 1, "ATAPI").cstr(), "/dev/hdf");
    EXPECT_STREQ(discovery().rawDevicePath(0, 2, 0, 2, "ATAPI").cstr(), "/dev/scd2");  // no third cdrom unit
}

TEST_F(DiscoveryTest, AtapiDrivesTakeTheirDeviceFilesFromTheHelper) {
    cdrecord.answer("dev=ATAPI -scanbus", scanLine(0, "LITE-ON", "LTR-52327S") + scanLine(1, "LITE-ON", "LTR-52327S"));
    lift.answer("-listIDEDevices", "/dev/hda disk ide-disk\n/dev/hdc\tcdrom\tide-cd\n/dev/hdd cdrom ide-scsi\n"
                                   "/dev/hde  cdrom  ide-cd\n");
    loadWith("");
    discovery().detectDevices();
    ASSERT_EQ(table.getDeviceCount(), 2);
    EXPECT_STREQ(table.getDevice(0).devArg.cstr(), "ATAPI:0,0,0");
    EXPECT_STREQ(table.getDevice(0).rawDevice.cstr(), "/dev/hdc");
    EXPECT_STREQ(table.getDevice(1).rawDevice.cstr(), "/dev/hde");
    EXPECT_STREQ(table.getDevice(1).modelKey.cstr(), "device.LITE-ONLTR-52327S-2");

    loadWith("ATAPIRawDeviceSupport=on\n");
    discovery().detectDevices();
    EXPECT_STREQ(table.getDevice(0).devArg.cstr(), "/dev/hdc");
    discovery().inquireDevice(0);
    EXPECT_NE(cdrecord.calls().find("dev=/dev/hdc -inq"), std::string::npos) << cdrecord.calls();
}

TEST_F(DiscoveryTest, ADriveOfThePlainScanIsNotAddedAgainByTheAtapiScan) {
    cdrecord.answer("-scanbus", scanLine(0, "SONY", "DVD RW DRU-190S"));
    cdrecord.answer("dev=ATAPI -scanbus", scanLine(0, "SONY", "DVD RW DRU-190S") + scanLine(1, "SONY", "DVD RW DRU-190S"));
    loadWith("");
    for (const char* args : {"-scanbus", "dev=ATAPI -scanbus"}) {
        Process p(cdrecord.path.c_str());
        p.addArgs(args);
        p.start(nullptr, false);
        discovery().parseScanLines(p, strchr(args, '=') ? "ATAPI" : "");
        p.getResult();
    }
    // The first ATAPI line matches the plain scan's unit 1 and is skipped;
    // the second matches it too and is skipped likewise.
    EXPECT_EQ(table.getDeviceCount(), 1);
}

TEST_F(DiscoveryTest, ScanFailures) {
    // What cdrecord prints when it may not open the bus (its banner first).
    const char* notRoot =
        "Cdrecord-Clone 2.01.01a03 (x86_64-pc-linux-gnu) Copyright (C) 1995-2006 someone\n"
        "cdrecord: Permission denied. Cannot open '/dev/pg0'. Cannot open SCSI driver.\n"
        "cdrecord: For possible targets try 'cdrecord -scanbus'. Make sure you are root.\n";
    static const struct {
        const char* plain;
        int plainStatus;
        const char* atapi;
        int atapiStatus;
        const char* message;
        int drives;
    } cases[] = {
        // What wodim does on a machine without drives: no drive line, 255.
        {"wodim: No such file or directory. \nCannot open SCSI driver!\n", 255, "", 255,
         "Error running \"cdrecord -scanbus\": wodim: No such file or directory. Cannot open SCSI driver!", 0},
        {notRoot, 255, "", 0,
         "Error running \"cdrecord -scanbus\": cdrecord: Permission denied. Cannot open '/dev/pg0'. Cannot open "
         "SCSI driver. cdrecord: For possible targets try 'cdrecord -scanbus'. Make sure you are root.",
         0},
        // The plain scan fails, the ATAPI scan finds the drive: it is used.
        {notRoot, 255, "scsibus0:\n\t0,0,0\t  0) 'SONY    ' 'DVD RW DRU-190S ' '1.62' Removable CD-ROM\n", 0,
         "", 1},
        {"\t0,0,0\t  0) 'SONY    ' 'DVD RW DRU-190S ' '1.62' Removable CD-ROM\n", 1, "", 0,
         "Error running \"cdrecord -scanbus\"", 1},
        {"scsibus0:\n", 0, "", 0, "Cannot autodetect a writer.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        cdrecord.answer("-scanbus", c.plain, c.plainStatus);
        cdrecord.answer("dev=ATAPI -scanbus", c.atapi, c.atapiStatus);
        lift.answer("-listIDEDevices", "");
        loadWith("");
        std::string failure = detectFailure();
        EXPECT_EQ(failure, c.message);
        EXPECT_EQ(table.getDeviceCount(), c.drives);
        if (c.drives && failure.empty()) {
            EXPECT_STREQ(table.getDevice(0).devArg.cstr(), "ATAPI:0,0,0");
            EXPECT_STREQ(table.getDevice(0).name.cstr(), "SONY DVD RW DRU-190S");
        }
    }

    // An ATAPI drive without an IDE unit keeps the device file name of its
    // scan position, so it is still found.
    cdrecord.answer("-scanbus", "");
    cdrecord.answer("dev=ATAPI -scanbus", scanLine(0, "SONY", "DVD RW DRU-190S"));
    lift.answer("-listIDEDevices", "/dev/hda disk ide-disk\n");
    loadWith("");
    discovery().detectDevices();
    EXPECT_STREQ(table.getDevice(0).rawDevice.cstr(), "/dev/scd0");

    cdrecord.answer("-scanbus", scanLine(0, "SONY", "DVD RW DRU-190S") + scanLine(1, "SONY", "DVD RW DRU-190S"));
    cdrecord.answer("dev=0,1,0 -inq", "Vendor_info    : 'SONY    '\n", 255);
    loadWith("");
    discovery().detectDevices();
    discovery().inquireDevice(0);
    EXPECT_EQ(thrownMessage([&] { discovery().inquireDevice(1); }), "Error running cdrecord dev=0,1,0 -inq");
    EXPECT_STREQ(table.getDevice(1).name.cstr(), "SONY DVD RW DRU-190S");
}

TEST_F(DiscoveryTest, AToolThatHangsIsStoppedAtTheQueryLimit) {
    // A drive or bus that stops answering: the tool prints nothing and never
    // ends for one argument list; every other answer is the fake's.
    cdrecord.answer("-scanbus", scanLine(0, "SONY", "DVD RW DRU-190S"));
    cdrecord.answer("dev=ATAPI -scanbus", "");
    cdrecord.answer("dev=0,0,0 -v -prcap", "");
    lift.answer("-listIDEDevices", "");
    static const struct {
        const char* tool;
        const char* args;
        const char* detectFailure;
        const char* inquireFailure;
    } cases[] = {
        {"cdrecord", "-scanbus", "Error running \"cdrecord -scanbus\": cdrecord printed nothing for 1 seconds and was stopped", ""},
        {"cdrecord", "dev=0,0,0 -v -prcap", "", ""},
        {"cdrecord", "dev=0,0,0 -inq", "", "cdrecord printed nothing for 1 seconds and was stopped"},
        {"lift", "-listIDEDevices", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const FakeTool& fake = strcmp(c.tool, "lift") == 0 ? lift : cdrecord;
        std::string hanging = dir + "/hanging-" + c.tool;
        writeText(hanging, "#!/bin/sh\n[ \"$*\" = '" + std::string(c.args) + "' ] && exec sleep 60\nexec '" + fake.path +
                               "' \"$@\"\n");
        chmod(hanging.c_str(), 0755);
        const std::string& cdrecordPath = fake.path == cdrecord.path ? hanging : cdrecord.path;
        const std::string& liftPath = fake.path == lift.path ? hanging : lift.path;
        load("simulation=on\ncdrecordSimulationPath=" + cdrecordPath + "\nrootGatePath=" + liftPath + "\nspoolDir=" +
             dir + "/spool/\nqueryIdleSeconds=1\n");
        time_t start = time(nullptr);
        EXPECT_EQ(detectFailure(), c.detectFailure);
        if (strlen(c.detectFailure) == 0) {
            ASSERT_EQ(table.getDeviceCount(), 1);
            EXPECT_STREQ(table.getDevice(0).name.cstr(), "SONY DVD RW DRU-190S");
            EXPECT_EQ(thrownMessage([&] { discovery().inquireDevice(0); }), c.inquireFailure);
        }
        // One limit, and the few seconds a stopped child is given to end.
        EXPECT_LE(time(nullptr) - start, 20);
    }
}

TEST_F(DiscoveryTest, AReloadRebuildsTheTableAndKeepsCreatedItems) {
    cdrecord.answer("-scanbus", scanLine(0, "SONY", "DVD RW DRU-190S") + scanLine(1, "TOSHIBA", "CD-ROM XM-6702B"));
    loadWith("");
    discovery().detectDevices();
    ASSERT_EQ(table.getDeviceCount(), 2);
    int items = cfg->itemCount();
    cfg->setFileValueFromText(cfg->itemIndex("device.SONYDVDRWDRU-190S-1.CD-R"), "24");
    cfg->readFiles();  // the active value follows the file value
    cdrecord.answer("-scanbus", scanLine(0, "SONY", "DVD RW DRU-190S"));
    discovery().detectDevices();
    EXPECT_EQ(table.getDeviceCount(), 1);
    EXPECT_EQ(cfg->itemCount(), items);
    EXPECT_EQ(table.getDevice(0).speedCDR, 24);
    EXPECT_EQ(cfg->getMaxSpeed(), 24);
}

}  // namespace
}  // namespace pyrelle
