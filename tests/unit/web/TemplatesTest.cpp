// Language variants, dictionaries, placeholders, responses and the page
// building of serve, on a web directory of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "TestFiles.h"
#include "base/Exception.h"
#include "base/PrintWriter.h"
#include "config/Config.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"

namespace pyrelle {
namespace {

std::string dir() { return config.getActiveValue("httpDir").cstr(); }

// Creates just the last directory level, so every level above it must exist. The result of mkdir
// is ignored because an existing parent is normal: for "t.html" the parent is dir() itself.
// Nothing here removes the file again, so later tests can still find it.
void put(const std::string& relative, const std::string& text) {
    std::string path = dir() + "/" + relative;
    std::string parent = path.substr(0, path.rfind('/'));
    mkdir(parent.c_str(), 0700);
    writeText(path, text);
}

// The order of the members matters. They are initialised as declared, in is built from the data of
// text and request from in, so moving text below them would read a string not yet constructed.
struct Request {
    std::string text;
    RequestInput in;
    HTTPRequest request;
    Request(const std::string& uri, const std::string& headers = "")
        : text("GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n"), in(text.data(), text.size()), request(in) {}
};

// The body serve makes for uri, or "404" when it throws.
std::string page(const std::string& uri, const std::string& headers = "", const char* peer = "127.0.0.1") {
    // Each line in headers must bring its own "\r\n", as the constructor appends just the blank
    // line that ends the request.
    Request r(uri, headers);
    HTTPResponse response;
    try {
        HTTPServer::serve(r.request, response, String(peer));
    } catch (Exception* e) {
        // The exception arrives as a pointer, so the handler has to free it.
        delete e;
        return "404";
    }
    return response.body;
}

TEST(Templates, Replace) {
    // The inserted value contains the pattern itself. A search resumed at the start of the
    // insertion instead of behind it would match again without end.
    std::string t = "a@X@b@X@";
    templates::replace(t, "@X@", "<@X@>");
    EXPECT_EQ(t, "a<@X@>b<@X@>");  // an inserted value is not expanded again
}

TEST(Templates, DictionaryLookup) {
    // "Prefix" stands before "PrefixLonger" to catch a match on part of a key. A backslash at the
    // end of a line joins the next one: "ends" is joined to an empty line and keeps its trailing
    // space, while "atEnd" has nothing left to join.
    std::string dict =
        "plain = Plain text\n"
        "spaced   =   x y\n"
        "Prefix = wrong\n"
        "PrefixLonger = right\n"
        "joined = one \\\ntwo\n"
        "ends = last \\\n\nnext = n\n"
        "atEnd = tail \\\n";
    struct Case {
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"plain", true, "Plain text"}, {"spaced", true, "x y"},       {"PrefixLonger", true, "right"},
        {"joined", true, "one two"},   {"ends", true, "last "},       {"atEnd", true, "tail "},
        {"missing", false, ""},        {"next", true, "n"},
    };
    for (const Case& c : cases) {
        std::string value;
        EXPECT_EQ(templates::lookup(dict, c.key, value), c.found) << c.key;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.key;
        }
    }
}

TEST(Templates, TranslateAndLanguageVariants) {
    put("messages", "Hello = Hello\nBye = Goodbye\n");
    // Bye is left out of the German dictionary.
    put("messages_de", "Hello = Hallo\n");
    put("t.html", "<i18n>Hello</i18n> <i18n>Bye</i18n> <i18n>Unknown key</i18n>");
    put("t_de.html", "Deutsch <i18n>Hello</i18n>");
    // A key without an entry is shown as its own text.
    EXPECT_EQ(page("/t.html"), "Hello Goodbye Unknown key");
    EXPECT_EQ(page("/t.html", "Accept-Language: de, en\r\n"), "Deutsch Hallo");
    // English first: the plain page and dictionary, though German ones exist.
    EXPECT_EQ(page("/t.html", "Accept-Language: en, de\r\n"), "Hello Goodbye Unknown key");
    // There are no French files, so the next accepted language decides.
    EXPECT_EQ(page("/t.html", "Accept-Language: fr, de\r\n"), "Deutsch Hallo");
}

TEST(Templates, PlaceholdersAndEscapedHost) {
    put("p.html", "@PRODUCT@ @VERSION@ @SERVER@:@PORT@ [@LOCALES@]");
    std::string body = page("/p.html", "Host: <script>x</script>\r\nAccept-Language: de-DE, en;q=0.5\r\n");
    // The host is escaped before it enters the page, "de-DE" becomes "de_DE" and the quality value
    // is dropped.
    EXPECT_EQ(body, "Pyrelle 2.6.3 &lt;script&gt;x&lt;/script&gt;:" + std::to_string(config.getActiveInt("portNo")) +
                        " [de_DE, en]");
}

TEST(Templates, IncludesAndDirectoryIndex) {
    put("head", "<head><meta name=\"x\">");
    put("header", "<body><div>top</div>");
    put("footer", "<div>bottom</div></body>");
    put("sub/index.html", "<html><head></head><body>in</body></html>");
    // Each include takes the place of a tag and brings that tag along: head replaces <head>,
    // header replaces <body> and footer replaces </body>.
    EXPECT_EQ(page("/sub"), "<html><head><meta name=\"x\"></head><body><div>top</div>in<div>bottom</div></body></html>");
    EXPECT_EQ(page("/missing.html"), "404");
}

