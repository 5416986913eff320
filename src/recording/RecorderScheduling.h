#pragma once

namespace pyrelle {

// Gives the image maker of an on-the-fly write round-robin real-time
// scheduling, so the recorder's buffer stays filled.
class RecorderScheduling {
public:
    static const int PRIORITY = 97;

    // SCHED_RR for pid directly; when that is not permitted, through the
    // set-scheduler helper (run without a shell); otherwise a log line.
    // Nothing for a pid that is not positive.
    static void raise(int pid);
};

}  // namespace pyrelle
