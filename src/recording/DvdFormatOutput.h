#pragma once

#include "base/String.h"

namespace pyrelle {

// dvd+rw-format's output, one line at a time: its progress and whether the
// run finished the format. A run that fails or stops short must keep
// growisofs off the disc. No I/O.
class DvdFormatOutput {
public:
    // True with the percentage for a progress reading ("* formatting 12.5%",
    // "* blanking 100.0", each redraw of the spinner).
    bool feed(const char* line, double& percent);

    // Why the finished run failed, as a temporary (an Exception takes it, or
    // the caller deletes it); nullptr when the format reached 100 %.
    String* failure(int status) const;

private:
    double reached = -1;
    String lastError;  // the last ":-(" or ":-[" line
};

}  // namespace pyrelle
