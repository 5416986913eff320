/*
 * Collects one answer and writes it out. The setters keep finished header lines beside a body,
 * which is either text in memory or an open file; head() joins the lines, and send() writes them
 * with the text and then the file in pieces. Each body setter also sets the length and type lines,
 * so the last one called decides them. The response owns its file and closes it when it is
 * replaced, dropped for an error page or destroyed.
 */
#include "web/HTTPResponse.h"

#include <sys/stat.h>

#include <cstring>

#include "base/Exception.h"
#include "base/PrintWriter.h"
#include "base/ProjectVersion.h"
#include "web/FileCache.h"

namespace pyrelle {

HTTPResponse::HTTPResponse()
    : code(200), reason("OK"), bodyFile(nullptr), bytesSent(0) {}

HTTPResponse::~HTTPResponse() {
    if (bodyFile) fclose(bodyFile);
}

// A code outside the table keeps the reason set before it.
void HTTPResponse::setStatus(int status) {
    code = status;
    switch (status) {
        case 200: reason = "OK"; break;
        case 301: reason = "Moved Permanently"; break;
        case 400: reason = "Bad Request"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 413: reason = "Request Entity Too Large"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        default: break;
    }
}

// Does not touch bodyFile. The callers in this class drop it first, since send() would write the
// file after the text.
void HTTPResponse::setBody(const std::string& text, const char* type) {
    body = text;
    lengthLine = "Content-Length: " + std::to_string(text.size()) + "\r\n";
    typeLine = std::string("Content-Type: ") + type + "\r\n";
}

const char* HTTPResponse::contentType(const char* path) {
    static const char* const types[][2] = {
        {".html", "text/html"},  {".ico", "image/x-icon"}, {".jar", "application/x-jar"},
        {".jnlp", "application/x-java-jnlp-file"},         {".png", "image/png"},
        {".gif", "image/gif"},   {".java", "text/plain"},  {".txt", "text/plain"},
        // Beyond the Part's table: the site's stylesheet must reach browsers
        // as one, or they ignore it.
        {".css", "text/css"},
    };
    size_t n = strlen(path);
    for (const auto& t : types) {
        size_t m = strlen(t[0]);
        // The length test keeps the pointer from starting before the path. Case counts, so "A.PNG"
        // gets the default type.
        if (n >= m && strcmp(path + n - m, t[0]) == 0) return t[1];
    }
    return "application/octet-stream";
}

void HTTPResponse::setBodyFile(const char* path, FileCache::Admit admit) {
    // Small files from memory, kept until they change; large ones in pieces.
    std::string contents;
    FileCache::Result cached = FileCache::read(path, contents, FileCache::MAX_FILE, admit);
    if (cached == FileCache::MISSING) throw new Exception(scratch.append("Cannot open ")->append(path));
    // Once this result is handled too, only TOO_LARGE is left: a file above MAX_FILE, which is
    // streamed.
    if (cached == FileCache::READ) {
        if (bodyFile) fclose(bodyFile);
        bodyFile = nullptr;
        setBody(contents, contentType(path));
        return;
    }
    FILE* f = fopen(path, "re");
    // This is a new open of the path, so admit is asked about the very descriptor that will be
    // sent. A refusal becomes a null file, for which the call below throws.
    if (f && admit && !admit(fileno(f), path)) {
        fclose(f);
        f = nullptr;
    }
    setBodyFile(f, path);
}

void HTTPResponse::setBodyFile(FILE* f, const char* path) {
    // Thrown before the old file is closed, so a failed call leaves the response as it was.
    if (!f) throw new Exception(scratch.append("Cannot open ")->append(path));
    if (bodyFile) fclose(bodyFile);
    bodyFile = f;
    struct stat st;
    // The size comes from the open descriptor, not from the path, which may by now name another
    // file.
    long long size = fstat(fileno(f), &st) == 0 ? (long long)st.st_size : 0;
    lengthLine = "Content-Length: " + std::to_string(size) + "\r\n";
    typeLine = std::string("Content-Type: ") + contentType(path) + "\r\n";
}

void HTTPResponse::setLocation(const char* url) { locationLine = std::string("Location: ") + url + "\r\n"; }

// Uses the current code and reason, so setStatus has to come first, as in errorAnswer.
std::string HTTPResponse::errorPage() const {
    std::string r = reason.cstr();
    return "<html>\n<head><title>" + r + "</title></head>\n<body><h1>Error " + std::to_string(code) + ": " + r +
           "</h1></body>\n</html>\n";
}

void HTTPResponse::errorAnswer(int status) {
    setStatus(status);
    if (bodyFile) {
        fclose(bodyFile);
        bodyFile = nullptr;
    }
    setBody(errorPage(), "text/html");
}

void HTTPResponse::notFound() { errorAnswer(404); }
void HTTPResponse::notImplemented() { errorAnswer(501); }
void HTTPResponse::tooLarge() { errorAnswer(413); }

void HTTPResponse::moved(const char* url) {
    setLocation(url);
    errorAnswer(301);
}

std::string HTTPResponse::head() const {
    std::string head = std::string(http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(code) + " " +
                       reason.cstr() + "\r\n";
    // Each line brings its own CRLF, so one that was not set is empty and leaves no gap; the blank
    // line at the end closes the head.
    head += locationLine;
    head += "Server: Pyrelle/" PYRELLE_VERSION "\r\n";
    if (!persistent) head += "Connection: close\r\n";
    head += lengthLine;
    head += typeLine;
    head += "\r\n";
    return head;
}

void HTTPResponse::writeHead(PrintWriter& out) const {
    std::string text = head();
    out.write(text.data(), 0, (int64_t)text.size());
}

void HTTPResponse::send(PrintWriter& out) {
    // Head and text body in one write.
    std::string text = head();
    text += body;
    out.write(text.data(), 0, (int64_t)text.size());
    // Counts body bytes only, and only after their write returned, so after a failure the total
    // holds the completed pieces.
    bytesSent += (int64_t)body.size();
    if (bodyFile) {
        char piece[65536];
        size_t n;
        while ((n = fread(piece, 1, sizeof piece, bodyFile)) > 0) {
            out.write(piece, 0, (int64_t)n);
            bytesSent += (int64_t)n;
        }
    }
}

}  // namespace pyrelle
