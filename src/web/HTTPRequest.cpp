/*
 * Turns the bytes of one request into a method, a target, a protocol and the few headers the
 * server acts on. RequestInput delivers the bytes from a stream or from memory and can take one
 * back, which lets the tokenizer stop at a separator without losing it. The HTTPRequest
 * constructor pulls tokens until the empty line and then ends the head count. The body is read
 * afterwards from the same input with readBody, and decodeFormFields splits it into keys and
 * values.
 */
#include "web/HTTPRequest.h"

#include <poll.h>
#include <strings.h>

#include <cstring>
#include <ctime>

#include "base/BufferedInputStream.h"
#include "base/Exception.h"
#include "log/Log.h"

namespace pyrelle {

int RequestInput::readSeconds = 30;

// Monotonic time, so setting the wall clock neither shortens nor extends a deadline.
static int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The value -2 in pushed means that no byte was put back, since -1 is itself a value that can be
// put back (end of input). The deadline starts here, so one object serves one request.
RequestInput::RequestInput(BufferedInputStream* in)
    : stream(in), data(nullptr), length(0), pos(0), pushed(-2), headBytes(0), inHead(true),
      deadlineMs(nowMs() + (int64_t)readSeconds * 1000) {}

// Memory input does not wait, so the deadline of 0 is not looked at.
RequestInput::RequestInput(const char* bytes, size_t n)
    : stream(nullptr), data(bytes), length(n), pos(0), pushed(-2), headBytes(0), inHead(true), deadlineMs(0) {}

// A slow client may send one byte a second; the deadline bounds the whole
// request, so it cannot hold the connection thread for ever.
int RequestInput::fromStream() {
    // The wait gets the time that is left, not the full limit: with 30 seconds allowed and 12 used
    // up, it lasts at most 18000 ms.
    if (stream->available() == 0) {
        int64_t left = deadlineMs - nowMs();
        if (left <= 0 || !stream->waitForInput((int32_t)left)) throw new Exception("request timeout");
    }
    return stream->read();
}

int RequestInput::next() {
    int c;
    if (pushed != -2) {
        c = pushed;
        pushed = -2;
    } else if (stream) {
        c = fromStream();
    } else {
        c = pos < length ? (unsigned char)data[pos++] : -1;
    }
    // End of input is not counted. Byte 16384 of the head still passes, the next one throws.
    if (inHead && c >= 0 && ++headBytes > MAX_HEAD) throw new Exception("request header too long");
    return c;
}

void RequestInput::unread(int c) {
    pushed = c;
    // Takes the byte out of the count again, so one that is read twice counts once.
    if (inHead && c >= 0) headBytes--;
}

bool RequestInput::readBody(std::string& out, int64_t n) {
    inHead = false;
    // The block reads below bypass next(), so a byte put back earlier has to go into the body
    // first.
    if (n > 0 && pushed != -2) {
        if (pushed < 0) return false;
        out += (char)pushed;
        pushed = -2;
        n--;
    }
    char chunk[4096];
    while (n > 0) {
        // Asks for no more than the body still lacks; what follows it belongs to the next request
        // on the connection.
        int32_t want = n < (int64_t)sizeof chunk ? (int32_t)n : (int32_t)sizeof chunk;
        int32_t got;
        if (stream) {
            if (stream->available() == 0) {
                int64_t left = deadlineMs - nowMs();
                if (left <= 0 || !stream->waitForInput((int32_t)left)) throw new Exception("request timeout");
            }
            got = stream->read(chunk, want);
        } else {
            got = pos < length ? (int32_t)((length - pos) < (size_t)want ? length - pos : want) : -1;
            if (got > 0) {
                memcpy(chunk, data + pos, got);
                pos += got;
            }
        }
        // On a short body the part that did arrive stays in out.
        if (got <= 0) return false;
        out.append(chunk, got);
        n -= got;
    }
    return true;
}

// Skips blanks and control characters up to a line end or a word. A colon or comma is a word of
// its own, so "Host: a:80" gives Host, colon, a, colon, 80.
HTTPRequest::Token HTTPRequest::token(std::string& word) {
    word.clear();
    int c;
    for (;;) {
        c = in.next();
        if (c < 0) return END;
        if (c == '\r') {
            int d = in.next();
            // A lone CR ends the line too. The byte after it goes back, even when it is the end of
            // input, which the next call then reports.
            if (d != '\n') in.unread(d);
            return EOL;
        }
        if (c == '\n') return EOL;
        if (c > 32) break;
    }
    word += (char)c;
    if (c == ':' || c == ',') return WORD;
    // A run longer than 1024 bytes is cut here and its rest arrives as the next word.
    while (word.size() < 1024) {
        c = in.next();
        if (c < 0) return WORD;
        if (c <= 32 || c == ':' || c == ',') {
            in.unread(c);
            break;
        }
        word += (char)c;
    }
    return WORD;
}

static bool isMethod(const String& method, const char* name) { return method.equalsIgnoreCase(name); }

bool HTTPRequest::isHttpMethod() const {
    return isMethod(method, "GET") || isMethod(method, "HEAD") || isMethod(method, "POST");
}

// A decimal integer as Content-Length gives it: leading blanks, one minus
// sign, digits; values far beyond the body limit stop growing.
static int64_t parseLength(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') i++;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        i++;
    }
    int64_t value = 0;
    bool digits = false;
    for (; i < text.size(); i++) {
        char c = text[i];
        if (c < '0' || c > '9') throw new Exception(scratch.append("invalid integer <")->append(text.c_str())->append(">"));
        digits = true;
        // One more digit is taken only below 2^40, so the value stays under about 1.1e13 and
        // cannot overflow, while later characters are still checked.
        if (value < ((int64_t)1 << 40)) value = value * 10 + (c - '0');
    }
    // Reached for an empty value or a lone minus sign.
    if (!digits) throw new Exception(scratch.append("invalid integer <")->append(text.c_str())->append(">"));
    return negative ? -value : value;
}

