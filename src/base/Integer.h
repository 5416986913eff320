/*
 * Boxes a 32-bit number as an Object, so that it can be passed where an Object is expected.
 */
#pragma once
#include <cstdint>

#include "base/Object.h"

namespace pyrelle {

class Integer final : public Object {
public:
    explicit Integer(int32_t v) : value(v) {}
    int32_t intValue() const { return value; }
    bool instanceOf(const char* name) const override;
    String* toString() const override;

    int32_t value;
};

}  // namespace pyrelle
