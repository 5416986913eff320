/*
 * Keeps one setting as four separate heap objects of one value class and converts between them and
 * text. The constructor overload chooses the class; afterwards parsing, copying, comparing and
 * printing branch on the class of activeValue and cast without a further check, so a value of
 * another class must not be passed in. Text enters through setFromText and leaves through
 * valueText, while copyValue carries a value from one of the four to another.
 */
#include "config/ConfigItem.h"

#include <climits>

#include "base/Exception.h"
#include "base/ParseBoolean.h"

namespace pyrelle {

// Four objects rather than one shared: copyValue writes into its target in place, and the
// destructor deletes each pointer once.
ConfigItem::ConfigItem(const char* n, bool value, int sec)
    : name(n),
      defaultValue(new Boolean(value)),
      editorValue(new Boolean(value)),
      fileValue(new Boolean(value)),
      activeValue(new Boolean(value)),
      line(-1),
      section(sec) {}

ConfigItem::ConfigItem(const char* n, int32_t value, int sec)
    : name(n),
      defaultValue(new Integer(value)),
      editorValue(new Integer(value)),
      fileValue(new Integer(value)),
      activeValue(new Integer(value)),
      line(-1),
      section(sec) {}

ConfigItem::ConfigItem(const char* n, const char* value, int sec)
    : name(n),
      defaultValue(new String(value)),
      editorValue(new String(value)),
      fileValue(new String(value)),
      activeValue(new String(value)),
      line(-1),
      section(sec) {}

ConfigItem::~ConfigItem() {
    // activeValue last: it tells the type of the others.
    deleteValue(defaultValue);
    deleteValue(editorValue);
    deleteValue(fileValue);
    deleteValue(activeValue);
}

void ConfigItem::deleteValue(Object* v) {
    // Value objects have no virtual destructor; delete through their class.
    if (v->instanceOf("Boolean"))
        delete static_cast<Boolean*>(v);
    else if (v->instanceOf("Integer"))
        delete static_cast<Integer*>(v);
    else
        delete static_cast<String*>(v);
}

int32_t ConfigItem::parseItemInteger(const char* text) {
    const char* p = text;
    while (*p == ' ') p++;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    // At least one digit, and a value that fits: an empty or oversized
    // number would otherwise be taken silently as something else.
    bool ok = *p != '\0';
    long long v = 0;
    for (; ok && *p; p++) {
        if (*p < '0' || *p > '9') {
            ok = false;
            break;
        }
        v = v * 10 + (*p - '0');
        // The sign is applied after the loop, so 2147483648 must pass here: with a minus it
        // becomes INT_MIN, without one the check below refuses it. Anything larger ends the loop,
        // so v cannot overflow however long the text is.
        if (v > (long long)INT_MAX + 1) ok = false;
    }
    if (negative) v = -v;
    if (!ok || v > INT_MAX || v < INT_MIN)
        throw new Exception(scratch.append("invalid integer <")->append(text)->append(">"));
    return (int32_t)v;
}

// The parser runs before the assignment, so a throw leaves the old flag or number in place.
void ConfigItem::setFromText(Object* target, const char* text) {
    if (isBoolean())
        static_cast<Boolean*>(target)->value = parseBoolean(text);
    else if (isInteger())
        static_cast<Integer*>(target)->value = parseItemInteger(text);
    else
        static_cast<String*>(target)->assign(text);
}

void ConfigItem::copyValue(Object* target, const Object* source) {
    if (target == source) return;
    if (isBoolean())
        static_cast<Boolean*>(target)->value = booleanOf(source);
    else if (isInteger())
        static_cast<Integer*>(target)->value = intOf(source);
    else
        static_cast<String*>(target)->assign(stringOf(source));
}

bool ConfigItem::sameValue(const Object* a, const Object* b) const {
    if (isBoolean()) return booleanOf(a) == booleanOf(b);
    if (isInteger()) return intOf(a) == intOf(b);
    return stringOf(a).equals(stringOf(b));
}

String* ConfigItem::valueText(const Object* v) const {
    if (isBoolean()) return new String(booleanOf(v) ? "on" : "off");
    if (isInteger()) return String::valueOf(intOf(v));
    return new String(stringOf(v));
}

}  // namespace pyrelle
