// The editor's form: password checks, refused forms that
// leave everything as it was, and an applied form saved into the file.
#include <chrono>
#include <string>

#include "ConfigTestSupport.h"

namespace pyrelle {
namespace {

// Each test starts with a loaded main file, the password "secret" and the file's text in before,
// against which a refused form is compared.
class ConfigEditorTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // A static setting that outlives the fixture. It is shortened because every refused
        // password costs this pause, and TearDown sets it to 1000 for the tests that follow.
        Config::wrongPasswordPauseMs = 300;
        load("# kept comment\nspoolDir=/old\nlogLevel=2\ndevice.X-1.CD-R=8\ndevice.X-1.DVD=4\ndevice.X-1.DVD+R=2\n");
        cfg->writePassword("secret");
        before = readText(mainPath);
    }
    void TearDown() override {
        Config::wrongPasswordPauseMs = 1000;
        ConfigTest::TearDown();
    }
    // Returns the text of the exception that refused the form. The tests expect an empty string
    // for a form that was applied.
    std::string apply(const std::string& form) {
        return thrownMessage([&] { cfg->applyEditorForm(form.c_str()); });
    }
    std::string message(const char* key) { return cfg->getItem(cfg->itemIndex(key))->message.cstr(); }

    std::string before;
};

TEST_F(ConfigEditorTest, WrongPasswordIsAnsweredAfterAPauseAndChangesNothing) {
    // The steady clock is used because a change of the system time must not falsify the measured
    // pause.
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
    // The password is right here, yet the mismatch is shown at the password field and not at
    // either of the new ones.
    EXPECT_EQ(message("password"), "<font color=\"#FF0000\">Do not match</font>");
    EXPECT_STREQ(cfg->readPassword().cstr(), "secret");
    EXPECT_EQ(readText(mainPath), before);
}

TEST_F(ConfigEditorTest, ValueThatDoesNotParseIsShownAtItsField) {
    EXPECT_EQ(apply("logLevel=<b>x\npassword=secret"), "invalid integer <<b>x>");
    // The thrown text carries the input as typed, while the item's message is HTML and has it
    // escaped: "<b>x" becomes "&lt;b&gt;x" inside the font tag.
    EXPECT_EQ(message("logLevel"), "<font color=\"#FF0000\">invalid integer &lt;&lt;b&gt;x&gt;</font>");
    EXPECT_EQ(readText(mainPath), before);
}

