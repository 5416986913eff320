/*
 * Sends printf-style text to stdout or stderr, or formats it into a string; unbufferOutput() has
 * to run before the first output.
 */
#include "Output.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace pyrelle::sim {

void unbufferOutput()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void outf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
}

void errf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

std::string strf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    // The first pass only measures. It uses up its va_list, so it gets a copy and ap stays fresh
    // for the second pass.
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::vector<char> buf(size_t(n > 0 ? n : 0) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    return std::string(buf.data(), size_t(n > 0 ? n : 0));
}

} // namespace pyrelle::sim
