// Test main of the audio tests: the process-wide settings the server makes at
// start-up that the converters rely on, and the audio fixtures.
#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "TestMain.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    pyrelle::startLikeTheServer();
    testing::AddGlobalTestEnvironment(new pyrelle::AudioFixtures());
    return RUN_ALL_TESTS();
}