HTTPRequest::HTTPRequest(RequestInput& input) : in(input) {
    std::string word;
    if (token(word) != WORD) throw new Exception("method expected");
    method = word.c_str();
    // Any other method (PYRL) leaves the rest of the input unread.
    if (!isHttpMethod()) return;

    if (token(word) != WORD) throw new Exception("URI expected");
    std::string target = word;
    Token t = token(word);
    while (t == WORD && word == ":") {
        target += ':';
        if (token(word) != WORD) throw new Exception("protocol expected");
        target += word;
        t = token(word);
    }
    uri = target.c_str();
    if (t != WORD) throw new Exception("protocol expected");
    protocol = word.c_str();
    if (token(word) != EOL) throw new Exception("EOL expected");

    for (;;) {
        std::string name;
        t = token(name);
        if (t == EOL) break;
        if (t != WORD || token(word) != WORD || word != ":") throw new Exception(": expected");
        std::string value;
        std::string first;
        int words = 0;
        while ((t = token(word)) == WORD) {
            if (words == 0) first = word;
            // Words beyond the first 1000 are still consumed, so the line is read to its end, but
            // no longer kept.
            if (words < 1000) {
                if (words > 0) value += ' ';
                value += word;
            }
            words++;
            if (strcasecmp(name.c_str(), "Accept-Language") == 0 && word != ",") addLanguage(word.c_str());
        }
        // Only the first word counts, which drops a port: "example:8080" gives "example".
        if (strcasecmp(name.c_str(), "Host") == 0) {
            host = first.c_str();
        } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            // Words were joined with blanks, so a value of two numbers throws. A repeated header
            // replaces the earlier value.
            contentLength = parseLength(value);
        } else if (strcasecmp(name.c_str(), "Connection") == 0 && strcasestr(value.c_str(), "close") != nullptr) {
            connectionClose = true;
        }
        if (log.traced("HTTPRequest")) log.trace("HTTPRequest", "- <%s> <%s>", name.c_str(), value.c_str());
        // Input that ends inside a header line is refused, as only an empty line completes the
        // head.
        if (t == END) throw new Exception(": expected");
    }
    in.headDone();
}

