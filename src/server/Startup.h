#pragma once
#include <sys/types.h>

namespace pyrelle {

// Version text of the start line, the usage text and the greeting.
extern const char* const kVersion;

// Process id recorded right after going to the background; the SIGTERM
// handler tells the main thread by it.
extern pid_t mainPid;

class ReloadChecks;

// The tool, permission and drive checks every reload of the process's
// configuration runs (they fill the process's drive table).
ReloadChecks& reloadChecks();

// Makes the run-time objects that depend on the configuration, when the
// configuration is usable (problem level at most 99).
void applyConfiguration();

void installSignalHandlers();

// The whole start-up and the accept loop; returns only through exit().
int serverMain(int argc, char** argv);

}  // namespace pyrelle
