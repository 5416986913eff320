/*
 * Wraps a bool as an Object, so that it can be asked for its type and text.
 */
#pragma once

#include "base/Object.h"

namespace pyrelle {

class Boolean final : public Object {
public:
    explicit Boolean(bool v) : value(v) {}
    bool booleanValue() const { return value; }
    bool instanceOf(const char* name) const override;
    String* toString() const override;

    bool value;
};

}  // namespace pyrelle
