#include <gtest/gtest.h>
#include <signal.h>

#include "protocol/Server.h"
#include "daemon/Connections.h"
#include "daemon/ServerObjects.h"

int main(int argc, char** argv) {
    // As in the daemon: a write to a closed peer fails instead of ending us.
    signal(SIGPIPE, SIG_IGN);
    // Wrong logins answer at once here; the test of the pause sets it.
    pyrelle::Server::wrongPasswordPause = 0;
    testing::InitGoogleTest(&argc, argv);
    // As the server's main routine: the owner of what a reload replaces.
    pyrelle::ServerObjects objects;
    // Its bookkeeping: connection numbers, counts, deferred reloads.
    pyrelle::installServerLinks();
    return RUN_ALL_TESTS();
}
