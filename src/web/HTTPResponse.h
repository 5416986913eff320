#pragma once
#include "web/FileCache.h"
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/String.h"

namespace pyrelle {

class PrintWriter;

// The answer to one request: status line, header lines, a text
// body and optionally a file sent after it in pieces of 4096 bytes.
class HTTPResponse {
public:
    HTTPResponse();
    ~HTTPResponse();  // closes the body file
    HTTPResponse(const HTTPResponse&) = delete;
    HTTPResponse& operator=(const HTTPResponse&) = delete;

    void setStatus(int code);
    void setBody(const std::string& text, const char* type);
    // Throws Exception* "Cannot open <path>", also when admit (given the
    // opened file's descriptor) refuses it.
    void setBodyFile(const char* path, FileCache::Admit admit = nullptr);
    // Takes over an opened file (none: throws as above).
    void setBodyFile(FILE* file, const char* path);
    void setLocation(const char* url);
    std::string errorPage() const;

    // Ready-made answers with their error page as the body.
    void notFound();
    void notImplemented();
    void moved(const char* url);
    void tooLarge();

    // The status line and headers; a persistent answer (to an HTTP/1.1
    // client that keeps the connection) leaves out "Connection: close".
    std::string head() const;
    void writeHead(PrintWriter& out) const;
    void send(PrintWriter& out);
    bool http11 = false;  // the client speaks HTTP/1.1: so does the status line
    bool persistent = false;

    // The content type setBodyFile gives a path.
    static const char* contentType(const char* path);

    int code;
    String reason;
    std::string locationLine;
    std::string lengthLine;
    std::string typeLine;
    std::string body;
    FILE* bodyFile;
    int64_t bytesSent;

private:
    void errorAnswer(int status);
};

}  // namespace pyrelle
