/*
 * Answers the requests of one connection. run() either hands the connection to the native protocol
 * or loops over answerOne, which parses a request, picks a page, the editor form or a refusal, and
 * has the answer written and logged. Pages go through getOrHead to serve, which fills the
 * placeholders of a text file in a fixed order. A page is made under the shared configReaders
 * lock, editor values are reset under the exclusive one, and a reload is started while this thread
 * holds neither.
 */
#include "web/HTTPServer.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/Exception.h"
#include "base/HtmlEscape.h"
#include "base/PrintWriter.h"
#include "base/ServerLinks.h"
#include "base/ProjectVersion.h"
#include "base/SecureChannels.h"
#include "base/Socket.h"
#include "base/StringBuffer.h"
#include "config/Config.h"
#include "config/ConfigReaders.h"
#include "log/Log.h"
#include "status/ApiPages.h"
#include "status/Metrics.h"
#include "status/Status.h"
#include "web/EditorControls.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

namespace pyrelle {

using templates::replace;

namespace {

// Serialises editor forms across connections (the editor lock):
// held from reading a body until the editor values are reset.
std::mutex editorLock;

// The status counter of "@STATUSNO@"; a plain shared count.
std::atomic<int32_t> statusCounter{0};

// Start arguments waiting for the next web-start file of the same peer.
std::mutex argumentsLock;
// One slot for the whole server: the finished markup, the peer it came from and the time it was
// stored, all guarded by argumentsLock. Empty text means that nothing was stored yet.
std::string pendingArguments;
std::string pendingPeer;
time_t pendingTime = 0;

bool endsWith(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A text shorter than head compares unequal, so no length check is needed.
bool startsWith(const std::string& s, const char* head) { return s.compare(0, strlen(head), head) == 0; }

std::string httpDir() { return config.getActiveValue("httpDir").cstr(); }

// httpDir, "/" and the relative part, trailing "/" removed.
std::string pathOf(const std::string& uri) {
    // The leading slash is dropped because one is added here: "/a/" becomes httpDir followed by
    // "/a", and "/" becomes httpDir itself.
    std::string path = httpDir() + "/" + (uri.empty() || uri[0] != '/' ? uri : uri.substr(1));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool existsUnder(const char* relative) { return templates::exists(httpDir() + "/" + relative); }

std::string include(HTTPRequest& request, const char* name) {
    return templates::readLocalized(request, httpDir() + "/" + name);
}

// Ends in exactly one slash however many the setting has; an empty setting gives "/".
std::string withSlash(const String& dir) {
    std::string d = dir.cstr();
    while (!d.empty() && d.back() == '/') d.pop_back();
    return d + "/";
}

void storeArguments(const std::string& query, const String& peer) {
    std::unique_lock<std::mutex> guard(argumentsLock);
    // There is one slot, so a new set waits until the kept one is more than 10 seconds old. The
    // lock is released during each sleep, or insertArguments could not read the kept set
    // meanwhile.
    while (!pendingArguments.empty() && time(nullptr) - pendingTime <= 10) {
        guard.unlock();
        sleep(1);
        guard.lock();
    }
    std::string text;
    size_t start = 0;
    for (;;) {
        size_t amp = query.find('&', start);
        // "a=1&b=2" gives two argument elements. An empty query still gives one empty element, so
        // the slot counts as filled.
        std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        text += "<argument>" + escapeHtml(part.c_str()) + "</argument>\n\t\t";
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    pendingArguments = text;
    pendingPeer = peer.cstr();
    pendingTime = time(nullptr);
}

void insertArguments(std::string& page, const String& peer) {
    std::lock_guard<std::mutex> guard(argumentsLock);
    // Serves only the peer that stored the arguments, and for 19 seconds at most. The slot is not
    // emptied, so a second fetch within that time gets them again.
    if (pendingArguments.empty() || pendingPeer != peer.cstr() || time(nullptr) - pendingTime > 19) return;
    // The new arguments go before the first one of the file; a file without arguments stays as it
    // is.
    size_t at = page.find("<argument>");
    if (at == std::string::npos) return;
    page.insert(at, pendingArguments);
    log.log(1, scratch.append("Insert args: ")->append(pendingArguments.c_str()));
}

void dateTags(std::string& text) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[64];
    // Year and month are filled only in a text that also asks for the day. All the values come
    // from a single clock reading, so they fit together at midnight.
    if (text.find("<dd/>") != std::string::npos) {
        snprintf(buf, sizeof buf, "%04d", t.tm_year + 1900);
        replace(text, "<yyyy/>", buf);
        snprintf(buf, sizeof buf, "%02d", t.tm_mon + 1);
        replace(text, "<mm/>", buf);
        snprintf(buf, sizeof buf, "%02d", t.tm_mday);
        replace(text, "<dd/>", buf);
    }
    if (text.find("<time/>") != std::string::npos) {
        snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
        replace(text, "<time/>", buf);
    }
}

// Takes over a String from the heap: copies its text and deletes it, so the pointer must not be
// used afterwards.
std::string taken(String* s) {
    std::string text = s->cstr();
    delete s;
    return text;
}

void accessLog(const String& peer, const HTTPRequest& request, const HTTPResponse& response) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char when[64];
    snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    // The URI is the one left by route and serve, so a request for "/" is logged as the page that
    // answered it. The byte count is that of the body, 0 for HEAD.
    log.log(1, scratch.append(peer)->append(" - - [")->append(when)->append("] \"")->append(request.method)
                   ->append(" ")->append(request.uri)->append(" ")->append(request.protocol)->append("\" ")
                   ->append(response.code)->append(" ")->append((long long)response.bytesSent));
}

// The text of the problem box of the header.
std::string problemBox(const std::string& uri) {
    String message = config.getProblemMessage();
    if (message.length() == 0) return "";
    // A level above 99 is an error (red box), the rest are warnings (yellow). getOrHead uses the
    // same bound to decide on a new reload.
    int level = config.getProblemLevel();
    std::string hint = config.getProblemHint().cstr();
    std::string box = std::string("<table bgcolor=") + (level > 99 ? "\"#FF8080\"" : "\"#FFFF80\"") +
                      " cellspacing=5 width=\"100%\">\n<tr><td><b>Server Configuration " +
                      (level > 99 ? "Error" : "Warning") + "</b></td></tr>\n<tr><td>" + escapeHtml(message.cstr());
    // The error pages get no link, since they are where the default link leads. A hint that is not
    // an address itself leads to the help page, where serve can insert its text.
    if (!startsWith(uri, "/config/error")) {
        std::string target = startsWith(hint, "/") || startsWith(hint, "http://") ? hint : "/config/error/help.html";
        box += "&nbsp;&nbsp;<a href=\"" + escapeHtml(target.c_str()) + "\"><i18n>Solve</i18n>...</a>";
    }
    box += "</td></tr>\n</table>\n<br>\n";
    return box;
}

}  // namespace

// Reads five digits at most, so the result lies in 0..99999. Without a digit it is 0, which serve
// takes as no refresh.
int HTTPServer::refreshInterval(const char* digits) {
    int value = 0;
    for (int i = 0; i < 5 && digits[i] >= '0' && digits[i] <= '9'; i++) value = value * 10 + (digits[i] - '0');
    return value;
}

// Expects a URI that getOrHead has routed and checked, and the shared configReaders lock held.
// Whatever it throws becomes a 404 in getOrHead.
void HTTPServer::serve(HTTPRequest& request, HTTPResponse& response, const String& peer) {
    std::string uri = request.uri.cstr();
    int interval = 0;
    if (startsWith(uri, "/status.html?interval=")) {
        // The query is cut off after its number is read, because the comparisons below want the
        // bare name: "?interval=15" leaves 15 here and "/status.html" as the URI.
        interval = refreshInterval(uri.c_str() + uri.find('=') + 1);
        uri = "/status.html";
    }
    size_t jnlp = uri.find(".jnlp?");
    if (jnlp != std::string::npos) {
        // Offset 6 is the text after the question mark, offset 5 keeps the ".jnlp" ending. The
        // arguments are stored before the page is made, so insertArguments at the end can find
        // them for this very request.
        storeArguments(uri.substr(jnlp + 6), peer);
        uri = uri.substr(0, jnlp + 5);
    }
    request.uri = uri.c_str();

    std::string path = pathOf(uri);
    struct stat st;
    // A directory stands for its index page. When the site has no index page of its own, the
    // status page takes its place, and request.uri follows so that the log names it.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        path += "/index.html";
    } else if (!templates::exists(path) && uri == "/index.html") {
        uri = "/status.html";
        request.uri = uri.c_str();
        path = pathOf(uri);
    }