TEST_F(ConfigEditorTest, ValuesWithControlCharactersAreRefusedAtTheirField) {
    struct Case {
        const char* key;
        std::string value;
    };
    // The value with the zero byte is built with an explicit length of 3, since a plain literal
    // would end after "a" and the case would test an ordinary value.
    const Case cases[] = {
        {"logoURL", "x\nrootGatePath=/tmp/x"},   // a decoded %0A
        {"logoURL", "x\r\nsetSchedulerPath=y"}, // %0D%0A
        {"cdrdaoArgs", std::string("a\0b", 3)},
        {"exportDir", "tab\there"},
        {"spoolDir", "/new\x01"},
        {"spoolDir", "/new\x1f"},
        {"logLevel", "3\x7f"},  // DEL
        {"password", "secret\n"},
        {"newPassword", "fresh\nlogLevel=5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Config::EditorFields fields = {{c.key, c.value}, {"password", "secret"}};
        // The case's own value is the password under test, so the valid one added above is removed
        // again.
        if (std::string(c.key) == "password") fields.pop_back();
        // Both new passwords are made equal, so that the refusal cannot come from the comparison
        // of the two.
        if (std::string(c.key) == "newPassword") fields.emplace_back("newPassword2", c.value);
        EXPECT_EQ(thrownMessage([&] { cfg->applyEditorFields(fields); }), "value contains control-characters");
        const char* shownAt = std::string(c.key) == "newPassword" ? "password" : c.key;
        EXPECT_EQ(message(shownAt), "<font color=\"#FF0000\">value contains control-characters</font>");
        // The cases share one Config. Without clearing, the message of the first logoURL case
        // would also satisfy the check of the second.
        cfg->getItem(cfg->itemIndex(shownAt))->message = "";
        EXPECT_EQ(readText(mainPath), before);
        EXPECT_STREQ(cfg->readPassword().cstr(), "secret");
        // 95 is the level that an applied form sets, see the test of the applied form below.
        EXPECT_NE(cfg->getProblemLevel(), 95);  // no reload announced
    }
    // Blanks, "=" and bytes of 128 and above are ordinary characters.
    EXPECT_EQ(thrownMessage([&] {
                  // The two bytes of the accented letter are negative where char is signed, so a
                  // plain "less than 32" comparison would wrongly refuse them.
                  cfg->applyEditorFields({{"cdrdaoArgs", "Caf\xc3\xa9 = Bar & Co"}, {"password", "secret"}});
              }),
              "");
    EXPECT_NE(readText(mainPath).find("\ncdrdaoArgs=Caf\xc3\xa9 = Bar & Co\n"), std::string::npos);
}

TEST_F(ConfigEditorTest, AppliedFormIsSavedAndAReloadAnnounced) {
    // Blanks around a key are dropped, and neither the unknown key nor the line without "=" stops
    // the form.
    EXPECT_EQ(apply("  spoolDir =/new\nunknownKey=1\nnoValue\npassword=secret\nnewPassword=fresh\nnewPassword2=fresh\n"
                    "device.X-1.CD-R=0\n"),
              "");
    EXPECT_STREQ(cfg->readPassword().cstr(), "fresh");
    // The CD-R line vanishes because its new speed is 0, while the two DVD lines, which the form
    // does not mention, stay.
    EXPECT_EQ(readText(mainPath), "# kept comment\nspoolDir=/new\nlogLevel=2\ndevice.X-1.DVD=4\ndevice.X-1.DVD+R=2\n");
    EXPECT_EQ(active("spoolDir"), "/old");  // until the reload
    EXPECT_EQ(cfg->getProblemLevel(), 95);
    EXPECT_EQ(problem(), "Reload config pending");
}

TEST_F(ConfigEditorTest, FormOfTheValuesInEffectLeavesTheFileAsItWas) {
    // Lines written by hand, in their own spelling; drive speeds in the middle.
    load("# by hand\nlogLevel = 2 \ndevice.X-1.CD-R=8\nejectOnDone\tOn\nspoolDir=/old\ndevice.X-1.DVD+R=16\n"
         "showUsers=off\n");
    before = readText(mainPath);
    // ejectOnDone comes twice and the later "on" counts, otherwise its line would change.
    // maxOpenSessions=3 is already in effect without a line in the file, so none is appended.
    EXPECT_EQ(apply("logLevel=2\ndevice.X-1.CD-R=8\nejectOnDone=off\nejectOnDone=on\nspoolDir=/old\n"
                    "device.X-1.DVD+R=16\nshowUsers=off\nmaxOpenSessions=3\nnewPassword=\nnewPassword2=\npassword=secret\n"),
              "");
    EXPECT_EQ(readText(mainPath), before);
    EXPECT_STREQ(cfg->readPassword().cstr(), "secret");  // the password page's empty fields change nothing
    // One value changed: only its line changes.
    EXPECT_EQ(apply("logLevel=3\ndevice.X-1.CD-R=8\npassword=secret\n"), "");
    // The changed line is rewritten as key=value and loses its blanks. Its neighbours keep their
    // spelling, such as the tab after ejectOnDone.
    EXPECT_EQ(readText(mainPath),
              "# by hand\nlogLevel=3\ndevice.X-1.CD-R=8\nejectOnDone\tOn\nspoolDir=/old\ndevice.X-1.DVD+R=16\n"
              "showUsers=off\n");
}

}  // namespace
}  // namespace pyrelle
