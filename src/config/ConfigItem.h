#pragma once
#include <cstdint>

#include "base/Boolean.h"
#include "base/Integer.h"
#include "base/String.h"

namespace pyrelle {

// One named, typed setting with its four values. All four are objects of
// the same value class (Boolean, Integer or String); the class of
// activeValue decides how text is parsed into the item. The item owns them.
class ConfigItem {
public:
    ConfigItem(const char* name, bool value, int section = 0);
    ConfigItem(const char* name, int32_t value, int section = 0);
    ConfigItem(const char* name, const char* value, int section = 0);
    ~ConfigItem();
    ConfigItem(const ConfigItem&) = delete;
    ConfigItem& operator=(const ConfigItem&) = delete;

    bool isBoolean() const { return activeValue->instanceOf("Boolean"); }
    bool isInteger() const { return activeValue->instanceOf("Integer"); }
    bool isString() const { return !isBoolean() && !isInteger(); }

    // Typed views of the values; the caller has checked the type.
    static bool booleanOf(const Object* v) { return static_cast<const Boolean*>(v)->value; }
    static int32_t intOf(const Object* v) { return static_cast<const Integer*>(v)->value; }
    static const String& stringOf(const Object* v) { return *static_cast<const String*>(v); }

    // Parses text by the item's type into one of its values (fileValue or
    // editorValue). Throws Exception* "invalid boolean" or
    // "invalid integer <text>"; the value is unchanged then.
    void setFromText(Object* target, const char* text);

    // target := source, both values of this item.
    void copyValue(Object* target, const Object* source);

    // Booleans and integers by value, texts by content.
    bool sameValue(const Object* a, const Object* b) const;

    // New non-temporary String: the value as text, booleans "on"/"off".
    String* valueText(const Object* v) const;

    // The Integer item grammar: optional spaces, one optional "-", then
    // decimal digits to the end. Throws Exception* "invalid integer <text>".
    static int32_t parseItemInteger(const char* text);

    String name;
    Object* defaultValue;
    Object* editorValue;
    Object* fileValue;
    Object* activeValue;
    String message;  // shown next to the item's editor control
    int32_t line;    // line of the current read that set the item, -1 if none
    int section;     // section of the generated file, 0 when not written there

private:
    void deleteValue(Object* v);
};

}  // namespace pyrelle