    if (!endsWith(path, ".html") && !endsWith(path, ".htm") && !endsWith(path, ".jnlp")) {
        // Files with other endings go out unchanged; the placeholders below are filled only in
        // pages and web-start files.
        response.setBodyFile(path.c_str(), templates::insideHttpDir);
    } else {
        std::string text = templates::readLocalized(request, path);

        if (uri == "/about.html") text = taken(status.aboutText());

        if (uri == "/status.html") {
            // The increment is atomic, so status pages made at the same time show different
            // numbers.
            replace(text, "@STATUSNO@", std::to_string(++statusCounter));
            replace(text, "<!-- CDROMs -->", taken(status.cdromsTable()));
            replace(text, "<!-- connects -->", taken(status.connectsTable()));
            replace(text, "<!-- sessions -->", taken(status.sessionsTable()));
            replace(text, "<!-- statistics -->", taken(status.statisticsTable()));
            replace(text, "<!-- store -->", taken(status.storeTable()));
            replace(text, "<!-- writers -->", taken(status.writersTable()));
            replace(text, "<!-- queue -->", taken(status.queueTable()));
        }

        if (uri == "/config.html") {
            replace(text, "<!-- config -->", taken(config.renderConfigHtml()));
            // The file's headings are comments there ("# 1. Features"); on the
            // page they are headings, inside the frame of the other pages.
            replace(text, "<h1># ", "<h1>");
            replace(text, "<h2># ", "<h2>");
            replace(text, "<body>\n\n", "<body>\n<main>\n");
            replace(text, "</body>", "</main>\n</body>");
        }

        if (startsWith(uri, "/config/")) {
            std::string hint = config.getProblemHint().cstr();
            if (text.find("<!-- firstErrorHelp -->") != std::string::npos && !hint.empty()) {
                // Square brackets in the hint become a shaded box. This happens before the hint
                // enters the page, so brackets elsewhere in the page stay.
                replace(hint, "[", "\n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\n");
                replace(hint, "]", "\n</tr></td></table>\n");
                replace(text, "<!-- firstErrorHelp -->", hint);
            }
            for (const char* name : {"menu", "writeBox"}) {
                std::string marker = std::string("<!-- ") + name + " -->";
                // Looks for the marker first, so the include file is read only for a page that
                // uses it.
                if (text.find(marker) == std::string::npos) continue;
                std::string part = include(request, (std::string("config/") + name).c_str());
                if (!part.empty()) replace(text, marker.c_str(), part);
            }
            if (request.formSaved)
                replace(text, "<!-- saved -->",
                        config.getProblemLevel() == Config::PROBLEM_RELOAD_PENDING
                            ? "<p class=\"saved\">Saved. The new settings take effect when no client is connected any more.</p>"
                            : "<p class=\"saved\">Saved. The new settings are in effect.</p>");
            replace(text, "<!-- writers -->", taken(EditorControls::deviceTableRows()));
            // Both run once the menu, the write box and the device rows are in the text, so they
            // work on those parts as well.
            templates::editorValues(text);
            templates::editorControls(text);
        }

        if (text.find("<head>") != std::string::npos) {
            // The included file replaces the head tag itself and so has to bring its own; the
            // refresh line below is attached to that one. Its server and port placeholders are
            // filled further down.
            std::string head = include(request, "head");
            if (!head.empty()) replace(text, "<head>", head);
            if (interval > 0) {
                std::string n = std::to_string(interval);
                replace(text, "<head>",
                        "<head>\n<meta http-equiv=\"Refresh\" content=\"" + n + "; url=http://@SERVER@:@PORT@/status.html?interval=" + n + "\">");
            }
        }
        if (text.find("<body>") != std::string::npos) {
            // Header and footer likewise replace the body tags and have to contain them. The
            // problem box follows the header, at the top of the page's content.
            std::string header = include(request, "header");
            if (!header.empty()) {
                header += problemBox(uri);
                replace(text, "<body>", header);
            }
            std::string footer = include(request, "footer");
            if (!footer.empty()) replace(text, "</body>", footer);
        }

        // The general placeholders come after the includes, so those used in the head, header and
        // footer files are filled too.
        replace(text, "@AUTHOR@", "the Pyrelle engineers");
        replace(text, "@AUTHORHOME@", "<a href=\"/about.html\">the Pyrelle engineers</a>");
        // The slash after the placeholder is replaced along with it, as withSlash already supplies
        // one.
        if (text.find("@CONFIGDIR@") != std::string::npos) replace(text, "@CONFIGDIR@/", withSlash(config.getConfigDir()));
        if (text.find("@HTTPDIR@") != std::string::npos) replace(text, "@HTTPDIR@/", withSlash(config.getActiveValue("httpDir")));
        const String& logo = config.getActiveValue("logoURL");
        if (logo.length() > 0)
            replace(text, "<!-- logo -->", std::string("<img align=\"right\" src=\"") + logo.cstr() + "\" alt=\"Logo\" class=\"logo\">");
        if (text.find("@LANGUAGE@") != std::string::npos) {
            replace(text, "@LANGUAGE@", templates::pageLanguage(request).cstr());
            replace(text, "@COUNTRY@", request.country.cstr());
        }
        if (text.find("@LOCALES@") != std::string::npos) {
            std::string locales;
            for (int i = 0; i < request.languageCount; i++) {
                const AcceptedLanguage& l = request.languages[i];
                // The list is in quality order already. Two blanks mark a missing country, so
                // de-AT and en come out as "de_AT, en".
                if (i > 0) locales += ", ";
                locales += l.language;
                if (l.country[0] != ' ') locales += std::string("_") + l.country;
            }
            replace(text, "@LOCALES@", escapeHtml(locales.c_str()));
        }
        // The Host header is the client's text.
        if (request.host.length() > 0) replace(text, "@SERVER@", escapeHtml(request.host.cstr()));
        if (text.find("@PORT@") != std::string::npos) replace(text, "@PORT@", std::to_string(config.getActiveInt("portNo") & 0xffff));
        replace(text, "@PRODUCT@", "Pyrelle");
        replace(text, "@PROJECTHOME@", "<a href=\"/about.html\">Pyrelle</a>");
        if (text.find("@StringBufferExisting@") != std::string::npos)
            replace(text, "@StringBufferExisting@", std::to_string((long long)StringBuffer::existing));
        if (text.find("@StringBufferNo@") != std::string::npos)
            replace(text, "@StringBufferNo@", std::to_string((long long)StringBuffer::no));
        replace(text, "@VERSION@", PYRELLE_VERSION);

        // Has to follow the problem box, whose link text is itself marked for translation.
        if (text.find("<i18n>") != std::string::npos) templates::translate(request, text);
        dateTags(text);
        // In a page that mentions utf-8, the single Latin-1 byte F6 becomes its two-byte form C3
        // B6. F6 does not occur in valid UTF-8, so text already encoded is not changed. The extra
        // step of i passes the inserted byte.
        if (text.find("utf-8") != std::string::npos) {
            for (size_t i = 0; i < text.size(); i++)
                if ((unsigned char)text[i] == 0xF6) {
                    text[i] = (char)0xC3;
                    text.insert(i + 1, 1, (char)0xB6);
                    i++;
                }
        }
        // Comes last, so placeholders that a client writes into its arguments are not filled.
        if (endsWith(path, ".jnlp")) insertArguments(text, peer);
        response.setBody(text, endsWith(path, ".jnlp") ? "application/x-java-jnlp-file" : "text/html");
    }
}

namespace {

// Settles which page a URI means before anything is looked up. Pages that depend on files under
// Lumenquill lead to a substitute when those files are missing; for the netscape page the second
// test still applies after the first has changed the URI, and then wins.
void route(HTTPRequest& request) {
    std::string uri = request.uri.cstr();
    if (endsWith(uri, ".html")) {
        bool netscape = uri == "/Lumenquill/4netscape.html";
        if (netscape && !existsUnder("Lumenquill/4netscape/swing.jar")) uri = "/Lumenquill/4netscape/swing.html";
        if ((netscape || endsWith(uri, "/4MJR.html") || endsWith(uri, "/4pluginIE.html") || endsWith(uri, "/4pluginRSA.html")) &&
            (!existsUnder("Lumenquill/4pluginRSA/Lumenquill.jar") || !existsUnder("Lumenquill/4pluginRSA/version-2.6.3")))
            uri = "/Lumenquill/4pluginRSA/info.html";
    }
    if (endsWith(uri, "/")) uri += "index.html";
    request.uri = uri.c_str();
}

// Writes the answer (the head alone for HEAD) and the access-log line.
void answer(HTTPRequest& request, HTTPResponse& response, PrintWriter& out, const String& peer) {
    // A failed write, as when the client has gone, is logged and ends here, so the access log line
    // and the error count below are still made. Exceptions are thrown as pointers, so whoever
    // catches one deletes it.
    try {
        if (request.method.equalsIgnoreCase("HEAD"))
            response.writeHead(out);
        else
            response.send(out);
    } catch (Exception* e) {
        log.log(2, scratch.append(e->message));
        delete e;
    }
    accessLog(peer, request, response);
    if (response.code >= 400) metrics.error("http", std::to_string(response.code).c_str());
}

void getOrHead(HTTPRequest& request, HTTPResponse& response, const String& peer) {
    route(request);
    // A status page retries a failed reload; before the page is made, since
    // a reload waits for the pages being made.
    if (request.uri.equals("/status.html") && config.getProblemLevel() > 99) ServerLinks::reload();
    // Held until the answer is complete, so a thread that wants the lock exclusively waits for
    // this page.
    std::shared_lock<std::shared_mutex> reading(configReaders());
    if (request.uri.indexOf("..") >= 0 || !request.uri.startsWith("/")) {
        response.notFound();
        return;
    }
    // The machine-readable answers, beside the pages.
    ApiPages::Answer api;
    if (ApiPages::answer(request.uri.cstr(), api)) {
        response.setStatus(api.code);
        response.setBody(api.body, api.type.c_str());
        return;
    }
    try {
        HTTPServer::serve(request, response, peer);
        log.log(4, "HTTPServer::run() OK");
    } catch (Exception* e) {
        log.log(4, scratch.append("HTTPServer::serve: ")->append(e->message));
        delete e;
        // A missing file and a failure halfway through a page look the same to the client: a 404
        // that replaces whatever was set.
        response.notFound();
    }
}

// The editor's form; a reload only after a form that was applied.
void editorForm(HTTPRequest& request, RequestInput& input, HTTPResponse& response, const String& peer) {
    log.log(2, scratch.append("POST ")->append(request.uri));
    if (request.contentLength < 0 || request.contentLength > HTTPServer::MAX_FORM) {
        // Refused before a byte of it is read or a buffer is made for it.
        response.tooLarge();
        return;
    }
    std::lock_guard<std::mutex> guard(editorLock);
    try {
        std::string body;
        body.reserve((size_t)request.contentLength);
        // Appends to the empty body; a timeout here throws to the outer handler and is answered
        // with 501.
        input.readBody(body, request.contentLength);
        bool applied = false;
        std::string typed;
        try {
            // When this throws, applied stays false: nothing is reloaded, and the page is made
            // again while the editor values have not been reset yet.
            config.applyEditorFields(decodeFormFields(body));
            applied = true;
            std::shared_lock<std::shared_mutex> reading(configReaders());
            // Has to be read before the reload, which resets it. The shared lock ends with this
            // block, because the reload waits for readers and would otherwise wait for this
            // thread.
            typed = ConfigItem::stringOf(config.getItem(config.itemIndex("password"))->editorValue).cstr();
        } catch (Exception* e) {
            log.log(5, scratch.append(e->message));
            delete e;
        }
        if (applied) {
            // Read by serve, which then puts the saved notice on the page made below.
            request.formSaved = true;
            ServerLinks::reload();
            // The reload reset the editor values; the form keeps the password.
            std::unique_lock<std::shared_mutex> writing(configReaders());
            // The exclusive lock ends with this block; getOrHead takes the same lock shared, and
            // this thread would block itself if it still held it.
            config.setEditorValueFromText(config.itemIndex("password"), typed.c_str());
        }
        getOrHead(request, response, peer);
    } catch (Exception* e) {
        log.log(2, scratch.append(e->message));
        delete e;
        response.notImplemented();
    }
    // Runs after a failure as well, so values typed into one form do not show up in the next. The
    // editor lock is released only after this, as guard was made earlier.
    std::unique_lock<std::shared_mutex> writing(configReaders());
    for (int i = 0; i < config.itemCount(); i++) {
        config.resetEditorValue(i);
        config.getItem(i)->message = "";
    }
}

// The number of bytes of the word PYRL and the line end right after it when
// the peer opens with it (0 otherwise); nothing is taken from the input.
size_t peekPyrl(Socket* socket) {
    char peek[6];
    ssize_t n = 0;
    // Looks up to 100 times, 20 ms apart, so about two seconds in all. The first byte that does
    // not fit ends the wait at once: a "G" returns on the first look that sees it.
    for (int waited = 0; waited < 2000; waited += 20) {
        n = recv(socket->fd(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
        // Zero means that the peer closed. Only "nothing there yet" goes on; it counts as 0 bytes,
        // which match any prefix.
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return 0;
        if (n < 0) n = 0;
        if (strncasecmp(peek, "PYRL", n < 4 ? (size_t)n : 4) != 0) return 0;
        // The word has to end here: a blank or control character may follow it, but "PYRLX" is
        // another word.
        if (n >= 5 && (unsigned char)peek[4] > 32) return 0;
        // The word is complete with what follows it, or the peer sent no more.
        if (n == 6 || (n == 5 && peek[4] != '\r')) break;
        usleep(20000);
    }
    // Fewer than four bytes after the wait is not the word. Of six bytes seen, a CR LF after the
    // word makes 6 to take, a bare LF 5, and anything else only the 4 of the word.
    if (n < 4) return 0;
    size_t take = 4;
    if (n >= 5 && peek[4] == '\n') take = 5;
    if (n >= 6 && peek[4] == '\r' && peek[5] == '\n') take = 6;
    return take;
}

// A peer that opens with the word PYRL wants the native protocol on this
// connection: the word and the line end right after it are taken and nothing
// more, so the protocol reads its own input untouched from the descriptor.
bool takePyrl(Socket* socket) {
    size_t take = peekPyrl(socket);
    char word[6];
    // The bytes were seen by the peek and are waiting, so this read does not block.
    return take > 0 && ::read(socket->fd(), word, take) == (ssize_t)take;
}

}  // namespace

// Only looks, so run() can still take the word afterwards. Without a native handler the answer is
// no.
bool HTTPServer::opensWithPyrl(Socket* socket) { return ServerLinks::serveNative && peekPyrl(socket) > 0; }

void HTTPServer::run(Socket* socket, bool statusPort) {
    log.log(4, scratch.append("HTTPServer::run() start ")->append(socket->fd()));
    // Done before the socket's buffered stream is used, as that could read ahead and swallow bytes
    // of the native protocol.
    if (!statusPort && ServerLinks::serveNative && takePyrl(socket)) {
        ServerLinks::serveNative(socket);
        log.log(4, "HTTPServer::run() end");
        return;
    }
    PrintWriter out(socket->fd());
    const String& peer = socket->peerAddress();
    // Counts from 1, which answerOne uses to tell the first request from later ones and to limit
    // their number. Only KEEP goes round again, and only if input arrives within the idle time.
    for (int served = 1;; served++) {
        Next next = answerOne(socket, out, peer, served, statusPort);
        if (next == Next::NATIVE) ServerLinks::serveNative(socket);
        if (next != Next::KEEP || !socket->inputStream()->waitForInput(KEEP_ALIVE_IDLE_SECONDS * 1000)) break;
    }
    log.log(4, "HTTPServer::run() end");
}

HTTPServer::Next HTTPServer::answerOne(Socket* socket, PrintWriter& out, const String& peer, int served,
                                       bool statusPort) {
    // A new object for each request, so each has its own deadline and head count. Bytes read ahead
    // stay in the socket's stream for the next one.
    RequestInput input(socket->inputStream());
    std::unique_ptr<HTTPRequest> parsed;
    try {
        parsed.reset(new HTTPRequest(input));
    } catch (Exception* e) {
        // The first request's fault is the connection's; after a
        // persistent answer the client may simply have gone.
        if (served == 1) throw;
        log.log(4, scratch.append("HTTPServer::run() after ")->append(served - 1)->append(" requests: ")
                       ->append(e->message));
        delete e;
        return Next::CLOSE;
    }
    HTTPRequest& request = *parsed;
    HTTPResponse response;
    response.http11 = request.protocol.equals("HTTP/1.1");
    bool get = request.method.equalsIgnoreCase("GET") || request.method.equalsIgnoreCase("HEAD");
    if (get) {
        log.log(4, scratch.append(peer)->append(" <")->append(request.method)->append("> <")->append(request.uri)
                       ->append("> <")->append(request.protocol)->append(">"));
        if (statusPort && request.uri.startsWith("/config")) {
            // The editor lives on the main port only.
            std::string host = request.host.length() > 0 ? request.host.cstr() : "127.0.0.1";
            // The host has lost its port in parsing, so the main port can simply be appended.
            std::string target = "http://" + host + ":" + std::to_string(config.getActiveInt("portNo") & 0xffff) + request.uri.cstr();
            response.moved(target.c_str());
        } else {
            getOrHead(request, response, peer);
        }
        // HTTP/1.0 clients get the answers as ever, one per connection.
        response.persistent = served < KEEP_ALIVE_REQUESTS && response.http11 && !request.connectionClose && response.lengthLine.size() > 0;
        // The choice to keep the connection has to stand before this call, because head() writes
        // it out. It also needs a length line, without which the client could not tell where the
        // body ends, and the last request allowed announces the close.
        answer(request, response, out, peer);
    } else if (request.method.equalsIgnoreCase("PYRL") && !statusPort && ServerLinks::serveNative) {
        return Next::NATIVE;
    } else if (request.method.equalsIgnoreCase("POST") && request.uri.startsWith("/config/") && !statusPort) {
        // For a peer that is turned away here, the form is not read at all.
        if (config.refusesPlainTextLogins() && !SecureChannels::isSecure(socket->fd())) {
            // The form carries the administrator password: over TLS only.
            log.log(2, scratch.append("POST ")->append(request.uri)->append(" refused: not over TLS"));
            response.setStatus(403);
            response.setBody("<html>\n<head><title>Forbidden</title></head>\n<body><h1>Error 403: Forbidden</h1>\n"
                             "<p>The editor saves over TLS only, on port " + std::to_string(config.getTlsPortNo()) +
                             ".</p></body>\n</html>\n", "text/html");
        } else {
            editorForm(request, input, response, peer);
        }
        answer(request, response, out, peer);
    } else {
        // Takes in everything else: unknown methods, a POST outside the editor or on the status
        // port, and PYRL where it is not served.
        response.notImplemented();
        answer(request, response, out, peer);
    }
    // Only GET and HEAD can set persistent. After a POST the connection closes, so an unread form
    // body is not parsed as the next request.
    return response.persistent ? Next::KEEP : Next::CLOSE;
}

}  // namespace pyrelle
