/*
 * Sums the files below a list of directories in a background thread and hands the result over
 * through one State, which the owner and the thread hold together by shared_ptr. The thread fills
 * a receipt of its own without the lock, then publishes it with done under the lock. take and the
 * destructor wait for done, which a failed start sets as well, so that the destructor does not
 * wait for a thread that never ran.
 */
#include "recording/ManifestWalk.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/Thread.h"

namespace pyrelle {

struct ManifestWalk::State {
    std::vector<std::string> dirs;
    std::atomic<bool> stop{false};
    long thread = 0;      // the walk's thread id, set before it reads
    bool hurry = false;   // the owner waits for the result
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    bool started = false;
    Receipt result;
};

namespace {

const int IDLE_CLASS = 3;
const int DEFAULT_CLASS = 0;  // by the thread's nice value

// The I/O class of a thread of this process (0: the calling one).
void ioClass(long thread, int ioClass) {
#ifdef SYS_ioprio_set
    const int WHO_THREAD = 1;
    // The class sits above 13 bits of class data, left 0 here: idle is 3 << 13 = 24576.
    long ignored = syscall(SYS_ioprio_set, WHO_THREAD, thread, ioClass << 13);
    (void)ignored;
#else
    (void)thread;
    (void)ioClass;
#endif
}

class Walk : public Thread {
public:
    explicit Walk(std::shared_ptr<ManifestWalk::State> s) : state(std::move(s)) {}
    void run() override {
        {
            // One lock covers the id and hurry: if take came first, the thread never goes idle; if
            // it comes later, it finds the id and lifts the class.
            std::lock_guard<std::mutex> guard(state->lock);
            state->thread = syscall(SYS_gettid);
            if (!state->hurry) ioClass(0, IDLE_CLASS);
        }
        Receipt made;
        for (const std::string& dir : state->dirs) made.addTree(dir.c_str(), &state->stop);
        std::lock_guard<std::mutex> guard(state->lock);
        state->result.files.swap(made.files);
        state->result.manifestComplete = made.manifestComplete;
        state->done = true;
        state->ended.notify_all();
    }

private:
    std::shared_ptr<ManifestWalk::State> state;
};

}  // namespace

ManifestWalk::ManifestWalk(const std::vector<std::string>& dirs) : state(std::make_shared<State>()) {
    state->dirs = dirs;
    Walk* walk = new Walk(state);
    if (walk->start() != 0) {
        delete walk;
        state->done = true;
        return;
    }
    state->started = true;
}

ManifestWalk::~ManifestWalk() {
    // Polled between directory entries, so a file being summed is finished before the wait below
    // ends.
    state->stop = true;
    std::unique_lock<std::mutex> guard(state->lock);
    state->ended.wait(guard, [this] { return state->done; });
}

bool ManifestWalk::take(Receipt& receipt) {
    if (!state->started) return false;
    std::unique_lock<std::mutex> guard(state->lock);
    // Nothing else waits for the disk now: the rest is read at once.
    state->hurry = true;
    // Id 0 would mean the calling thread, and once the walk is done its id may belong to another
    // thread.
    if (!state->done && state->thread != 0) ioClass(state->thread, DEFAULT_CLASS);
    state->ended.wait(guard, [this] { return state->done; });
    receipt.files.swap(state->result.files);
    receipt.manifestComplete = receipt.manifestComplete && state->result.manifestComplete;
    return true;
}

}  // namespace pyrelle
