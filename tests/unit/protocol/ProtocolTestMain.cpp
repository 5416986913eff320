#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
    // As in the daemon: a write to a closed peer fails instead of ending us.
    signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
