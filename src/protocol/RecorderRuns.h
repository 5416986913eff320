#pragma once
// What every recorder run of a connection shares (Recorders.cpp).
#include "base/String.h"

namespace pyrelle {

class Process;
class Server;

bool isDirectory(const char* path);
// The run's output goes to the connection's next per-run file.
void logRunTo(Server& c, Process& p);
// The path of the open session's first track; throws "no open session" or
// "empty session".
String firstTrackPath(Server& c);
// The program that builds the session's image: genisoimage (the configured
// mkisofs), or xorrisofs when the session holds a file ISO 9660 keeps only
// in several extents, which genisoimage cannot write.
String imageBuilderPath(Server& c);

}  // namespace pyrelle
