#pragma once
#include <string>

namespace pyrelle {

// Text that a client chose (user names, hosts, session names, results, the
// Host header), made safe for a page: "<", ">", "&" and "\"" become
// entities. The server's own markup never passes through here.
std::string escapeHtml(const char* text);
void appendEscapedHtml(std::string& out, const char* text);

}  // namespace pyrelle
