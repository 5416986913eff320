/*
 * Runs the mail program as a child process, feeds it the text through its input and reads its
 * output to the end before judging the exit status.
 */
#include "protocol/MailSender.h"

#include <cerrno>
#include <cstring>

#include "tools/Process.h"

namespace pyrelle {

bool MailSender::send(const char* subject, const char* address, const char* text) {
    Process mail("mail");
    mail.addArg("-s");
    mail.addArg("%s", subject);
    mail.addArg("--");
    mail.addArg("%s", address);
    mail.start(nullptr, false);
    int length = (int)strlen(text);
    int done = 0;
    char discard[512];
    while (done < length) {
        int n = mail.writeIn(text + done, length - done);
        if (n > 0) {
            done += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Keep its output flowing so that it can go on reading.
            while (mail.readOut(discard, sizeof discard) > 0) {
            }
            mail.waitInOut();
        } else if (!(n < 0 && errno == EINTR)) {
            break;  // it stopped reading
        }
    }
    // The closed input is the end of file that completes the message; waiting for output before
    // that could leave both sides waiting.
    mail.closeIn();
    while (mail.readLine(0) != nullptr) {
    }
    return mail.getResult() == 0;
}

}  // namespace pyrelle
