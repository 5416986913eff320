/*
 * Runs the program in a child process, reads it in a second thread and hands the lines to the
 * thread that asked. The constructor starts the process, then a Walk, which reads to the end,
 * picks the outcome and publishes both in State under its lock. wait and the destructor sleep on
 * the same condition until done is set. Probe and Walk share ownership of State, so the Walk can
 * still unlock it when the probe is already gone.
 */
#include "protocol/ImageSizeProbe.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "base/Exception.h"
#include "base/Thread.h"
#include "log/Log.h"
#include "tools/Process.h"

namespace pyrelle {

struct ImageSizeProbe::State {
    explicit State(const char* program) : process(program) {}
    Process process;  // started by the probe, then read and reaped by the walk's thread
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    ImageSizeProbe::Outcome outcome = ImageSizeProbe::FAILED;
    std::vector<std::string> lines;
};

namespace {

class Walk : public Thread {
public:
    explicit Walk(std::shared_ptr<ImageSizeProbe::State> s) : state(std::move(s)) {}
    void run() override {
        // Collected locally, so that the lock is not held during reads that may block for up to
        // 120 seconds.
        std::vector<std::string> lines;
        ImageSizeProbe::Outcome outcome = ImageSizeProbe::FAILED;
        try {
            const char* line;
            while ((line = state->process.readLine(120)) != nullptr) lines.emplace_back(line);
            // Any other exit status leaves FAILED; the lines read are published all the same.
            if (state->process.getResult() == 0) outcome = ImageSizeProbe::SUCCEEDED;
        } catch (Exception* e) {
            log.log(2, scratch.append("ImageSizeProbe: ")->append(e->message));
            delete e;
            state->process.terminate();
            // Every Exception from the reading ends up here, and the lines read before it are
            // kept.
            outcome = ImageSizeProbe::TIMED_OUT;
        }
        std::lock_guard<std::mutex> guard(state->lock);
        state->lines.swap(lines);
        state->outcome = outcome;
        state->done = true;
        state->ended.notify_all();
    }

private:
    std::shared_ptr<ImageSizeProbe::State> state;
};

// The -C argument that the request gives, or none: what of the disc's
// position enters the image.
bool continues(const ImageRequest& r) { return r.nextWritable > 0 && r.mediumType.startsWith("CD-R"); }

}  // namespace

ImageSizeProbe::ImageSizeProbe(const char* program, const ImageRequest& r, const char* runLog)
    : request(r), state(std::make_shared<State>(program)) {
    Process& p = state->process;
    p.addArg("-print-size");
    p.logOutputTo(runLog);
    MkisofsArgs::append(p, request);
    p.logCommandLine();
    // If this throws, the destructor does not run, so nothing waits for a done that no thread
    // would set.
    p.start(request.dataDirectory.cstr(), MkisofsArgs::separateStderr(request));
    Walk* walk = new Walk(state);
    if (walk->start() != 0) {
        // No thread reads it: stopped and reaped here.
        delete walk;
        p.terminate();
        std::lock_guard<std::mutex> guard(state->lock);
        // Without this, wait and the destructor would sleep forever. The outcome stays FAILED,
        // with no lines.
        state->done = true;
    }
}

ImageSizeProbe::~ImageSizeProbe() {
    std::unique_lock<std::mutex> guard(state->lock);
    // Only a signal: reaping is left to the walk's thread. The wait below releases the lock, so
    // that thread can publish.
    if (!state->done) kill(state->process.getPid(), SIGTERM);
    state->ended.wait(guard, [this] { return state->done; });
}

bool ImageSizeProbe::matches(const ImageRequest& r) const {
    const ImageRequest& p = request;
    bool same = r.mkisofsArgs.equals(p.mkisofsArgs) && r.bootImage.equals(p.bootImage) && r.hfs == p.hfs &&
                r.joliet == p.joliet && r.rockRidge == p.rockRidge && r.blankTOC == p.blankTOC &&
                r.hideContents == p.hideContents && r.volumeID.equals(p.volumeID) && r.preparer.equals(p.preparer) &&
                r.account.equals(p.account) && r.organization.equals(p.organization) &&
                r.imageOnTheFly == p.imageOnTheFly && r.devArg.equals(p.devArg) &&
                r.defaultFilesDir.equals(p.defaultFilesDir) && r.dataDirectory.equals(p.dataDirectory) &&
                MkisofsArgs::separateStderr(r) == MkisofsArgs::separateStderr(p) && continues(r) == continues(p);
    // The position counts only when it enters the image: with nextWritable 0 on both sides,
    // differing lastSessionStart values still match; on a CD-R, 16000 against 18000 does not.
    if (same && continues(r)) same = r.lastSessionStart == p.lastSessionStart && r.nextWritable == p.nextWritable;
    return same;
}

ImageSizeProbe::Outcome ImageSizeProbe::wait(std::vector<std::string>& lines) {
    std::unique_lock<std::mutex> guard(state->lock);
    state->ended.wait(guard, [this] { return state->done; });
    // Copied, not moved, so a second call gives the same lines again.
    lines = state->lines;
    return state->outcome;
}

}  // namespace pyrelle
