// The editor's controls and its form: password checks, refused forms that
// leave everything as it was, and an applied form saved into the file.
#include <chrono>
#include <string>

#include "ConfigTestSupport.h"

namespace pyrelle {
namespace {

class ConfigEditorTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        Config::wrongPasswordPauseMs = 300;
        load("# kept comment\nspoolDir=/old\nlogLevel=2\ndevice.X-1.CD-R=8\ndevice.X-1.DVD=4\ndevice.X-1.DVD+R=2\n");
        cfg->writePassword("secret");
        entry.modelKey = "device.X-1";
        entry.name = "X <1>";
        before = readText(mainPath);
    }
    void TearDown() override {
        Config::wrongPasswordPauseMs = 1000;
        ConfigTest::TearDown();
    }
    std::string apply(const std::string& form) {
        return thrownMessage([&] { cfg->applyEditorForm(form.c_str()); });
    }
    std::string control(String* s) {
        std::string t = s->cstr();
        delete s;
        return t;
    }
    std::string message(const char* key) { return cfg->getItem(cfg->itemIndex(key))->message.cstr(); }

    DeviceEntry entry;
    std::string before;
};

TEST_F(ConfigEditorTest, SpeedSelectOffersTheSpeedsOfTheMedium) {
    std::string cd = control(cfg->speedSelect(entry, "CD-R"));
    EXPECT_EQ(cd.rfind("<select name=\"device.X-1.CD-R\" size=\"1\"><option value=\"0\">-</option><option value=\"1\">1x", 0), 0u) << cd;
    EXPECT_NE(cd.find("<option selected value=\"8\">8x</option>"), std::string::npos) << cd;
    for (const char* s : {">1x<", ">2x<", ">16x<", ">20x<", ">64x<"}) EXPECT_NE(cd.find(s), std::string::npos) << s;
    for (const char* s : {">3x<", ">18x<", ">66x<"}) EXPECT_EQ(cd.find(s), std::string::npos) << s;
    std::string dvd = control(cfg->speedSelect(entry, "DVD"));
    EXPECT_NE(dvd.find(">32x<"), std::string::npos);
    EXPECT_EQ(dvd.find(">36x<"), std::string::npos);
    std::string plus = control(cfg->speedSelect(entry, "DVD+R"));
    EXPECT_NE(plus.find("<option selected value=\"2\">2x</option><option value=\"4\">4x</option>"
                        "<option value=\"6\">6x</option><option value=\"8\">8x</option></select>\n"),
              std::string::npos)
        << plus;
    DeviceEntry other;
    other.modelKey = "device.none";
    EXPECT_EQ(thrownMessage([&] { delete cfg->speedSelect(other, "CD"); }), "device.none.CD does not exist");
}

TEST_F(ConfigEditorTest, WrongPasswordIsAnsweredAfterAPauseAndChangesNothing) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(apply("spoolDir=/new\npassword=secreT"), "Invalid password");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_EQ(message("password"), "<font color=\"#FF0000\">Invalid password</font>");
    EXPECT_EQ(readText(mainPath), before);
    EXPECT_EQ(active("spoolDir"), "/old");
    // A longer or shorter guess that begins with the password is no better.
    EXPECT_EQ(apply("password=secretX"), "Invalid password");
    EXPECT_EQ(apply("password=secre"), "Invalid password");
    EXPECT_EQ(apply("password="), "Invalid password");
}

TEST_F(ConfigEditorTest, DifferingNewPasswordsKeepTheOldOne) {
    EXPECT_EQ(apply("password=secret\nnewPassword=a\nnewPassword2=b"), "Do not match");
    EXPECT_EQ(message("password"), "<font color=\"#FF0000\">Do not match</font>");
    EXPECT_STREQ(cfg->readPassword().cstr(), "secret");
    EXPECT_EQ(readText(mainPath), before);
}

TEST_F(ConfigEditorTest, ValueThatDoesNotParseIsShownAtItsField) {
    EXPECT_EQ(apply("logLevel=<b>x\npassword=secret"), "invalid integer <<b>x>");
    EXPECT_EQ(message("logLevel"), "<font color=\"#FF0000\">invalid integer &lt;&lt;b&gt;x&gt;</font>");
    EXPECT_EQ(readText(mainPath), before);
}

TEST_F(ConfigEditorTest, AppliedFormIsSavedAndAReloadAnnounced) {
    EXPECT_EQ(apply("  spoolDir =/new\nunknownKey=1\nnoValue\npassword=secret\nnewPassword=fresh\nnewPassword2=fresh\n"
                    "device.X-1.CD-R=0\n"),
              "");
    EXPECT_STREQ(cfg->readPassword().cstr(), "fresh");
    EXPECT_EQ(readText(mainPath), "# kept comment\nspoolDir=/new\nlogLevel=2\ndevice.X-1.DVD=4\ndevice.X-1.DVD+R=2\n");
    EXPECT_EQ(active("spoolDir"), "/old");  // until the reload
    EXPECT_EQ(cfg->getProblemLevel(), 95);
    EXPECT_EQ(problem(), "Reload config pending");
}

TEST_F(ConfigEditorTest, DeviceRowsAndBooleanControl) {
    for (const char* m : {"CD", "CD-RW", "DVD-R", "DVD-RW", "DVD+RW"})
        cfg->addItem(new ConfigItem((std::string("device.X-1.") + m).c_str(), (int32_t)0));
    cfg->setDeviceCount(1);
    cfg->getDevice(0).modelKey = "device.X-1";
    cfg->getDevice(0).name = "X <1>";
    std::string rows = control(cfg->deviceTableRows());
    EXPECT_EQ(rows.compare(0, 4, "<tr>"), 0);
    EXPECT_NE(rows.find(">X &lt;1&gt;</td>"), std::string::npos) << rows;
    size_t selects = 0;
    for (size_t at = 0; (at = rows.find("<select", at)) != std::string::npos; at++) selects++;
    EXPECT_EQ(selects, 8u);
    cfg->setDeviceCount(0);
    EXPECT_EQ(thrownMessage([&] { delete cfg->booleanControl(entry, "burnFree"); }), "device.X-1.burnFree does not exist");
}

}  // namespace
}  // namespace pyrelle
