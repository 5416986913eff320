#pragma once

namespace pyrelle {

// Sends one mail with the system's mail program, run without a shell; "--"
// keeps an address beginning with "-" from being read as an option.
class MailSender {
public:
    // True when mail ended with status 0.
    static bool send(const char* subject, const char* address, const char* text);
};

}  // namespace pyrelle
