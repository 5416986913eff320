// The editor form on any bytes: the fields never hold more than the body,
// keys are never empty nor hold a blank, and every field whose value has no
// control character comes back unchanged when written as a form text line
// and split again as the configuration splits it: such a value can never
// add a line (another key) to the form or to the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/Config.h"
#include "web/HTTPRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pyrelle;
    std::string body(reinterpret_cast<const char*>(data), size);
    Config::EditorFields fields = decodeFormFields(body);
    size_t total = 0;
    for (const auto& f : fields) {
        if (f.first.empty() || f.first.find(' ') != std::string::npos) std::abort();
        total += f.first.size() + f.second.size() + 1;
    }
    if (total > size) std::abort();
    for (const auto& f : fields) {
        if (Config::hasControlCharacters(f.first) || f.first.find('=') != std::string::npos) continue;
        if (Config::hasControlCharacters(f.second)) continue;  // refused before it is set
        std::string line = f.first + "=" + f.second + "\n";
        Config::EditorFields again = Config::editorFields(line.c_str());
        if (again.size() != 1 || again[0] != f) std::abort();
    }
    return 0;
}
