#include "base/String.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "base/BaseLog.h"
#include "base/InitOrder.h"

namespace pyrelle {

String scratch PYRELLE_INIT(PYRELLE_INIT_SCRATCH);

String::String() : buffer(new StringBuffer(0, 16)), cached(nullptr), tmp(false), marker(VALID) {}

String::String(const char* s)
    : buffer(new StringBuffer(s)), cached(nullptr), tmp(false), marker(VALID) {}

String::String(const String& other)
    : buffer(new StringBuffer(*other.buffer)), cached(nullptr), tmp(false), marker(VALID) {}

String::String(String* tmpString) : buffer(nullptr), cached(nullptr), tmp(false), marker(VALID) {
    if (tmpString == nullptr || tmpString->buffer == nullptr) {
        buffer = new StringBuffer("<null>");
        return;
    }
    buffer = tmpString->buffer;
    cached.store(tmpString->cached.exchange(nullptr));
    tmpString->buffer = nullptr;
    delete tmpString;
}

String::String(const StringBuffer& sb)
    : buffer(new StringBuffer(sb)), cached(nullptr), tmp(false), marker(VALID) {}

String::String(StringBuffer* adopt)
    : buffer(adopt != nullptr ? adopt : new StringBuffer(0, 16)), cached(nullptr), tmp(false),
      marker(VALID) {}

// A second destruction touches an ended object on purpose; the vptr check
// of the sanitizer build would stop it before the marker is read.
__attribute__((no_sanitize("vptr"))) String::~String() {
    // Volatile, so the compiler keeps the store into an object whose life ends.
    volatile uint32_t& mark = marker;
    if (mark != VALID) {
        // A second destruction (or a wild pointer) is reported, not performed.
        BaseLog::log(1, "tried to free invalid String");
        return;
    }
    delete buffer;
    buffer = nullptr;
    std::free(cached.exchange(nullptr));
    mark = 0;
}

const char* String::cstr() const {
    // An empty string needs no cache; this keeps the shared scratch string
    // free of lazy writes, since every thread may read it.
    char* current = cached.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    if (buffer->count == 0) return "";
    char* fresh = (char*)std::malloc((size_t)buffer->count + 1);
    if (fresh == nullptr) throw std::bad_alloc();
    buffer->copyBytes(fresh);
    // Publish only the filled copy; a thread that lost the race uses the
    // winner's copy and frees its own.
    if (cached.compare_exchange_strong(current, fresh, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
        return fresh;
    std::free(fresh);
    return current;
}

void String::dropCache() const {
    std::free(cached.exchange(nullptr));
}

// Appending to scratch yields a fresh temporary; scratch itself never changes,
// so all threads can share it.
String* String::target() {
    if (this != &scratch) {
        dropCache();
        return this;
    }
    String* s = new String();
    s->tmp = true;
    return s;
}

String* String::append(char c) {
    String* s = target();
    s->buffer->append(c);
    return s;
}

String* String::append(int32_t v) {
    String* s = target();
    s->buffer->insert(s->buffer->count, v);
    return s;
}

String* String::append(long v) {
    String* s = target();
    s->buffer->insert(s->buffer->count, (int64_t)v);
    return s;
}

String* String::append(long long v) {
    String* s = target();
    s->buffer->insert(s->buffer->count, (int64_t)v);
    return s;
}

String* String::append(const char* text) {
    if (text == nullptr) text = "<null>";
    const char* own = cached.load(std::memory_order_relaxed);
    if (own != nullptr && text >= own && text <= own + buffer->count) {
        // Appending our own bytes: copy them before the cache is dropped.
        String copy(text);
        return append(copy);
    }
    String* s = target();
    s->buffer->append(text);
    return s;
}

String* String::append(const String& other) {
    if (&other == this) {
        String copy(other);
        return append(copy);
    }
    const char* text = other.cstr();
    String* s = target();
    s->buffer->append(text);
    return s;
}

void String::assign(const String& other) {
    if (&other == this) return;
    StringBuffer* copy = new StringBuffer(*other.buffer);
    delete buffer;
    buffer = copy;
    dropCache();
}

void String::assign(const char* s) {
    take(new String(s));
}

void String::take(String* tmpString) {
    if (tmpString == nullptr || tmpString == this) return;
    swap(*tmpString);
    delete tmpString;
}

void String::swap(String& other) {
    if (&other == this) return;
    std::swap(buffer, other.buffer);
    char* mine = cached.exchange(other.cached.load());
    other.cached.store(mine);
}

bool String::equals(const char* s) const { return buffer->equals(s); }

bool String::equalsIgnoreCase(const char* s) const { return buffer->equalsIgnoreCase(s); }

int String::compareToIgnoreCase(const char* s) const {
    return strcasecmp(cstr(), s != nullptr ? s : "<null>");
}

bool String::startsWith(const char* s) const { return buffer->startsWith(s); }

bool String::endsWith(const char* s) const { return buffer->endsWith(s); }

int32_t String::indexOf(const char* s, int32_t fromIndex) const {
    return buffer->indexOf(s, fromIndex);
}

int32_t String::lastIndexOf(const char* s) const { return buffer->lastIndexOf(s); }

String* String::substring(int32_t beginIndex) const {
    return substring(beginIndex, buffer->count);
}

String* String::substring(int32_t beginIndex, int32_t endIndex) const {
    return new String(buffer->substring(beginIndex, endIndex));
}

bool String::instanceOf(const char* name) const {
    return name != nullptr && (strcmp(name, "String") == 0 || strcmp(name, "Object") == 0);
}

String* String::toString() const { return new String(*this); }

void String::free(String* s) {
    if (s == nullptr) return;
    if (!s->tmp) {
        BaseLog::log(1, scratch.append("String::free: non-tmp string:")->append(" <")->append(*s)
                       ->append(">"));
        return;
    }
    delete s;
}

String* String::valueOf(int32_t v) {
    return valueOf((int64_t)v);
}

String* String::valueOf(int64_t v) {
    StringBuffer* sb = new StringBuffer(32, 16);
    sb->insert(0, v);
    return new String(sb);
}

}  // namespace pyrelle
