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

    // A login name longer than this would be cut in the spool's session ids.
    static const int MAX_LOGIN_LENGTH = 63;

    // nullptr for an acceptable name, otherwise the refusal:
    // "reserved user name" or "invalid user name".
    static const char* refusal(const char* name);

    // The refusal of a name at login ("invalid user name"), nullptr when it
    // may be looked up. Milder than refusal: an account made by hand in the
    // accounts file may have a name newAccount would not give (jean-luc);
    // refused is only what is unsafe as a path or as a field of a record.
    static const char* loginRefusal(const char* name);
};

}  // namespace pyrelle
