#pragma once
#include <memory>
#include <string>
#include <vector>

#include "recording/Receipt.h"

namespace pyrelle {

// The manifest of a receipt, summed in a thread of its own while the disc
// is written instead of after it. Until its result is asked for, the thread
// reads at the idle I/O class: on a disk that the image builder reads too,
// the builder (and so the recorder's buffer) comes first. The connection's
// thread owns the walk; the walk's thread publishes its result under a lock.
class ManifestWalk {
public:
    // Starts summing every regular file below each of dirs in turn, as
    // Receipt::addTree does.
    explicit ManifestWalk(const std::vector<std::string>& dirs);
    // Stops a walk still running and waits until its thread let it go.
    ~ManifestWalk();
    ManifestWalk(const ManifestWalk&) = delete;
    ManifestWalk& operator=(const ManifestWalk&) = delete;

    // Waits for the end of the walk, then gives its files and completeness
    // to receipt. false, and receipt untouched, when no thread could run it.
    bool take(Receipt& receipt);

    struct State;

private:
    std::shared_ptr<State> state;
};

}  // namespace pyrelle
