#include "web/HTTPResponse.h"

#include <sys/stat.h>

#include <cstring>

#include "base/Exception.h"
#include "base/PrintWriter.h"

namespace pyrelle {

HTTPResponse::HTTPResponse()
    : code(200), reason("OK"), bodyFile(nullptr), bytesSent(0) {}

HTTPResponse::~HTTPResponse() {
    if (bodyFile) fclose(bodyFile);
}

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
        if (n >= m && strcmp(path + n - m, t[0]) == 0) return t[1];
    }
    return "application/octet-stream";
}

void HTTPResponse::setBodyFile(const char* path) {
    FILE* f = fopen(path, "re");
    if (!f) throw new Exception(scratch.append("Cannot open ")->append(path));
    if (bodyFile) fclose(bodyFile);
    bodyFile = f;
    struct stat st;
    long long size = fstat(fileno(f), &st) == 0 ? (long long)st.st_size : 0;
    lengthLine = "Content-Length: " + std::to_string(size) + "\r\n";
    typeLine = std::string("Content-Type: ") + contentType(path) + "\r\n";
}

void HTTPResponse::setLocation(const char* url) { locationLine = std::string("Location: ") + url + "\r\n"; }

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

void HTTPResponse::writeHead(PrintWriter& out) const {
    std::string head = "HTTP/1.0 " + std::to_string(code) + " " + reason.cstr() + "\r\n";
    head += locationLine;
    head += "Server: Pyrelle/2.6.3\r\n";
    head += "Connection: close\r\n";
    head += lengthLine;
    head += typeLine;
    head += "\r\n";
    out.write(head.data(), 0, (int64_t)head.size());
}

void HTTPResponse::send(PrintWriter& out) {
    writeHead(out);
    if (!body.empty()) {
        out.write(body.data(), 0, (int64_t)body.size());
        bytesSent += (int64_t)body.size();
    }
    if (bodyFile) {
        char piece[4096];
        size_t n;
        while ((n = fread(piece, 1, sizeof piece, bodyFile)) > 0) {
            out.write(piece, 0, (int64_t)n);
            bytesSent += (int64_t)n;
        }
    }
}

}  // namespace pyrelle
