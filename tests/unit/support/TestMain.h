#pragma once
// The process-wide settings the server makes at start-up that the process
// runner and the converters rely on, for the test mains that need them.
#include <csignal>
#include <sys/stat.h>

#include "config/Config.h"
#include "log/Log.h"
#include "tools/Process.h"

namespace pyrelle {

// As in the server: a handler, not SIG_IGN, so children get the default
// disposition back on exec while our writes to a closed pipe fail with EPIPE.
inline void ignoreSigPipe(int) {}

// SIGPIPE as above, and the log (and the process runner's traces) in logDir
// of the configuration.
inline void startLikeTheServer() {
    signal(SIGPIPE, ignoreSigPipe);
    config.startUp();
    mkdir(config.getActiveValue("logDir").cstr(), 0700);
    Process::setLogDir(config.getActiveValue("logDir").cstr());
    log.open(false);
}

}  // namespace pyrelle
