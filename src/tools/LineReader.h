#pragma once

namespace pyrelle {

// Splits what a child writes on one pipe into lines. A line ends at a line
// feed, a carriage return (CR LF counts once) or a backspace; at a backspace
// the text so far is handed out but the line stays open, so a progress
// display that redraws with backspaces reaches the parsers as successive
// readings. No allocation per line; the descriptor is not owned.
class LineReader {
public:
    static const int BUFFER_SIZE = 4096;

    explicit LineReader(int fd);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line (valid until the next call), or nullptr at the end of
    // the input. seconds > 0: throws Exception* "timeout" when no byte
    // arrives within that many seconds; the reader stays usable.
    const char* readLine(int seconds);

    // True when readLine can hand out a line without reading first.
    bool hasLine() const;

    int getFd() const { return fd; }

private:
    static bool isTerminator(char c) { return c == '\n' || c == '\r' || c == '\b'; }
    int findTerminator() const;
    void waitReadable(int seconds);
    void fill(int seconds);
    void consume(int n);

    int pending;   // characters of the open line already in lineBuffer
    int buffered;  // bytes in inBuffer
    bool endOfInput;
    int scanPosition;
    int fd;
    char inBuffer[BUFFER_SIZE];
    // One more than the input buffer, so a full buffer without terminator
    // comes back whole with its NUL; text beyond that in one open line is cut.
    char lineBuffer[BUFFER_SIZE + 1];
};

}  // namespace pyrelle
