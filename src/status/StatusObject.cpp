#include "base/InitOrder.h"
#include "status/Status.h"

namespace pyrelle {

// Built before main, after the log and the configuration it reads.
Status status PYRELLE_INIT(PYRELLE_INIT_STATUS_HISTORY);

}  // namespace pyrelle
