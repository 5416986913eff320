// Reading one command line. The line buffer holds LINE_SIZE - 1 bytes; a
// longer line is never cut into pieces that would each run as a command: it
// is read to its line feed and refused as a whole. When such a line is an
// upload command whose length can be read, the announced bytes that follow
// it are read too, so that they are never taken for command lines.
#include <cstring>

#include "protocol/Server.h"

namespace pyrelle {

namespace {

// Splits the bytes of a line into its first words as the command parser
// does (the line ends at its first NUL or carriage return), one byte at a
// time, keeping each word up to a buffer's length.
class WordCollector {
public:
    WordCollector(char (*words)[Server::LINE_SIZE], int count) : words(words), count(count) {
        for (int i = 0; i < count; i++) {
            words[i][0] = '\0';
            length[i] = 0;
        }
    }
    void feed(unsigned char byte) {
        if (ended) return;
        if (byte == '\0' || byte == '\r') {
            ended = true;
            return;
        }
        if (byte == ' ' || byte == '\t' || byte == '\f' || byte == '\v') {
            inWord = false;
            return;
        }
        if (!inWord) {
            inWord = true;
            index++;
        }
        if (index >= count) return;
        if (length[index] < Server::LINE_SIZE - 1) {
            words[index][length[index]++] = (char)byte;
            words[index][length[index]] = '\0';
        } else {
            // A word longer than the buffer is no number that can be trusted.
            words[index][0] = '\0';
            length[index] = Server::LINE_SIZE;
        }
    }

private:
    char (*words)[Server::LINE_SIZE];
    int count;
    int length[Server::MAX_WORDS];
    int index = -1;
    bool inWord = false;
    bool ended = false;
};

}  // namespace

bool Server::readLine() {
    if (!inputWaiting()) flushReplies();  // the client may wait for them before it sends
    // A cleared buffer keeps earlier lines (and their passwords) out of the
    // saved copy of an unknown line.
    memset(lineStr, 0, sizeof lineStr);
    lineTooLong = false;
    if (inStream == nullptr) return false;
    int used = 0;
    while (used < LINE_SIZE - 1) {
        int c = getc_unlocked(inStream);
        if (c == EOF) return used > 0;  // a last line without its line feed still counts
        lineStr[used++] = (char)c;
        if (c == '\n') return true;
    }
    int c = getc_unlocked(inStream);
    if (c == EOF || c == '\n') return true;  // exactly the buffer's length
    int next = EOF;
    if (c == '\r') {
        next = getc_unlocked(inStream);
        if (next == EOF || next == '\n') return true;  // and a CR LF ending
    }

    lineTooLong = true;
    WordCollector collector(words, MAX_WORDS);
    for (int i = 0; i < used; i++) collector.feed((unsigned char)lineStr[i]);
    collector.feed((unsigned char)c);
    if (next != EOF) collector.feed((unsigned char)next);
    if (next != '\n') {
        for (;;) {
            c = getc_unlocked(inStream);
            if (c == EOF || c == '\n') break;
            collector.feed((unsigned char)c);
        }
    }
    for (int i = 1; i < MAX_WORDS; i++) decodeArgument(words[i]);
    discardUploadBytes();
    memset(words, 0, sizeof words);
    return true;
}

}  // namespace pyrelle
