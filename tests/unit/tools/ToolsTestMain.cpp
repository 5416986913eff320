// Test main of the tools tests: the process-wide settings the server makes
// at start-up that Process relies on.
#include <gtest/gtest.h>

#include "TestMain.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    pyrelle::startLikeTheServer();
    return RUN_ALL_TESTS();
}
