/*
 * Gives a process round-robin real-time scheduling, first by a direct system call and, if that is
 * refused, through the configured helper program.
 */
#include "recording/RecorderScheduling.h"

#include <sched.h>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"
#include "tools/Process.h"

namespace pyrelle {

void RecorderScheduling::raise(int pid) {
    // The system call takes pid 0 as the calling process, which must not be raised by mistake.
    if (pid <= 0) return;
    struct sched_param param;
    param.sched_priority = PRIORITY;
    if (sched_setscheduler(pid, SCHED_RR, &param) == 0) return;
    // Stays -1 when the helper throws, so that an exception is logged like a failed run; the
    // caller hears of neither.
    int result = -1;
    try {
        Process helper(config.getActiveValue("setSchedulerPath").cstr());
        helper.addArg("%d", pid);
        helper.addArg("RR");
        helper.addArg("%d", PRIORITY);
        result = helper.runQuiet();
    } catch (Exception* e) {
        delete e;
    }
    if (result != 0) log.log(4, scratch.append("Cannot set scheduler to RR ")->append((int32_t)PRIORITY));
}

}  // namespace pyrelle
