// The drive controls of the editor: speed selectors, drive rows, checkboxes.
#include <gtest/gtest.h>

#include <string>

#include "TestFiles.h"
#include "config/Config.h"
#include "devices/DeviceEntry.h"
#include "devices/DeviceTable.h"
#include "web/EditorControls.h"

namespace pyrelle {
namespace {

// Takes over the String and copies its text before deleting it, so the tests can search the HTML
// without caring about ownership.
std::string control(String* s) {
    std::string t = s->cstr();
    delete s;
    return t;
}

class EditorControlsTest : public ::testing::Test {
protected:
    // Runs once for the suite: the configuration is shared and keeps these items, while SetUp
    // gives each test a fresh entry.
    static void SetUpTestSuite() {
        // One speed per medium in the order of DeviceEntry::MEDIA, which may not have more than
        // these twelve. The tests below expect 8 for CD-R and 2 for DVD+R.
        const int32_t speeds[] = {16, 8, 4, 0, 0, 0, 2, 0, 0, 0, 0, 0};
        for (int m = 0; m < DeviceEntry::MEDIA_COUNT; m++)
            config.addItem(new ConfigItem((std::string("device.X-1.") + DeviceEntry::MEDIA[m]).c_str(), speeds[m]));
        config.addItem(new ConfigItem("device.X-1.burnFree", true));
    }
    void SetUp() override {
        entry.modelKey = "device.X-1";
        // The angle brackets make the test of the device rows show whether the name is escaped for
        // HTML.
        entry.name = "X <1>";
    }
    DeviceEntry entry;
};

TEST_F(EditorControlsTest, SpeedSelectOffersTheSpeedsOfTheMedium) {
    std::string cd = control(EditorControls::speedSelect(entry, "CD-R"));
    // rfind with position 0 can match only at the start, so this checks how the control begins.
    EXPECT_EQ(cd.rfind("<select name=\"device.X-1.CD-R\" size=\"1\"><option value=\"0\">-</option><option value=\"1\">1x", 0), 0u) << cd;
    EXPECT_NE(cd.find("<option selected value=\"8\">8x</option>"), std::string::npos) << cd;
    for (const char* s : {">1x<", ">2x<", ">16x<", ">20x<", ">64x<"}) EXPECT_NE(cd.find(s), std::string::npos) << s;
    // Values that lie between the offered steps, or above the last one, must be absent.
    for (const char* s : {">3x<", ">18x<", ">66x<"}) EXPECT_EQ(cd.find(s), std::string::npos) << s;
    std::string dvd = control(EditorControls::speedSelect(entry, "DVD"));
    EXPECT_NE(dvd.find(">32x<"), std::string::npos);
    EXPECT_EQ(dvd.find(">36x<"), std::string::npos);
    std::string plus = control(EditorControls::speedSelect(entry, "DVD+R"));
    EXPECT_NE(plus.find("<option selected value=\"2\">2x</option><option value=\"4\">4x</option>"
                        "<option value=\"6\">6x</option><option value=\"8\">8x</option></select>\n"),
              std::string::npos)
        << plus;
    DeviceEntry other;
    other.modelKey = "device.none";
    EXPECT_EQ(thrownMessage([&] { delete EditorControls::speedSelect(other, "CD"); }), "device.none.CD does not exist");
    // The item exists but holds a boolean, so the failure differs from that of the missing item
    // above. The delete frees the result if nothing is thrown.
    EXPECT_EQ(thrownMessage([&] { delete EditorControls::speedSelect(entry, "burnFree"); }), "Integer expected");
}

TEST_F(EditorControlsTest, SpeedSelectOffersAndSelectsTheValueInEffect) {
    // A drive reports speeds beyond the usual choices (the virtual DVD
    // writer 16x for DVD+R); the form must carry them back unchanged.
    struct Case {
        const char* medium;
        int32_t value;  // the editor value of the item
        int32_t own;    // the speed in the drive table
        const char* options;  // the options after "-" up to the end
    };
    // The list reaches at least to the larger of the value and the drive's own speed. DVD-R with
    // value 4 and speed 12 goes on to 12x and selects 4x. A value between two steps is inserted in
    // order, such as 5 between 4 and 6, and 66 follows 64. With 0 for both, DVD+R-DL still offers
    // up to 8x.
    static const Case cases[] = {
        {"DVD+R", 16, 16,
         "<option value=\"1\">1x</option><option value=\"2\">2x</option><option value=\"4\">4x</option>"
         "<option value=\"6\">6x</option><option value=\"8\">8x</option><option value=\"10\">10x</option>"
         "<option value=\"12\">12x</option><option value=\"14\">14x</option><option selected value=\"16\">16x</option>"},
        {"DVD-R", 4, 12,
         "<option value=\"1\">1x</option><option value=\"2\">2x</option><option selected value=\"4\">4x</option>"
         "<option value=\"6\">6x</option><option value=\"8\">8x</option><option value=\"10\">10x</option>"
         "<option value=\"12\">12x</option>"},
        {"DVD-RW", 5, 0,
         "<option value=\"1\">1x</option><option value=\"2\">2x</option><option value=\"4\">4x</option>"
         "<option selected value=\"5\">5x</option><option value=\"6\">6x</option><option value=\"8\">8x</option>"},
        {"CD-RW", 66, 0, "<option value=\"64\">64x</option><option selected value=\"66\">66x</option>"},
        // Blu-ray discs: the ladder up to 12x; double-layer DVDs as DVDs.
        {"BD-R", 2, 2,
         "<option value=\"1\">1x</option><option selected value=\"2\">2x</option><option value=\"4\">4x</option>"
         "<option value=\"6\">6x</option><option value=\"8\">8x</option><option value=\"10\">10x</option>"
         "<option value=\"12\">12x</option>"},
        {"DVD+R-DL", 0, 0,
         "<option value=\"1\">1x</option><option value=\"2\">2x</option><option value=\"4\">4x</option>"
         "<option value=\"6\">6x</option><option value=\"8\">8x</option>"},
    };
    DeviceEntry wide;
    wide.modelKey = "device.W-1";
    for (const Case& c : cases) {
        std::string key = std::string("device.W-1.") + c.medium;
        int index = config.findItem(key.c_str());
        // The shared configuration keeps its items, so one is added only if it is missing. The
        // editor value is then set in either case, as an existing item could hold another one.
        if (index < 0) config.addItem(new ConfigItem(key.c_str(), c.value));
        config.setEditorValueFromText(config.itemIndex(key.c_str()), std::to_string(c.value).c_str());
        // Finds the index of the medium by its name. Speeds set in earlier passes stay in wide,
        // which does no harm because each case uses another medium.
        for (int m = 0; m < DeviceEntry::MEDIA_COUNT; m++)
            if (std::string(DeviceEntry::MEDIA[m]) == c.medium) wide.speed(m) = c.own;
        std::string html = control(EditorControls::speedSelect(wide, c.medium));
        std::string tail = std::string(c.options) + "</select>\n";
        // Only the end is compared, because the select tag and the first options come before it;
        // for CD-RW the table lists just the last two.
        EXPECT_EQ(html.compare(html.size() - tail.size(), tail.size(), tail), 0) << c.medium << ": " << html;
        // The first and the last match are the same, so at most one option is selected.
        EXPECT_EQ(html.find(" selected"), html.rfind(" selected")) << html;
    }
}

TEST_F(EditorControlsTest, DeviceRowsAndBooleanControl) {
    deviceTable.setDeviceCount(1);
    deviceTable.getDevice(0).modelKey = "device.X-1";
    deviceTable.getDevice(0).name = "X <1>";
    std::string rows = control(EditorControls::deviceTableRows());
    // The device table is shared, so it is emptied as soon as the rows are built.
    deviceTable.setDeviceCount(0);
    EXPECT_EQ(rows.rfind("<tr><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">1</td>", 0), 0u) << rows;
    EXPECT_NE(rows.find(">X &lt;1&gt;</td>"), std::string::npos) << rows;
    size_t selects = 0;
    // Counts the selectors, one per medium. Moving on by one character is enough to get past the
    // match just found.
    for (size_t at = 0; (at = rows.find("<select", at)) != std::string::npos; at++) selects++;
    EXPECT_EQ(selects, size_t(DeviceEntry::MEDIA_COUNT));
    // A browser sends nothing for an unchecked box. The hidden field before it makes sure that
    // "off" arrives then.
    EXPECT_EQ(control(EditorControls::booleanControl(entry, "burnFree")),
              "<input type=\"hidden\" name=\"device.X-1.burnFree\" value=\"off\"><input type=\"checkbox\" "
              "name=\"device.X-1.burnFree\" value=\"on\" checked=\"checked\">\n");
    EXPECT_EQ(thrownMessage([&] { delete EditorControls::booleanControl(entry, "CD"); }), "invalid item in getEditorBoolean");
}

}  // namespace
}  // namespace pyrelle
