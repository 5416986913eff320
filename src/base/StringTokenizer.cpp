#include "base/StringTokenizer.h"

#include <cstdlib>
#include <cstring>

#include "base/Exception.h"

namespace pyrelle {

StringTokenizer::StringTokenizer(const char* line, const char* delims)
    : text(strdup(line != nullptr ? line : "")),
      work(strdup(line != nullptr ? line : "")),
      delimiters(strdup(delims != nullptr ? delims : "")),
      position(0) {}

StringTokenizer::~StringTokenizer() {
    for (char* own : detached) std::free(own);
    std::free(text);
    std::free(work);
    std::free(delimiters);
}

bool StringTokenizer::isDelimiter(char c) const {
    return c != 0 && strchr(delimiters, c) != nullptr;
}

const char* StringTokenizer::nextToken(const char* delims) {
    if (delims != nullptr && *delims != 0) {
        std::free(delimiters);
        delimiters = strdup(delims);
    }
    while (text[position] != 0 && isDelimiter(text[position])) position++;
    if (text[position] == 0) throw new NoSuchElementException();
    int start = position;
    while (text[position] != 0 && !isDelimiter(text[position])) position++;
    // The position stays on the delimiter; the next call skips it.
    if (work[start] == 0) {
        // After a change of delimiters the character an earlier call cut
        // off starts this token; the earlier token must keep its end, so
        // this one gets a copy of its own.
        char* own = strndup(text + start, (size_t)(position - start));
        detached.push_back(own);
        return own;
    }
    work[position] = 0;
    return work + start;
}

bool StringTokenizer::hasMoreTokens() const {
    int p = position;
    while (text[p] != 0 && isDelimiter(text[p])) p++;
    return text[p] != 0;
}

}  // namespace pyrelle
