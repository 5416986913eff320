/*
 * Defines the process's drive table, with its initialization order set by PYRELLE_INIT.
 */
#include "devices/DeviceTable.h"

#include "base/InitOrder.h"

namespace pyrelle {

DeviceTable deviceTable PYRELLE_INIT(PYRELLE_INIT_DEVICE_TABLE);

}  // namespace pyrelle
