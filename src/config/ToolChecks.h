#pragma once
// The pure halves of the tool checks: each reads one output line of a
// tool's version or help text, with no I/O.
#include "base/String.h"

namespace pyrelle {

// First line of "cdrecord -version" or "mkisofs -version": its first two
// words joined by one blank. False when the line has fewer than two words.
bool twoWordVersion(const char* line, String& version);

// First line of "growisofs -version": the text after "growisofs " at the
// start, or after "version " in a "growisofs by ..." line. False for other lines.
bool growisofsVersionText(const char* line, String& text);

// Major and minor number at the start of that text; the number of them read
// (a version is usable only when 2).
int growisofsVersionNumbers(const String& text, int& major, int& minor);

// One line of "mpg123 --longhelp", "ogg123 --version", "sox -h": true and
// the version when the line has the form that carries it.
bool mpg123VersionLine(const char* line, String& version);
bool ogg123VersionLine(const char* line, String& version);
bool soxVersionLine(const char* line, String& version);

}  // namespace pyrelle
