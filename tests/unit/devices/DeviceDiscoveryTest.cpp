// Drive discovery: the scan and inquiry line parsers fed with real captured
// lines, the device file choice, and whole discoveries against fake cdrecord
// and helper programs that print what a given machine would.
#include <strings.h>

#include "ConfigTestSupport.h"
#include "FakeTools.h"
#include "devices/DeviceDiscovery.h"
#include "devices/DeviceTable.h"
#include "tools/Process.h"

namespace pyrelle {
namespace {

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
         "SONY     DVD RW DRU-190S ", "device.SONYDVDRWDRU-190S"},
        // cdrecord, blanks between the fields
        {"        0,0,0     0) 'HL-DT-ST' 'DVDRAM GSA-U10N ' '1.05' Removable CD-ROM", "", true, true, "0,0,0",
         "HL-DT-ST DVDRAM GSA-U10N ", "device.HL-DT-STDVDRAMGSA-U10N"},
        {"        0,0,0     0) 'HL-DT-ST' 'DVDRAM GSA-U10N ' '1.05' Removable CD-ROM", "ATAPI", true, true,
         "ATAPI:0,0,0", "HL-DT-ST DVDRAM GSA-U10N ", "device.HL-DT-STDVDRAMGSA-U10N"},
        {"\t1,5,2\t105) 'YAMAHA  ' 'CRW=2100E' '1.0' Removable CD-ROM", "", true, true, "1,5,2", "YAMAHA   CRW=2100E",
         "device.YAMAHACRW2100E"},
        {"\t1,2,0\t102) 'PHILIPS ' 'CDD2600' '1.07' Removable WORM", "", true, true, "1,2,0", "PHILIPS  CDD2600",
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
    // The second unit of a model has its own items: this one writes faster.
    loadWith("device.SONYDVDRWDRU-190S-2.CD-R = 16\n");
    ASSERT_EQ(cfg->getProblemLevel(), 0) << problem();
    discovery().detectDevices();
    ASSERT_EQ(table.getDeviceCount(), 5);
    for (int i = 0; i < 5; i++) discovery().inquireDevice(i);

    static const struct {
        const char* devArg;
        const char* modelKey;
        int32_t speeds[8];  // CD, CD-R, CD-RW, DVD, DVD-R, DVD-RW, DVD+R, DVD+RW
        const char* media;
    } expected[] = {
        {"0,0,0", "device.SONYDVDRWDRU-190S-1", {16, 8, 4, 0, 0, 0, 0, 0}, "CD-R, CD-RW"},
        {"0,1,0", "device.SONYDVDRWDRU-190S-2", {16, 16, 4, 0, 0, 0, 0, 0}, "CD-R, CD-RW"},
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
        for (int m = 0; m < 8; m++) {
            EXPECT_EQ(d.speed(m), expected[i].speeds[m]) << DeviceEntry::MEDIA[m];
            // Every speed is an item of the table, created when no line made it.
            EXPECT_EQ(item(std::string(expected[i].modelKey) + "." + DeviceEntry::MEDIA[m]), expected[i].speeds[m]);
        }
    }
    // The inquiry names the drive; without inquiry output the scan's name stays.
    EXPECT_STREQ(table.getDevice(1).name.cstr(), "SONY DVD RW DRU-190S 1.62");
    EXPECT_STREQ(table.getDevice(2).name.cstr(), "TOSHIBA  CD-ROM XM-6702B ");
    EXPECT_EQ(cfg->getMaxSpeed(), 16);
    EXPECT_TRUE(cfg->getCanReadCDs());
    // The plain scan found drives, so the ATAPI scan did not run.
    EXPECT_EQ(cdrecord.calls().find("dev=ATAPI"), std::string::npos) << cdrecord.calls();
}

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
    static const struct {
        const char* plain;
        int plainStatus;
        const char* atapi;
        const char* ide;
        const char* message;
    } cases[] = {
        // What wodim does on a machine without drives: no drive line, 255.
        {"wodim: No such file or directory. \nCannot open SCSI driver!\n", 255, "", "", "Error running \"cdrecord -scanbus\""},
        {"\t0,0,0\t  0) 'SONY    ' 'DVD RW DRU-190S ' '1.62' Removable CD-ROM\n", 1, "", "",
         "Error running \"cdrecord -scanbus\""},
        {"scsibus0:\n", 0, "", "", "Cannot autodetect a writer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        cdrecord.answer("-scanbus", c.plain, c.plainStatus);
        cdrecord.answer("dev=ATAPI -scanbus", c.atapi);
        lift.answer("-listIDEDevices", c.ide);
        loadWith("");
        EXPECT_EQ(detectFailure(), c.message);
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
    EXPECT_STREQ(table.getDevice(1).name.cstr(), "SONY     DVD RW DRU-190S ");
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
