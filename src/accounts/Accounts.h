#pragma once
#include <mutex>

namespace pyrelle {

// The user accounts of the native protocol, kept in the accounts file (path
// from the configuration, read again by every operation so hand edits count
// at once): one line "name:hash:e-mail" per account. Hashes are opaque text
// here (see PasswordHash.h). Every ":" in a name, hash or address becomes
// "_" before it is stored or looked up. Failures throw Exception* with the
// message the command layer answers with; the mutex serialises all changes.
class Accounts {
public:
    Accounts() = default;
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    // Fills the two buffers (size bytes each) with hash and e-mail of the
    // first complete line of that name, cut to size - 1; both are empty when
    // there is none. Takes no lock: the changes that rewrite lines replace
    // the file whole (renamed into place), so a read sees the old or the new
    // contents; addAccount appends its line in place with one write, so a
    // read sees the file without that line or with it (at most a part of it
    // while the write runs, which only a lookup of that very name could meet).
    void getByID(const char* name, char* passwordOut, char* eMailOut, int size);

    void addAccount(const char* name, const char* passwordHash, const char* eMail);
    // Returns normally only when the name exists with exactly this hash.
    void checkPassword(const char* name, const char* passwordHash);
    // The check of a login: returns normally only when the name exists and
    // typedPassword is its password ("Unknown user.", "Invalid password.").
    // A hash of the old form is then replaced by one of the current form;
    // when that rewrite fails, the login still succeeds.
    void login(const char* name, const char* typedPassword);
    // Every line of that name gets the new hash and the e-mail address of
    // the first complete one.
    void changePassword(const char* name, const char* newPasswordHash);
    void removeAccount(const char* name);

private:
    void replaceLines(const char* cleanName, const char* replacement);
    std::mutex lock;
};

// The current object; made and replaced by applying the configuration,
// null while the configuration has never been usable.
extern Accounts* accounts;

}  // namespace pyrelle
