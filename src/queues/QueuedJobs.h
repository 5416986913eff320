#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace pyrelle {

// What the forecast of the drive queues knows of each job in them, keyed
// by the number it queues under (negative for a drive to read from). The
// connection that queues the job publishes it and takes it away; readers
// get copies.
class QueuedJobs {
public:
    struct Job {
        std::string medium = "CD-R";
        int64_t bytes = -1;  // what it writes, copies included; -1 unknown
        std::string user;
        double heldSince = 0;  // monotonic seconds when it got its drive, 0 while waiting
        double paused = 0;     // seconds its drive spent waiting for a disc
        double pausedSince = 0;

        // Seconds its drive has been at work at monotonic time t; -1 while it waits.
        double busy(double t) const;
    };

    // Monotonic seconds.
    static double now();

    void add(int32_t number, const Job& job);
    void remove(int32_t number);
    void held(int32_t number);
    // A wait for a disc begins (on) or ends: its time is not the drive's work.
    void pause(int32_t number, bool on);
    // Seconds the job's drive has been at work; -1 when it holds none (or is unknown).
    double busy(int32_t number);

    std::map<int32_t, Job> snapshot();

private:
    std::mutex lock;
    std::map<int32_t, Job> jobs;
};

extern QueuedJobs queuedJobs;

}  // namespace pyrelle
