#pragma once
// Output of the dummies. Both streams are unbuffered so that merged output
// keeps its order, as the server reads it through one pipe.
#include <string>

namespace pyrelle::sim {

void unbufferOutput();
void outf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void errf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace pyrelle::sim
