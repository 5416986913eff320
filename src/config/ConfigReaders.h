#pragma once
#include <shared_mutex>

namespace pyrelle {

// Web and status pages read the configuration, and the objects made from it,
// while no native connection keeps a reload away; a reload replaces both.
// A page holds this shared while it is made, a reload holds it alone. Taken
// before the connection mutex, and never by a thread that may reload while
// it holds it shared.
std::shared_mutex& configReaders();

}  // namespace pyrelle
