/*
 * Runs the recording tests in a process set up by startLikeTheServer.
 */
#include <gtest/gtest.h>

#include "TestMain.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    pyrelle::startLikeTheServer();
    return RUN_ALL_TESTS();
}