TEST(Templates, StatusIntervalMetaRefresh) {
    put("status.html", "<html><head></head><body>#@STATUSNO@</body></html>");
    std::string body = page("/status.html?interval=30", "Host: srv\r\n");
    EXPECT_NE(body.find("<meta http-equiv=\"Refresh\" content=\"30; url=http://srv:" +
                        std::to_string(config.getActiveInt("portNo")) + "/status.html?interval=30\">"),
              std::string::npos)
        << body;
    // Of the 30 digits just the first five reach the page.
    EXPECT_NE(page("/status.html?interval=123456789012345678901234567890").find("content=\"12345; "), std::string::npos);
}

TEST(Templates, EditorMarkers) {
    put("config/menu", "MENU");
    put("config/e.html", "<!-- menu --> [@logLevel@] [@password@] [<!-- laser -->] [<!-- verify -->] [<!-- logLevelError -->] [<!-- other -->] @tooooooooooooooooooooooooolong@");
    std::string body = page("/config/e.html");
    std::string verify = config.getEditorBoolean("verify") ? " checked=\"checked\"" : "";
    // A known setting gives its value, password and logLevelError give nothing, and the laser,
    // other and overlong markers stay as written. The hidden "off" field precedes the checkbox
    // because browsers send nothing for an unchecked box.
    EXPECT_EQ(body, "MENU [" + std::to_string(config.getActiveInt("logLevel")) +
                        "] [] [<!-- laser -->] [<input type=\"hidden\" name=\"verify\" value=\"off\">"
                        "<input type=\"checkbox\" name=\"verify\" value=\"on\"" + verify + "> verify] [] [<!-- other -->] "
                        "@tooooooooooooooooooooooooolong@");
}

TEST(Templates, DateAndTimeTags) {
    put("d.html", "<yyyy/>-<mm/>-<dd/> <time/>");
    std::string body = page("/d.html");
    // Ten characters of date, a space and eight of time make 19. The assertion stops the test
    // before a shorter body is indexed.
    ASSERT_EQ(body.size(), 19u) << body;
    EXPECT_EQ(body[4], '-');
    EXPECT_EQ(body[13], ':');
}

TEST(Templates, Latin1UmlautBecomesUtf8OnUtf8Pages) {
    put("u.html", "charset=utf-8 \xF6");
    // The single byte F6 is U+00F6, which takes the two bytes C3 B6 in UTF-8.
    EXPECT_EQ(page("/u.html"), "charset=utf-8 \xC3\xB6");
}

TEST(Templates, StartArgumentsGoToTheSamePeerOnly) {
    put("start.jnlp", "<jnlp><argument>-x</argument></jnlp>");
    std::string mine = page("/start.jnlp?host=a&<b>=1", "", "10.0.0.1");
    // The query is split at "&", and each part is escaped and placed ahead of the argument already
    // in the file.
    EXPECT_EQ(mine, "<jnlp><argument>host=a</argument>\n\t\t<argument>&lt;b&gt;=1</argument>\n\t\t<argument>-x</argument></jnlp>");
    EXPECT_EQ(page("/start.jnlp", "", "10.0.0.1"), mine);  // within its time, for every request of that peer
    EXPECT_EQ(page("/start.jnlp", "", "10.0.0.2"), "<jnlp><argument>-x</argument></jnlp>");
}

TEST(HTTPResponse, ContentTypesAndErrorPage) {
    EXPECT_STREQ(HTTPResponse::contentType("/a/b.html"), "text/html");
    EXPECT_STREQ(HTTPResponse::contentType("x.png"), "image/png");
    EXPECT_STREQ(HTTPResponse::contentType("x.jnlp"), "application/x-java-jnlp-file");
    // Endings are compared with case, so this one gets the default type.
    EXPECT_STREQ(HTTPResponse::contentType("x.HTML"), "application/octet-stream");
    EXPECT_STREQ(HTTPResponse::contentType("noending"), "application/octet-stream");
    HTTPResponse r;
    r.notImplemented();
    EXPECT_EQ(r.body, "<html>\n<head><title>Not Implemented</title></head>\n<body><h1>Error 501: Not Implemented</h1></body>\n</html>\n");
}

TEST(HTTPResponse, FileSentInPiecesWithItsLength) {
    // Larger than the 4096 byte read buffer, yet small enough for a usual Linux pipe of 65536
    // bytes. The same thread writes everything before it reads, so content beyond the pipe's
    // capacity would block send forever.
    std::string content(10000, 'z');
    put("f.bin", content);
    HTTPResponse r;
    r.setBodyFile((dir() + "/f.bin").c_str());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        // The block destroys out while its descriptor is still open.
        PrintWriter out(fds[1]);
        r.send(out);
    }
    // Without this, read would wait for more data instead of returning 0 at the end.
    close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
    close(fds[0]);
    // Counts the body alone, without the header bytes.
    EXPECT_EQ(r.bytesSent, 10000);
    EXPECT_EQ(got.substr(0, got.find("\r\n\r\n")),
              "HTTP/1.0 200 OK\r\nServer: Pyrelle/2.6.3\r\nConnection: close\r\nContent-Length: 10000\r\nContent-Type: application/octet-stream");
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), content);
}

}  // namespace
}  // namespace pyrelle
