#pragma once
#include "base/String.h"

namespace pyrelle {

class DeviceEntry;

// The configuration editor's controls of the drives: a speed selector per
// drive and medium, the rows of the drive table, a checkbox for a drive's
// Boolean item. Each returns a new String owned by the caller.
class EditorControls {
public:
    // Select control for the speed item entry.modelKey + "." + medium;
    // throws "<key> does not exist" or "Integer expected".
    static String* speedSelect(const DeviceEntry& entry, const char* medium);
    // Rows of the drive table, one per drive of the device table.
    static String* deviceTableRows();
    // Checkbox for the Boolean item entry.modelKey + "." + field; throws
    // "invalid item in getEditorBoolean".
    static String* booleanControl(const DeviceEntry& entry, const char* field);
};

}  // namespace pyrelle
