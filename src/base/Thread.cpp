/*
 * Runs an object's run() on a new detached pthread and deletes the object there, even when run()
 * throws. start() passes the object to body(), which ends with delete, so it must have been made
 * with new.
 */
#include "base/Thread.h"

#include <pthread.h>

#include <exception>

#include "base/BaseLog.h"
#include "base/Exception.h"

namespace pyrelle {

namespace {

void* body(void* arg) {
    Thread* t = static_cast<Thread*>(arg);
    try {
        t->run();
    } catch (Exception* e) {
        // An escaped exception would end the whole server; end only this thread.
        BaseLog::log(1, scratch.append("Thread: uncaught exception: ")->append(e->message));
        delete e;
    } catch (const std::exception& e) {
        BaseLog::log(1, scratch.append("Thread: uncaught exception: ")->append(e.what()));
    } catch (...) {
        BaseLog::log(1, "Thread: uncaught exception");
    }
    delete t;
    return nullptr;
}

}  // namespace

Thread::~Thread() {}

void Thread::run() {}

int Thread::start() {
    pthread_t id;
    // On failure body() never runs, so the caller still owns the object.
    int rc = pthread_create(&id, nullptr, body, this);
    if (rc != 0) return rc;
    pthread_detach(id);
    return 0;
}

}  // namespace pyrelle
