#pragma once
#include <atomic>
#include <cstdint>

#include "base/Object.h"
#include "base/StringBuffer.h"

namespace pyrelle {

// The system's string. Appending to the shared empty `scratch` never changes
// it but returns a new heap String flagged `tmp`; exactly one receiver (the
// log, an Exception constructor, String::free, take, the String or
// StringBuffer constructor from a temporary) deletes such a temporary.
// final: Strings are deleted through String*, and Object has no virtual destructor.
class String final : public Object {
public:
    static const uint32_t VALID = 0x12488421;

    String();
    String(const char* s);  // null gives "<null>"
    String(const String& other);
    // Takes over a heap String's buffer and cached bytes, then deletes it.
    explicit String(String* tmp);
    explicit String(const StringBuffer& sb);
    // Adopts a heap StringBuffer: it becomes this string's buffer.
    explicit String(StringBuffer* adopt);
    ~String();

    String& operator=(const String& other) { assign(other); return *this; }
    String& operator=(const char* s) { assign(s); return *this; }

    int32_t length() const { return buffer->count; }
    int32_t charAt(int32_t index) const { return buffer->charAt(index); }
    // Cached NUL-terminated bytes; valid until the next change. Threads may
    // call it at once on a string that none of them changes.
    const char* cstr() const;

    // On `scratch`: a new tmp String with only the appended text.
    // Otherwise: appends in place and returns this.
    String* append(char c);
    String* append(int32_t v);
    String* append(long v);
    String* append(long long v);
    String* append(unsigned int v) { return append((long long)v); }
    String* append(unsigned long v) { return append((long long)v); }
    String* append(const char* s);
    String* append(const String& s);  // s is not deleted
    String* append(const String* s) { return s ? append(*s) : append((const char*)nullptr); }

    void assign(const String& other);
    void assign(const char* s);
    // Exchanges contents with a temporary, then deletes it.
    void take(String* tmp);
    // Exchanges contents with another string; allocates nothing.
    void swap(String& other);

    bool equals(const char* s) const;
    bool equals(const String& s) const { return equals(s.cstr()); }
    bool equalsIgnoreCase(const char* s) const;
    int compareToIgnoreCase(const char* s) const;
    bool startsWith(const char* s) const;
    bool endsWith(const char* s) const;
    int32_t indexOf(const char* s, int32_t fromIndex = 0) const;
    int32_t lastIndexOf(const char* s) const;
    // New non-temporary Strings; the caller deletes them.
    String* substring(int32_t beginIndex) const;
    String* substring(int32_t beginIndex, int32_t endIndex) const;

    bool instanceOf(const char* name) const override;
    String* toString() const override;

    // Deletes a temporary; a non-temporary is reported and left alone.
    static void free(String* s);
    static String* valueOf(int32_t v);
    static String* valueOf(int64_t v);
    static String* valueOf(long long v) { return valueOf((int64_t)v); }

    bool isValid() const { return marker == VALID; }

    StringBuffer* buffer;
    // Filled before it is published, so a concurrent reader sees either
    // nothing (and makes its own copy) or the whole text.
    mutable std::atomic<char*> cached;
    bool tmp;

private:
    void dropCache() const;
    // The string an append writes to: this, or a new temporary for scratch.
    String* target();
    uint32_t marker;
};

extern String scratch;

}  // namespace pyrelle
