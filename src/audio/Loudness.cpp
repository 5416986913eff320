/*
 * Levels tracks by running sox as a child process and doing the arithmetic in between. measure
 * collects sox's stats text and parseStats picks peak and RMS out of it; gains turns the levels of
 * all tracks into one gain each, and apply writes a copy with that gain. A gain depends on the
 * whole set, so every track must be measured before the first one is applied. Failures of sox are
 * logged and come back as false, not as exceptions.
 */
#include "audio/Loudness.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/StringBuffer.h"
#include "config/Config.h"
#include "log/Log.h"
#include "tools/Process.h"

namespace pyrelle {

namespace {

// The first number after label at the start of a line of text.
bool statsValue(const char* text, const char* label, double& value) {
    size_t n = strlen(label);
    for (const char* line = text; line != nullptr && *line != '\0';) {
        if (strncmp(line, label, n) == 0) {
            char* end = nullptr;
            double v = strtod(line + n, &end);
            // The first line with the label decides. strtod accepts "-inf", so silence passes,
            // while a missing number, NaN or a level above full scale is refused.
            if (end == line + n || v != v || v > 0.0) return false;
            value = v;
            return true;
        }
        line = strchr(line, '\n');
        if (line != nullptr) line++;
    }
    return false;
}

}  // namespace

bool Loudness::parseStats(const char* text, double& peakDb, double& rmsDb) {
    // peakDb may already be set when the RMS line is missing, so both values count only on true.
    return statsValue(text, "Pk lev dB", peakDb) && statsValue(text, "RMS lev dB", rmsDb);
}

bool Loudness::measure(const char* wavPath, double& peakDb, double& rmsDb) {
    Process sox(config.getToolPath("sox").cstr());
    sox.addArg("%s", wavPath);
    sox.addArg("-n");
    sox.addArg("stats");
    StringBuffer text(1024);
    try {
        sox.start(nullptr, false);
        while (const char* line = sox.readLine(0)) {
            text.append(line);
            // The line feed is put back because statsValue looks for labels only at line starts.
            text.append('\n');
        }
    } catch (Exception* e) {
        log.log(1, scratch.append("Loudness: ")->append(e->message));
        delete e;
        return false;
    }
    String all(text);
    return sox.getResult() == 0 && parseStats(all.cstr(), peakDb, rmsDb);
}

std::vector<double> Loudness::gains(const std::vector<double>& loudness, const std::vector<double>& peaks) {
    double target = INFINITY;
    for (size_t i = 0; i < loudness.size(); i++) {
        if (std::isinf(loudness[i]) || std::isinf(peaks[i])) continue;
        // The level this track would have with its peak at -MARGIN_DB. Loudness -20 with peak -3
        // reaches -17.1, and -10 with peak 0 reaches -10.1; the lower one, -17.1, becomes the
        // target and the gains are +2.9 and -7.1.
        double reach = loudness[i] - peaks[i] - MARGIN_DB;
        if (reach < target) target = reach;
    }
    std::vector<double> out;
    for (size_t i = 0; i < loudness.size(); i++) {
        // The target stays infinite when no track has a finite level; all gains are 0 then.
        bool silent = std::isinf(loudness[i]) || std::isinf(peaks[i]) || std::isinf(target);
        out.push_back(silent ? 0.0 : target - loudness[i]);
    }
    return out;
}

bool Loudness::apply(const char* in, const char* out, double gainDb) {
    Process sox(config.getToolPath("sox").cstr());
    sox.addArg("%s", in);
    // Placed after the input name, these options describe the output file.
    static const char* const args[] = {"-t", "wav", "-e", "signed-integer", "-b", "16", "-c", "2", "-r", "44100"};
    for (const char* arg : args) sox.addArg("%s", arg);
    sox.addArg("%s", out);
    sox.addArg("gain");
    // Rounding to two decimals adds at most 0.005 dB, well within MARGIN_DB.
    sox.addArg("%.2f", gainDb);
    try {
        return sox.run() == 0;
    } catch (Exception* e) {
        log.log(1, scratch.append("Loudness: ")->append(e->message));
        delete e;
        return false;
    }
}

}  // namespace pyrelle
