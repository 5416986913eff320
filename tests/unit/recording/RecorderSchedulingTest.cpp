#include "recording/RecorderScheduling.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "TestFiles.h"
#include "config/Config.h"

namespace pyrelle {
namespace {

// When the scheduler cannot be set directly (here: no such process), the
// helper gets the pid, "RR" and the priority as three arguments of its own;
// no shell reads them.
TEST(RecorderScheduling, FallsBackToTheHelperWithoutAShell) {
    ScratchDir dir("scheduling");
    std::string record = dir / "args";
    std::string helper = dir / "set scheduler;x";  // a shell would split and run this name
    writeText(helper, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + record + "'\nexit 0\n");
    chmod(helper.c_str(), 0700);
    ConfigItem* item = config.getItem(config.itemIndex("setSchedulerPath"));
    String* old = item->valueText(item->activeValue);
    item->setFromText(item->activeValue, helper.c_str());
    RecorderScheduling::raise(999999999);
    item->setFromText(item->activeValue, old->cstr());
    delete old;
    EXPECT_EQ(readText(record), "999999999\nRR\n97\n");
}

TEST(RecorderScheduling, NothingForAPidThatIsNotPositive) {
    ScratchDir dir("scheduling-none");
    std::string record = dir / "args";
    std::string helper = dir / "helper";
    writeText(helper, "#!/bin/sh\necho called > '" + record + "'\n");
    chmod(helper.c_str(), 0700);
    ConfigItem* item = config.getItem(config.itemIndex("setSchedulerPath"));
    String* old = item->valueText(item->activeValue);
    item->setFromText(item->activeValue, helper.c_str());
    RecorderScheduling::raise(0);
    RecorderScheduling::raise(-5);
    item->setFromText(item->activeValue, old->cstr());
    delete old;
    EXPECT_FALSE(exists(record));
}

}  // namespace
}  // namespace pyrelle
