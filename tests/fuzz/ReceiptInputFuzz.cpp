// What the receipts and the owner's mail take from outside: the summing
// helper's lines (the filter's, and the builder stand-in's with a block), a
// receipt id from an API address, and an account's address from the
// accounts file. A taken image line is exactly its length and digest (and
// block); a taken id or address holds none of the bytes that would let it
// leave its file name or its one word of the mail program's command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "InputLines.h"
#include "protocol/OwnerMail.h"
#include "recording/Receipt.h"
#include "status/ReceiptStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    forEachLine(data, size, [](const std::string& line) {
        pyrelle::Receipt r;
        if (r.setImageFromLine(line.c_str())) {
            if (!r.hasImage || r.imageSha256.size() != 64) std::abort();
            if (std::to_string(r.imageBytes) + " " + r.imageSha256 != line) std::abort();
        } else if (r.hasImage) {
            std::abort();
        }
        pyrelle::Receipt session;
        if (session.setSessionImageFromLine(line.c_str())) {
            if (!session.hasImage || session.startBlock < 0) std::abort();
            if (std::to_string(session.imageBytes) + " " + session.imageSha256 + " " +
                    std::to_string(session.startBlock) != line)
                std::abort();
        } else if (session.hasImage) {
            std::abort();
        }
        if (pyrelle::ReceiptStore::validId(line) && line.find_first_not_of("0123456789-") != std::string::npos)
            std::abort();
        if (pyrelle::OwnerMail::validAddress(line.c_str())) {
            if (line.empty() || line[0] == '-' || line.find('@') == std::string::npos) std::abort();
            for (unsigned char c : line)
                if (c <= ' ' || c >= 127) std::abort();
        }
    });
    return 0;
}
