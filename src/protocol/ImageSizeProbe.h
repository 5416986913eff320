#pragma once
#include <memory>
#include <string>
#include <vector>

#include "recording/MkisofsArgs.h"

namespace pyrelle {

// The size walk of an image made on the fly (mkisofs -print-size), started
// when a burn is asked for, so that it runs while the connection waits for
// the drive and the disc instead of after them. The walk runs in a thread
// of its own, which publishes its output lines and result under a lock;
// the connection thread owns the probe.
class ImageSizeProbe {
public:
    // Starts program with -print-size and the arguments of request, its
    // output copied to runLog. Throws Exception* when it cannot start.
    ImageSizeProbe(const char* program, const ImageRequest& request, const char* runLog);
    // Stops a walk still running and waits until its thread let it go.
    ~ImageSizeProbe();
    ImageSizeProbe(const ImageSizeProbe&) = delete;
    ImageSizeProbe& operator=(const ImageSizeProbe&) = delete;

    // Whether request describes the image this walk measures: everything but
    // the time, which is written into fields of fixed size.
    bool matches(const ImageRequest& request) const;
    enum Outcome { SUCCEEDED, FAILED, TIMED_OUT };
    // Waits for the end of the walk and gives its output lines and how it
    // ended (TIMED_OUT: silent for 120 s, then stopped).
    Outcome wait(std::vector<std::string>& lines);

    struct State;

private:
    ImageRequest request;
    std::shared_ptr<State> state;
};

}  // namespace pyrelle
