#pragma once

namespace pyrelle {

// A detached thread that deletes its object after run() returns.
class Thread {
public:
    virtual ~Thread();
    virtual void run();
    // 0 on success (the object then belongs to the new thread and must not
    // be touched again); otherwise the error number and nothing runs.
    int start();
};

}  // namespace pyrelle
