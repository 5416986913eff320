#pragma once
#include <ctime>
#include <string>

namespace pyrelle {

class Server;

// The mail to an account's owner when a job of the account ends: an offline
// burn, or one that took at least mailOwnerAfterSeconds, finished or failed.
// The address comes from the accounts file; the subject is fixed text, so
// that nothing of the client's reaches the mail program's command line but
// an address that passed validAddress. Off when installed without it.
class OwnerMail {
public:
    // Whether a job that ran `seconds` is mailed about.
    static bool wanted(bool installed, bool offline, time_t seconds, int limitSeconds);
    // A plain address for the mail program's command line: one "@" with
    // text on both sides, printable ASCII without blanks, quotes,
    // backslashes or angle brackets, not beginning with "-".
    static bool validAddress(const char* address);
    // The text of the mail.
    static std::string text(const Server& c, const char* what, const char* result, time_t seconds);
    // Mails the owner of c's account when wanted; what: "burn" or "copy",
    // result "OK" or the error. Never throws; a mail that cannot be sent is
    // logged.
    static void jobEnded(const Server& c, const char* what, const char* result);
};

}  // namespace pyrelle
