#pragma once
#include <string>

namespace pyrelle {

// The two escape forms in which clients send argument words, decoded in
// place (the result is never longer than the word).
// Percent form (protocol above 3): "%XX" and "%uXXXX" with hexadecimal
// digits; codes above 127 as UTF-8 when useUTF8, else the byte (or "_"
// above 255); code 0 and bad digits give "_".
void decodePercent(char* word, bool useUTF8);
// Backslash form (protocol 3 and below): "\_" is a blank, "\x" is x.
void decodeBackslash(char* word);

// The reverse of the percent form for names in reply lines: every
// character below 33, above 126 or "%" escaped, so a name is one word.
std::string encodeNameText(const char* text);

}  // namespace pyrelle
