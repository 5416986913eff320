#pragma once
#include <vector>

namespace pyrelle {

class StringTokenizer {
public:
    StringTokenizer(const char* line, const char* delimiters);
    ~StringTokenizer();
    StringTokenizer(const StringTokenizer&) = delete;
    StringTokenizer& operator=(const StringTokenizer&) = delete;

    // A non-empty delimiter set replaces the current one for this and later
    // calls. The result points into the tokenizer's own copy and is valid
    // while it lives. Throws NoSuchElementException* when no token is left.
    const char* nextToken(const char* delimiters = "");
    bool hasMoreTokens() const;

private:
    bool isDelimiter(char c) const;
    char* text;
    char* work;
    char* delimiters;
    int position;
    std::vector<char*> detached;  // tokens that could not be cut in work
};

}  // namespace pyrelle
