/*
 * Keeps one atomic flag that request() raises and nothing here lowers again.
 */
#include "base/Shutdown.h"

#include <atomic>

namespace pyrelle {

namespace {
std::atomic<bool> shuttingDown{false};
}

void Shutdown::request() { shuttingDown.store(true); }

bool Shutdown::requested() { return shuttingDown.load(); }

}  // namespace pyrelle
