#pragma once

namespace pyrelle {

class String;

// Root of the value classes. Objects are deleted through their own class,
// so there is deliberately no virtual destructor.
class Object {
public:
    // True when name is the object's class name or "Object".
    virtual bool instanceOf(const char* name) const = 0;
    // A new, non-temporary String with the value as text; the caller deletes it.
    virtual String* toString() const = 0;

protected:
    Object() = default;
    ~Object() = default;
};

}  // namespace pyrelle
