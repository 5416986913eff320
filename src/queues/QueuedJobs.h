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
    // What a job does with its drive: its time depends on it.
    enum Kind {
        WRITE,       // a session's image, of known size
        COPY,        // a disc read in another drive, of unknown size until it is read
        FAST_BLANK,  // the disc's table only: a short, fixed time
        FULL_BLANK,  // the whole disc: as long as writing it full
    };

    struct Job {
        std::string medium = "CD-R";
        Kind kind = WRITE;
        int64_t bytes = -1;  // what it writes, copies included; -1 unknown
        std::string user;
        double heldSince = 0;  // monotonic seconds when it got its drive, 0 while waiting
        double paused = 0;     // seconds its drive spent waiting for a disc
        double pausedSince = 0;

        // Seconds its drive has been at work at monotonic time t; -1 while it waits.
        double busy(double t) const;
        // What the drives' measures keep its time under: a blank is a task
        // of its own beside the writes of its medium ("CD-RW fast blank").
        std::string measuredAs() const;
        // The bytes its measure counts: none for a fast blank, the whole
        // disc for a full one or a write of unknown size.
        int64_t measuredBytes() const;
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
    // Its size, once it is known (a copy's, when its source has been read).
    void setBytes(int32_t number, int64_t bytes);
    // A copy of number's job; false when there is none.
    bool find(int32_t number, Job& job);

    std::map<int32_t, Job> snapshot();

private:
    std::mutex lock;
    std::map<int32_t, Job> jobs;
};

extern QueuedJobs queuedJobs;

}  // namespace pyrelle
