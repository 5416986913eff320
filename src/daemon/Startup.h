#pragma once
#include <sys/types.h>

namespace pyrelle {

class ReloadChecks;
class ServerSocket;

// Process id recorded right after going to the background.
extern pid_t mainPid;

// The tool, permission and drive checks every reload of the process's
// configuration runs (they fill the process's drive table).
ReloadChecks& reloadChecks();

// Fatal signals, SIGPIPE, and the thread that takes SIGHUP and SIGTERM.
// SIGTERM asks the server to end: it is logged, Shutdown is requested and
// the listening socket is shut, so that the accept loop returns.
void installSignalHandlers(ServerSocket* listening);

class Socket;

// Takes over an accepted connection (of the plain port, or the decrypted
// side of a TLS one): the web pool finds out what it speaks, or, when the
// pool cannot run, a connection thread of its own.
void startConnection(Socket* socket);

// The whole start-up, the accept loop and the orderly end; returns the
// process's exit status (0 after SIGTERM).
int serverMain(int argc, char** argv);

}  // namespace pyrelle
