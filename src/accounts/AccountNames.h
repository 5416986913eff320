#pragma once

namespace pyrelle {

// The rules an account name must follow. A name becomes a directory of the
// projects (home directory) and the first part of session ids in the spool,
// so it must not reach outside them, must not be cut there, and must never
// equal the user text of an anonymous connection or a file of the log
// directory.
class AccountNames {
public:
    // Longer names are refused: the spool keeps the first 63 characters of
    // a user in a session id, so longer ones would share sessions.
    static const int MAX_LENGTH = 32;

    // nullptr for an acceptable name, otherwise the refusal:
    // "reserved user name" or "invalid user name".
    static const char* refusal(const char* name);
};

}  // namespace pyrelle
