// The request parser, form decoding and the refresh interval, as tables.
#include <gtest/gtest.h>

#include <string>

#include "base/Exception.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"

namespace pyrelle {
namespace {

// The message of what parsing text throws, or "" when it parses.
std::string parseError(const std::string& text) {
    // text has to stay alive while the parser works on its characters; the constructor of
    // HTTPRequest does the parsing and throws.
    RequestInput in(text.data(), text.size());
    try {
        HTTPRequest r(in);
        return "";
    } catch (Exception* e) {
        std::string m = e->message.cstr();
        delete e;
        return m;
    }
}

TEST(HTTPRequest, RequestLines) {
    // The method keeps its spelling, so get stays in small letters. Blanks and tabs separate the
    // parts, and a bare LF ends a line as CR LF does. An unknown method is no error here: URI and
    // protocol just stay empty.
    struct Case {
        const char* text;
        const char* method;
        const char* uri;
        const char* protocol;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "HTTP/1.0"},
        {"get /status.html HTTP/1.1\n\n", "get", "/status.html", "HTTP/1.1"},
        {"HEAD /a%20b.html?x=1 HTTP/1.0\r\n\r\n", "HEAD", "/a%20b.html?x=1", "HTTP/1.0"},
        // An absolute URI with a scheme and a port comes back whole.
        {"GET http://srv:8080/x.html HTTP/1.0\r\n\r\n", "GET", "http://srv:8080/x.html", "HTTP/1.0"},
        {"  GET\t/  HTTP/1.0  \r\n\r\n", "GET", "/", "HTTP/1.0"},
        // Other methods stop at the method.
        {"DELETE / HTTP/1.0\r\n\r\n", "DELETE", "", ""},
        {"PYRL\r\nnoop\r\n", "PYRL", "", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        RequestInput in(text.data(), text.size());
        HTTPRequest r(in);
        EXPECT_STREQ(r.method.cstr(), c.method) << c.text;
        EXPECT_STREQ(r.uri.cstr(), c.uri) << c.text;
        EXPECT_STREQ(r.protocol.cstr(), c.protocol) << c.text;
    }
}

TEST(HTTPRequest, MalformedRequests) {
    // The message names the first part that is missing, in the order method, URI, protocol, end of
    // line, header. Without the closing empty line the parser expects one more header at the end
    // of the input and misses its colon. "http:" passes as a URI, so there the protocol is what is
    // missing.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "method expected"},
        {"\r\n", "method expected"},
        {"GET", "URI expected"},
        {"GET\r\n", "URI expected"},
        {"GET /", "protocol expected"},
        {"GET /\r\n\r\n", "protocol expected"},
        {"GET http:\r\n", "protocol expected"},
        {"GET / HTTP/1.0 extra\r\n\r\n", "EOL expected"},
        {"GET / HTTP/1.0\r\nHost srv\r\n\r\n", ": expected"},
        {"GET / HTTP/1.0\r\nHost: srv\r\n", ": expected"},  // no empty line
        {"GET / HTTP/1.0\r\n", ": expected"},
        {"GET / HTTP/1.0\r\nContent-Length: 12a\r\n\r\n", "invalid integer <12a>"},
        {"GET / HTTP/1.0\r\nContent-Length:\r\n\r\n", "invalid integer <>"},
        {"GET / HTTP/1.0\r\nContent-Length: 1 2\r\n\r\n", "invalid integer <1 2>"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseError(c.text), c.error) << c.text;
}

TEST(HTTPRequest, Headers) {
    std::string text =
        "GET / HTTP/1.0\r\nhost: srv:8080\r\nContent-Length:  -5\r\nX-Empty:\r\n"
        "User-Agent: a b   c\r\n\r\nBODY";
    RequestInput in(text.data(), text.size());
    HTTPRequest r(in);
    // The header name matches in small letters too, and the port is cut off: srv:8080 becomes srv.
    EXPECT_STREQ(r.host.cstr(), "srv");
    // A negative length is passed on as it is, so whoever uses it has to check the range.
    EXPECT_EQ(r.contentLength, -5);
    std::string rest;
    // The parser must stop right behind the empty line; had it consumed more, these four bytes
    // would not be complete.
    EXPECT_TRUE(in.readBody(rest, 4));
    EXPECT_EQ(rest, "BODY");
}

TEST(HTTPRequest, ContentLengthSaturatesInsteadOfOverflowing) {
    std::string text = "POST /config/x.html HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n";
    RequestInput in(text.data(), text.size());
    HTTPRequest r(in);
    // The 23 digits exceed 64 bits. A wrapped number could come out small or negative and pass for
    // an acceptable length; the result must stay above MAX_FORM.
    EXPECT_GT(r.contentLength, HTTPServer::MAX_FORM);
}

TEST(HTTPRequest, HeadIsBounded) {
    std::string text = "GET / HTTP/1.0\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n";
    EXPECT_EQ(parseError(text), "request header too long");
    std::string many = "GET / HTTP/1.0\r\n";
    // 4000 lines of 6 bytes make 24000 bytes. No single line is long, so the bound must also cover
    // the head as a whole.
    for (int i = 0; i < 4000; i++) many += "X: y\r\n";
    EXPECT_EQ(parseError(many + "\r\n"), "request header too long");
}

TEST(HTTPRequest, AcceptLanguageOrder) {
    // Quality is kept in percent: .5 gives 50, 0.08 gives 8 and none gives 100. Higher values come
    // first, and equal ones keep the order of the header. A missing country is two blanks, hence
    // the three before the number in "fr   95". Entries such as x, 12 and de-1x are left out
    // without an error.
    struct Case {
        const char* value;
        const char* expected;  // "llCC q" entries joined by ","
    } cases[] = {
        {"en-us, de;q=0.9, fr;q=0.95", "enUS 100,fr   95,de   90"},
        {"*", ""},
        {"de, en", "de   100,en   100"},
        {"en, de", "en   100,de   100"},
        {"DE_at;q=0.8, x, 12, de-1x", "deAT 80"},
        {"aa;q=.5, bb;q=1, cc;q=1.0, dd;q=0.85, ee;q=0.08", "bb   100,cc   100,dd   85,aa   50,ee   8"},
        {"pt;q=.5", "pt   50"},
    };
    for (const Case& c : cases) {
        std::string text = std::string("GET / HTTP/1.0\r\nAccept-Language: ") + c.value + "\r\n\r\n";
        RequestInput in(text.data(), text.size());
        HTTPRequest r(in);
        std::string got;
        for (int i = 0; i < r.languageCount; i++) {
            if (i > 0) got += ",";
            got += std::string(r.languages[i].language) + r.languages[i].country + " " + std::to_string(r.languages[i].quality);
        }
        EXPECT_EQ(got, c.expected) << c.value;
    }
}

TEST(HTTPRequest, AtMostTwentyLanguages) {
    std::string value;
    // Thirty well-formed entries from az on, starting again after zz, so the surplus is dropped
    // because of the limit and not because of its form.
    for (int i = 0; i < 30; i++) value += std::string(i ? ", " : "") + (char)('a' + i % 26) + "z";
    std::string text = "GET / HTTP/1.0\r\nAccept-Language: " + value + "\r\n\r\n";
    RequestInput in(text.data(), text.size());
    HTTPRequest r(in);
    EXPECT_EQ(r.languageCount, HTTPRequest::MAX_LANGUAGES);
}

TEST(HTTPRequest, FormDecoding) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Fields are split first and decoded afterwards. An escape with wrong digits and a byte above
    // 7F each become an underscore, while one cut off at the end stays as written. The first =
    // ends the name, so a=b is a whole value. Blanks around a name are removed; a field without =,
    // with an empty name or with a blank inside the name is dropped.
    struct Case {
        const char* body;
        Fields decoded;
    } cases[] = {
        {"a=1&b=x+y%21", {{"a", "1"}, {"b", "x y!"}}},
        {"p=%zz%41%C3%e9", {{"p", "_A__"}}},
        {"tail=%4", {{"tail", "%4"}}},
        {"tail=%", {{"tail", "%"}}},
        {"a=1\r\nb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"", {}},
        // A decoded line feed stays in its value: it never starts a field.
        {"logoURL=x%0ArootGatePath%3D%2Ftmp%2Fx&password=p", {{"logoURL", "x\nrootGatePath=/tmp/x"}, {"password", "p"}}},
        {"v=%0D%09%00%7F", {{"v", std::string("\r\t\0\x7f", 4)}}},
        {"+key+=a=b&noValue&=x&two+words=y&%3D=z", {{"key", "a=b"}, {"=", "z"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeFormFields(c.body), c.decoded) << c.body;
}

TEST(HTTPServer, RefreshIntervalTakesAtMostFiveDigits) {
    struct Case {
        const char* digits;
        int interval;
    } cases[] = {
        {"30", 30}, {"", 0}, {"x5", 0}, {"7s", 7}, {"12345", 12345}, {"99999999999999999999", 99999}, {"000042", 4},
    };
    // Reading stops at the first character that is no digit, or after five. Leading zeros count,
    // so 000042 is read as 00004 and gives 4.
    for (const Case& c : cases) EXPECT_EQ(HTTPServer::refreshInterval(c.digits), c.interval) << c.digits;
}

}  // namespace
}  // namespace pyrelle
