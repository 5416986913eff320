/*
 * Holds one process-wide lock, constructed thread-safely on the first call.
 */
#include "config/ConfigReaders.h"

namespace pyrelle {

std::shared_mutex& configReaders() {
    static std::shared_mutex lock;
    return lock;
}

}  // namespace pyrelle
