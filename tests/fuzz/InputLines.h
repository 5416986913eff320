#pragma once
// The fuzz input as lines: split at line feeds, each cut at its first NUL
// (the parsers take C strings), a last line without a line feed included.
#include <cstddef>
#include <cstdint>
#include <string>

template <typename EachLine>
void forEachLine(const uint8_t* data, size_t size, EachLine each) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        line = line.substr(0, line.find('\0'));
        at = nl == std::string::npos ? text.size() + 1 : nl + 1;
        each(line);
    }
}
