// The request parser on any bytes: it throws or parses, never reads past the
// input and keeps its bounds (head size, 20 languages, qualities 0..100).
// The form decoding has its own target (EditorForm).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/Exception.h"
#include "web/HTTPRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pyrelle;
    const char* bytes = reinterpret_cast<const char*>(data);
    RequestInput in(bytes, size);
    try {
        HTTPRequest r(in);
        if (r.languageCount < 0 || r.languageCount > HTTPRequest::MAX_LANGUAGES) std::abort();
        for (int i = 0; i < r.languageCount; i++) {
            const AcceptedLanguage& l = r.languages[i];
            if (l.quality < 0 || l.quality > 100) std::abort();
            if (l.language[0] < 'a' || l.language[0] > 'z' || l.language[1] < 'a' || l.language[1] > 'z') std::abort();
            if (i > 0 && r.languages[i - 1].quality < l.quality) std::abort();
        }
        if (r.uri.length() > RequestInput::MAX_HEAD || r.host.length() > RequestInput::MAX_HEAD) std::abort();
        std::string body;
        in.readBody(body, r.contentLength > 65536 ? 65536 : r.contentLength);
        if (body.size() > size) std::abort();
    } catch (Exception* e) {
        delete e;
    }
    return 0;
}
