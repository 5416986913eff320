/*
 * Holds the queued jobs in a map under one mutex and works out how long each has kept its drive
 * busy. A job is added, marked as held when it gets its drive, paused and resumed around waits for
 * a disc, and finally removed. Calls for an unknown number change nothing, and the methods of Job
 * take no lock themselves.
 */
#include "queues/QueuedJobs.h"

#include <ctime>

#include "queues/DriveSpeeds.h"

namespace pyrelle {

QueuedJobs queuedJobs;

double QueuedJobs::now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

void QueuedJobs::add(int32_t number, const Job& job) {
    std::lock_guard<std::mutex> guard(lock);
    // Replaces an earlier job of the same number whole, its times included.
    jobs[number] = job;
}

void QueuedJobs::remove(int32_t number) {
    std::lock_guard<std::mutex> guard(lock);
    jobs.erase(number);
}

void QueuedJobs::held(int32_t number) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = jobs.find(number);
    if (it != jobs.end()) it->second.heldSince = now();
}

void QueuedJobs::pause(int32_t number, bool on) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = jobs.find(number);
    if (it == jobs.end()) return;
    Job& j = it->second;
    double t = now();
    // A repeated call is ignored, so a second "on" does not move the start of the pause.
    if (on && j.pausedSince == 0) {
        j.pausedSince = t;
    } else if (!on && j.pausedSince != 0) {
        j.paused += t - j.pausedSince;
        j.pausedSince = 0;
    }
}

double QueuedJobs::Job::busy(double t) const {
    if (heldSince == 0) return -1;
    // Held since 100, paused 20 before and again since 150: at 160 the drive has worked 160 - 100
    // - 20 - 10 = 30 seconds.
    double b = t - heldSince - paused - (pausedSince != 0 ? t - pausedSince : 0);
    return b > 0 ? b : 0;
}

std::string QueuedJobs::Job::measuredAs() const {
    if (kind == FAST_BLANK) return medium + " fast blank";
    if (kind == FULL_BLANK) return medium + " full blank";
    return medium;
}

int64_t QueuedJobs::Job::measuredBytes() const {
    if (kind == FAST_BLANK) return 0;
    if (kind == FULL_BLANK || bytes < 0) return DriveSpeeds::capacity(medium);
    return bytes;
}

void QueuedJobs::setBytes(int32_t number, int64_t bytes) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = jobs.find(number);
    if (it != jobs.end()) it->second.bytes = bytes;
}

bool QueuedJobs::find(int32_t number, Job& job) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = jobs.find(number);
    if (it == jobs.end()) return false;
    job = it->second;
    return true;
}

double QueuedJobs::busy(int32_t number) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = jobs.find(number);
    return it == jobs.end() ? -1 : it->second.busy(now());
}

std::map<int32_t, QueuedJobs::Job> QueuedJobs::snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return jobs;
}

}  // namespace pyrelle
