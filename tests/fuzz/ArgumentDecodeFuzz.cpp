// Both escape forms of argument words: decoding never grows a word, never
// reads past its end, and the encoded form of the result is one word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/ArgumentCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool useUTF8 = data[0] & 1;
    std::string word(reinterpret_cast<const char*>(data + 1), size - 1);
    word = word.substr(0, word.find('\0'));
    for (int form = 0; form < 2; ++form) {
        std::string copy = word;
        std::size_t before = copy.size();
        if (form == 0) pyrelle::decodePercent(copy.data(), useUTF8);
        else pyrelle::decodeBackslash(copy.data());
        std::size_t after = std::strlen(copy.c_str());
        if (after > before) std::abort();
        std::string encoded = pyrelle::encodeNameText(copy.c_str());
        for (unsigned char c : encoded)
            if (c < 33 || c > 126) std::abort();
    }
    return 0;
}
