#include "queues/StartPredictor.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "devices/DeviceTable.h"
#include "recording/CdrecordParser.h"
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

double StartPredictor::remaining(double estimate, double busy, double writeLeft) {
    double left = estimate - busy;
    double late = std::min(busy - estimate, estimate);
    // A job near its end still holds the drive: a little is left until it
    // says so, never "now".
    double least = std::max(1.0, std::min(estimate / 10, 30.0));
    return std::max({left, writeLeft >= 0 ? writeLeft : late, least});
}

double StartPredictor::writeLeft(int32_t from, double since, int32_t at, double now) {
    if (at <= from || now <= since || at > 100) return -1;
    return (now - since) * (100 - at) / (at - from);
}

namespace {

// Where each running write's percent stood when the forecast first saw it
// in that state: its pace since then tells how long the rest takes. Kept
// here because the forecast is the only reader, and a drive's table entry
// has no clock.
struct Sighting {
    int32_t state;
    int32_t percent;
    double at;
};
std::mutex sightingsLock;
std::map<int32_t, Sighting> sightings;

// What the pace of number's write on drive leaves, from what the forecast
// saw before; -1 when it is not writing or has not moved yet.
double paceLeft(int drive, int32_t number, double t) {
    int32_t state = writerStatus[drive].state;
    int32_t percent = writerStatus[drive].percent;
    std::lock_guard<std::mutex> guard(sightingsLock);
    auto it = sightings.find(number);
    // Another state, or a percent gone back (the next copy), starts a new pace.
    if (it == sightings.end() || it->second.state != state || percent < it->second.percent) {
        sightings[number] = Sighting{state, percent, t};
        return -1;
    }
    if (state != WriterStatusEntry::WRITING) return -1;
    return StartPredictor::writeLeft(it->second.percent, it->second.at, percent, t);
}

// Forgets the jobs no longer running.
void keepSightings(const std::vector<int32_t>& running) {
    std::lock_guard<std::mutex> guard(sightingsLock);
    for (auto it = sightings.begin(); it != sightings.end();) {
        if (std::find(running.begin(), running.end(), it->first) == running.end()) {
            it = sightings.erase(it);
        } else {
            ++it;
        }
    }
}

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
        int32_t rated = ratedSpeed(device, j.medium);
        if (j.kind == QueuedJobs::FAST_BLANK) {
            // A fast blank's time does not grow with the disc: before a measure,
            // the time the blank itself is allowed.
            double known = driveSpeeds.measured(device.name.cstr(), j.measuredAs(), 0);
            return known >= 0 ? known : (double)CdrecordParser::blankSeconds("fast", rated, 0);
        }
        return driveSpeeds.estimate(device.name.cstr(), j.measuredAs(), j.measuredBytes(), rated);
    };
    std::vector<int32_t> running;
    for (int d = 0; d < count; d++) {
        StartPredictor::Drive drive;
        const std::vector<int32_t>& q = queues[d];
        size_t first = 0;
        // The head of a busy drive's queue is its holder.
        if (!q.empty() && writerStatus[d].state != WriterStatusEntry::FREE) {
            double busy = jobOf(q[0]).busy(t);
            if (busy >= 0) {
                drive.freeIn = StartPredictor::remaining(duration(d, q[0]), busy, paceLeft(d, q[0], t));
                running.push_back(q[0]);
                first = 1;
            }
        }
        drive.waiting.assign(q.begin() + (long)first, q.end());
        s.drives.push_back(drive);
    }
    keepSightings(running);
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