void HTTPRequest::addLanguage(const char* word) {
    size_t n = strlen(word);
    if (languageCount >= MAX_LANGUAGES || n < 2) return;
    AcceptedLanguage entry;
    char a = word[0], b = word[1];
    // Adding 32 maps A..Z onto a..z (68 becomes 100) and no other code up to 96 into that range,
    // so the check below drops whatever was not a letter. The country does the same in reverse.
    if ((unsigned char)a <= 96) a += 32;
    if ((unsigned char)b <= 96) b += 32;
    if (a < 'a' || a > 'z' || b < 'a' || b > 'z') return;
    entry.language[0] = a;
    entry.language[1] = b;
    entry.language[2] = 0;
    size_t after = 2;
    if (n >= 5 && (word[2] == '-' || word[2] == '_')) {
        char c = word[3], d = word[4];
        if ((unsigned char)c > 90) c -= 32;
        if ((unsigned char)d > 90) d -= 32;
        if (c < 'A' || c > 'Z' || d < 'A' || d > 'Z') return;
        entry.country[0] = c;
        entry.country[1] = d;
        after = 5;
    } else {
        entry.country[0] = ' ';
        entry.country[1] = ' ';
    }
    entry.country[2] = 0;
    entry.quality = 100;
    if (strncmp(word + after, ";q=", 3) == 0) {
        // For ";q=0.85" the zero is skipped, the first decimal gives 80 and the second adds 5.
        size_t p = after + 3;
        while (word[p] == '0') p++;
        if (word[p] == '.' && word[p + 1] >= '0' && word[p + 1] <= '9')
            entry.quality = 10 * (word[p + 1] - '0');
        else
            entry.quality = 100;
        // word[p] and word[p + 1] exist here (the text ends in a NUL), so
        // p + 2 is in range whenever word[p + 1] is not the end.
        if (word[p] != 0 && word[p + 1] != 0 && word[p + 2] >= '0' && word[p + 2] <= '9')
            entry.quality += word[p + 2] - '0';
        // Needed for input such as ";q=1.5", which comes to 105 above.
        if (entry.quality > 100) entry.quality = 100;
    }
    // Equal qualities keep their order of arrival: with 100 and 80 in the list, a new 80 goes last
    // and a new 90 between them.
    int at = languageCount;
    while (at > 0 && languages[at - 1].quality < entry.quality) at--;
    for (int i = languageCount; i > at; i--) languages[i] = languages[i - 1];
    languages[at] = entry;
    languageCount++;
    if (log.traced("AcceptLanguage"))
        log.trace("AcceptLanguage", "%c%c%c%c %d", entry.language[0], entry.language[1], entry.country[0],
                  entry.country[1], entry.quality);
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" a blank, "%hh" the byte (not hex, or 128 and above: "_").
static std::string decodeFormText(const std::string& body, size_t from, size_t to) {
    std::string out;
    out.reserve(to - from);
    for (size_t i = from; i < to; i++) {
        char c = body[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < to) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. A "%" with fewer than two characters
            // after it is copied as it is.
            int hi = hexValue(body[i + 1]), lo = hexValue(body[i + 2]);
            int v = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
            out += v < 0 || v >= 128 ? '_' : (char)v;
            // Both characters are skipped even when they are not hex, so "%zz" gives a single "_".
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

static bool isFieldEnd(char c) { return c == '&' || c == '\r' || c == '\n'; }

std::vector<std::pair<std::string, std::string>> decodeFormFields(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t i = 0;
    const size_t n = body.size();
    while (i < n) {
        size_t end = i;
        while (end < n && !isFieldEnd(body[end])) end++;
        // The search may run past this field or find nothing (npos); both fail the comparison with
        // end. For "a=b=c" the key is a and the value "b=c".
        size_t equals = body.find('=', i);
        if (equals < end) {
            std::string key = decodeFormText(body, i, equals);
            size_t first = key.find_first_not_of(' ');
            size_t last = key.find_last_not_of(' ');
            key = first == std::string::npos ? std::string() : key.substr(first, last - first + 1);
            // A key with a blank inside names no item, as in the form text.
            if (!key.empty() && key.find(' ') == std::string::npos) {
                fields.emplace_back(key, decodeFormText(body, equals + 1, end));
            }
        }
        // Steps over the separator. The empty piece between a CR and its LF has no "=" and adds
        // nothing.
        i = end + 1;
    }
    return fields;
}

}  // namespace pyrelle
