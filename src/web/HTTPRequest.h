#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/String.h"

namespace pyrelle {

class BufferedInputStream;

// The bytes of one request: from a connection's stream, with a deadline for
// the whole request and a bound on the size of its head, or from memory
// (tests, fuzzing). One byte can be put back.
class RequestInput {
public:
    // Whole-request time limit and head size bound of connections.
    static int readSeconds;             // 30; tests lower it
    static constexpr int32_t MAX_HEAD = 16384;

    RequestInput(BufferedInputStream* in);
    RequestInput(const char* data, size_t length);

    // Next byte 0..255, or -1 at the end of input. Throws Exception*
    // "request timeout" when the deadline passed and "request header too
    // long" past MAX_HEAD bytes while the head is read.
    int next();
    void unread(int c);
    // The head is read; from now on only the body counts.
    void headDone() { inHead = false; }
    // Up to n body bytes appended to out; false at end of input.
    bool readBody(std::string& out, int64_t n);

private:
    int fromStream();
    BufferedInputStream* stream;
    const char* data;
    size_t length;
    size_t pos;
    int pushed;
    int32_t headBytes;
    bool inHead;
    int64_t deadlineMs;
};

// One accepted language of "Accept-Language".
struct AcceptedLanguage {
    char language[3];  // two lowercase letters
    char country[3];   // two uppercase letters, or two blanks
    int quality;       // 0..100
};

// The request line and headers of one HTTP request. The body is
// left in the input. Throws Exception* "method expected", "URI expected",
// "protocol expected", "EOL expected", ": expected" or "invalid integer <v>".
class HTTPRequest {
public:
    static constexpr int MAX_LANGUAGES = 20;

    explicit HTTPRequest(RequestInput& input);

    // Adds one word of "Accept-Language" (in quality order).
    void addLanguage(const char* word);
    // Whether the method is GET, HEAD or POST (case ignored): only then
    // were the URI and headers read.
    bool isHttpMethod() const;

    String method;
    String uri;
    String protocol;
    String host;
    AcceptedLanguage languages[MAX_LANGUAGES];
    int languageCount = 0;
    String language;
    String country;
    bool languageChosen = false;
    // "Content-Length"; saturates far above any accepted length.
    int64_t contentLength = 0;
    // An editor form of this request was applied and saved.
    bool formSaved = false;
    // "Connection: close" was asked (an HTTP/1.1 client's end of a
    // persistent connection).
    bool connectionClose = false;

private:
    enum Token { WORD, EOL, END };
    Token token(std::string& word);
    RequestInput& in;
};

// The fields of a POST body: separated by "&", CR or LF; each the key up to
// its first "=" (blanks around it dropped; none without "=") and the value
// after it, both decoded: "+" a blank, "%hh" the byte (not hex or 128 and
// above: "_"). A decoded line feed stays inside its value.
std::vector<std::pair<std::string, std::string>> decodeFormFields(const std::string& body);

}  // namespace pyrelle
