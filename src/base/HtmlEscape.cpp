/*
 * Copies text byte by byte into a string and replaces the four characters that HTML reads as
 * markup. Null text adds nothing, so escapeHtml returns an empty string for it.
 */
#include "base/HtmlEscape.h"

namespace pyrelle {

void appendEscapedHtml(std::string& out, const char* text) {
    if (text == nullptr) return;
    for (const char* p = text; *p; p++) {
        switch (*p) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += *p;
        }
    }
}

std::string escapeHtml(const char* text) {
    std::string out;
    appendEscapedHtml(out, text);
    return out;
}

}  // namespace pyrelle
