#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pyrelle {

// Builds one JSON text in memory: objects and arrays are opened and closed
// in order, commas and quoting are its business. Strings are bytes of the
// system's texts (user names, drive names, tool messages); they are written
// as valid UTF-8 whatever they hold.
class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    // The name of the next member of the open object.
    JsonWriter& key(const char* name);

    JsonWriter& value(const char* text);
    JsonWriter& value(const std::string& text) { return string(text.data(), text.size()); }
    JsonWriter& value(int64_t number);
    JsonWriter& value(int32_t number) { return value((int64_t)number); }
    JsonWriter& value(bool flag);
    JsonWriter& null();
    JsonWriter& string(const char* bytes, size_t length);

    // The text so far; complete once every object and array is closed.
    const std::string& text() const { return out; }

    // The JSON string literal of bytes, quotes included: quote and backslash
    // escaped, control characters as \u00XX (the short forms for \b \f \n
    // \r \t), valid UTF-8 kept, and every byte that does not begin a valid
    // UTF-8 sequence (overlong forms and surrogates included) written as
    // U+FFFD, so the answer always parses.
    static std::string quote(const char* bytes, size_t length);

private:
    void separate();

    std::string out;
    // Per open container: whether it has a member yet.
    std::vector<bool> filled;
    bool afterKey = false;
};

}  // namespace pyrelle
