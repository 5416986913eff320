// Test main of the audio tests: the process-wide settings the server makes at
// start-up that the converters rely on.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include "AudioTestSupport.h"
#include "config/Config.h"
#include "log/Log.h"

namespace {

// As in the server: a handler, not SIG_IGN, so children get the default
// disposition back on exec while our writes to a closed pipe fail with EPIPE.
void sigPipe(int) {}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    signal(SIGPIPE, sigPipe);
    mkdir(pyrelle::config.getActiveValue("logDir").cstr(), 0700);
    pyrelle::log.open(false);
    testing::AddGlobalTestEnvironment(new pyrelle::AudioFixtures());
    return RUN_ALL_TESTS();
}
