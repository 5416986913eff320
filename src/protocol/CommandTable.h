#pragma once
#include <cstdint>

#include "protocol/Server.h"

namespace pyrelle {

// One command of the native protocol: its name, how many arguments it
// takes, what a wrong count answers, and its handler.
struct CommandEntry {
    static const int8_t ANY = -1;

    // Flags of commands with special rules.
    static const uint8_t USAGE_REPLY = 1;  // a wrong count is answered with err(usage), not thrown
    static const uint8_t NO_REPLY = 2;     // outside a wait the command sends nothing at all
    static const uint8_t PASSWORD = 4;     // argument `passwordArg` is masked in the line buffer (logs, saved lines)

    const char* name;
    int8_t minArgs;
    int8_t maxArgs;        // ANY: not checked
    const char* usage;     // message for a wrong count; nullptr: "error in command"
    uint8_t flags;
    int8_t passwordArg;    // 1-based index of the password word, 0 none
    Server::Handler handler;
};

// The one sorted table of the commands a connection understands, looked up
// without regard to case.
class CommandTable {
public:
    static const CommandEntry* find(const char* name);
    static const CommandEntry* begin();
    static int size();
    // Throws (or, for USAGE_REPLY, answers) when argc does not fit; returns
    // false when the command must not run.
    static bool checkArguments(Server& connection, const CommandEntry& entry, int argc);
};

}  // namespace pyrelle
