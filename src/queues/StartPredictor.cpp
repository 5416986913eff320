#include "queues/StartPredictor.h"

#include <cstring>

#include "devices/DeviceTable.h"
#include "queues/DriveSpeeds.h"
#include "queues/QueuedJobs.h"
#include "queues/WriterQueues.h"
#include "queues/WriterStatus.h"

namespace pyrelle {

StartPredictor::Forecast StartPredictor::play(const std::vector<Drive>& drives,
                                              const std::function<double(int, int32_t)>& duration) {
    Forecast f;
    size_t n = drives.size();
    std::vector<double> freeAt(n);
    std::vector<size_t> next(n, 0);
    for (size_t d = 0; d < n; d++) freeAt[d] = drives[d].freeIn > 0 ? drives[d].freeIn : 0;
    for (;;) {
        int best = -1;
        for (size_t d = 0; d < n; d++) {
            const std::vector<int32_t>& q = drives[d].waiting;
            while (next[d] < q.size() && f.starts.count(q[next[d]]) != 0) next[d]++;
            // On a tie the lower drive wins, as the queues give it.
            if (next[d] < q.size() && (best < 0 || freeAt[d] < freeAt[best])) best = (int)d;
        }
        if (best < 0) break;
        int32_t job = drives[best].waiting[next[best]];
        f.starts[job] = freeAt[best];
        double took = duration(best, job);
        freeAt[best] += took > 0 ? took : 0;
    }
    for (size_t d = 0; d < n; d++) {
        // A job at the end of this queue goes once everything ahead has gone
        // somewhere and this drive is free.
        double at = freeAt[d];
        for (int32_t job : drives[d].waiting)
            if (f.starts[job] > at) at = f.starts[job];
        f.drives.push_back(at);
    }
    return f;
}

namespace {

int32_t ratedSpeed(const DeviceEntry& device, const std::string& medium) {
    for (int m = 0; m < DeviceEntry::MEDIA_COUNT; m++) {
        if (medium == DeviceEntry::MEDIA[m]) return device.speed(m);
    }
    return 0;
}

struct Snapshot {
    std::vector<StartPredictor::Drive> drives;
    std::map<int32_t, QueuedJobs::Job> jobs;
    StartPredictor::Forecast forecast;
    bool valid = false;
};

Snapshot take() {
    Snapshot s;
    if (writerQueues == nullptr) return s;
    std::vector<std::vector<int32_t>> queues = writerQueues->driveQueues();
    s.jobs = queuedJobs.snapshot();
    double t = QueuedJobs::now();
    int count = (int)queues.size();
    if (count > deviceTable.getDeviceCount()) count = deviceTable.getDeviceCount();
    if (count > WriterStatus::ENTRIES) count = WriterStatus::ENTRIES;
    auto jobOf = [&s](int32_t number) {
        auto it = s.jobs.find(number);
        return it != s.jobs.end() ? it->second : QueuedJobs::Job();
    };
    auto duration = [&](int drive, int32_t number) {
        QueuedJobs::Job j = jobOf(number);
        const DeviceEntry& device = deviceTable.getDevice(drive);
        int64_t bytes = j.bytes >= 0 ? j.bytes : DriveSpeeds::capacity(j.medium);
        return driveSpeeds.estimate(device.name.cstr(), j.medium, bytes, ratedSpeed(device, j.medium));
    };
    for (int d = 0; d < count; d++) {
        StartPredictor::Drive drive;
        const std::vector<int32_t>& q = queues[d];
        size_t first = 0;
        // The head of a busy drive's queue is its holder.
        if (!q.empty() && writerStatus[d].state != WriterStatusEntry::FREE) {
            double busy = jobOf(q[0]).busy(t);
            if (busy >= 0) {
                double left = duration(d, q[0]) - busy;
                drive.freeIn = left > 0 ? left : 0;
                first = 1;
            }
        }
        drive.waiting.assign(q.begin() + (long)first, q.end());
        s.drives.push_back(drive);
    }
    s.forecast = StartPredictor::play(s.drives, duration);
    s.valid = true;
    return s;
}

}  // namespace

std::vector<StartPredictor::DriveView> StartPredictor::now() {
    Snapshot s = take();
    std::vector<DriveView> out;
    for (size_t d = 0; s.valid && d < s.drives.size(); d++) {
        DriveView view;
        view.startsIn = s.forecast.drives[d];
        for (int32_t number : s.drives[d].waiting) {
            auto it = s.jobs.find(number);
            QueuedJobs::Job j = it != s.jobs.end() ? it->second : QueuedJobs::Job();
            view.jobs.push_back(JobView{number, j.medium, j.bytes, s.forecast.starts[number], j.user});
        }
        out.push_back(view);
    }
    return out;
}

double StartPredictor::startsIn(int32_t number) {
    Snapshot s = take();
    auto it = s.forecast.starts.find(number);
    return it != s.forecast.starts.end() ? it->second : -1;
}

}  // namespace pyrelle
