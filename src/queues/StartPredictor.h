#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pyrelle {

// When each waiting job will get a drive: plays the drive queues forward,
// each drive taking the first job of its queue not yet served elsewhere as
// soon as it is free, as the queues themselves do, with the measured time
// of each job on each drive.
class StartPredictor {
public:
    struct Drive {
        double freeIn = 0;             // seconds until its holder is done; 0 when free
        std::vector<int32_t> waiting;  // the numbers waiting for it, in order
    };
    struct Forecast {
        std::map<int32_t, double> starts;  // seconds from now until each waiting job starts
        std::vector<double> drives;        // until a job queued now at the end of each queue would start
    };
    // duration(drive, number): seconds the job takes on that drive.
    static Forecast play(const std::vector<Drive>& drives, const std::function<double(int, int32_t)>& duration);

    // Seconds a running job still needs: what its measured time leaves, but
    // at least a second while it runs. estimate: its whole time as measured;
    // busy: its drive's work so far; writeLeft: what the pace of its write
    // leaves, -1 when unknown. A job past its estimate with no pace known is
    // given as much again as it is late, up to its estimate once more.
    static double remaining(double estimate, double busy, double writeLeft);
    // What the pace of a write leaves: percent was `from` at `since` and is
    // `at` at `now`; -1 when the write has not moved.
    static double writeLeft(int32_t from, double since, int32_t at, double now);

    struct JobView {
        int32_t number;
        std::string medium;
        int64_t bytes;  // -1 unknown
        double startsIn;
        std::string user;
    };
    struct DriveView {
        double startsIn;
        std::vector<JobView> jobs;  // waiting, in order
    };
    // The process-wide queues as they are now; empty before the queues exist.
    static std::vector<DriveView> now();
    // Seconds until number's job starts; -1 when it waits for no drive.
    static double startsIn(int32_t number);
};

}  // namespace pyrelle
