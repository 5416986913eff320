#pragma once
#include <cstdio>
#include <string>

#include "base/String.h"

namespace pyrelle {

class HTTPRequest;
class HTTPResponse;
class PrintWriter;
class Socket;

// The HTTP requests of a connection: parsed, routed,
// answered from the templates and files of httpDir, logged. One request
// for an HTTP/1.0 client; an HTTP/1.1 client keeps the connection for more.
class HTTPServer {
public:
    // statusPort: the request came to the status port, which serves pages
    // only: the editor's pages are moved to the main port, and neither a
    // form nor PYRL is taken there. Throws what the parser throws.
    static void run(Socket* socket, bool statusPort = false);

    // What becomes of a connection after one of its requests: closed, kept
    // for the next request, or handed to the native protocol (the request
    // was PYRL; nothing was answered).
    enum class Next { CLOSE, KEEP, NATIVE };
    // Reads and answers the connection's served-th request (counted from 1)
    // on out, the connection's writer; peer is its address. Throws what the
    // parser throws for the first one; a later one that cannot be read ends
    // the connection quietly.
    static Next answerOne(Socket* socket, PrintWriter& out, const String& peer, int served, bool statusPort);
    // Whether the peer opened the main port's connection with the word PYRL
    // (then run serves it the native protocol); nothing is read.
    static bool opensWithPyrl(Socket* socket);

    // Answers a GET or HEAD. Throws Exception* when a page, an include or
    // httpDir is missing (the caller answers 404).
    static void serve(HTTPRequest& request, HTTPResponse& response, const String& peer);

    // Largest POST body taken; larger ones get 413 unread.
    static constexpr int64_t MAX_FORM = 65536;
    // A persistent connection (an HTTP/1.1 client) ends after this many
    // requests, or when the next one does not begin within the idle time.
    static constexpr int KEEP_ALIVE_REQUESTS = 100;
    static constexpr int KEEP_ALIVE_IDLE_SECONDS = 5;
    // Seconds of the refresh interval link, at most 5 digits (a longer
    // number would overflow).
    static int refreshInterval(const char* digits);
};

// The template engine, on one growable buffer.
namespace templates {

// Replaces every occurrence, searching on after each inserted value.
void replace(std::string& text, const char* placeholder, const std::string& value);
// The contents of the best language variant of path; throws "Cannot open <path>".
std::string readLocalized(HTTPRequest& request, const std::string& path);
// The page language (cached in the request).
const String& pageLanguage(HTTPRequest& request);
// Resolves <i18n> keys from the dictionaries under httpDir.
void translate(HTTPRequest& request, std::string& text);
// The value of key in a dictionary text; false when it has none.
bool lookup(const std::string& dictionary, const std::string& key, std::string& value);
// "@item@" pairs become the items' editor values (escaped; the password
// always empty); "<!-- item -->" of a Boolean item becomes its checkbox,
// "<!-- itemError -->" the item's message.
void editorValues(std::string& text);
void editorControls(std::string& text);
// The file opened for reading, or null when it cannot be opened or lies
// outside httpDir (reached through a link that leads out of it).
FILE* openInsideHttpDir(const std::string& path);
// Whether the opened file (its descriptor) lies inside httpDir.
bool insideHttpDir(int fd, const std::string& path);
// The contents of a file inside httpDir; false when it cannot be read.
bool readFile(const std::string& path, std::string& out);
bool exists(const std::string& path);

}  // namespace templates

}  // namespace pyrelle
