/*
 * Counts events under their full Prometheus series name, labels included, so an event with new
 * label values starts a series of its own. The event methods build that name first and pass it to
 * one locked adder; a reader takes a copy of the map and formats it without holding the lock.
 */
#include "status/Metrics.h"

namespace pyrelle {

Metrics metrics;

std::string Metrics::labelValue(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == '\\') out += "\\\\";
        else if (*p == '"') out += "\\\"";
        else if (*p == '\n') out += "\\n";
        else out += *p;
    }
    return out;
}

void Metrics::add(const std::string& series, int64_t n) {
    std::lock_guard<std::mutex> guard(lock);
    // A series not seen before starts at zero, so no list of series is kept.
    values[series] += n;
}

void Metrics::burnFinished(const char* kind, const char* medium, bool ok, int64_t bytesWritten) {
    const char* what = kind[0] == 'C' ? "copy" : kind[0] == 'I' ? "image" : "data";
    std::string labels = std::string("{kind=\"") + what + "\",medium=\"" + labelValue(*medium ? medium : "unknown") +
                         "\",result=\"" + (ok ? "ok" : "failed") + "\"}";
    add("pyrelle_burns_total" + labels, 1);
    if (bytesWritten > 0) add("pyrelle_written_bytes_total", bytesWritten);
}

void Metrics::bytesUploaded(int64_t bytes) {
    if (bytes > 0) add("pyrelle_uploaded_bytes_total", bytes);
}

void Metrics::error(const char* kind, const char* detail) {
    add(std::string("pyrelle_errors_total{kind=\"") + labelValue(kind) + "\",detail=\"" + labelValue(detail) + "\"}", 1);
}

std::map<std::string, int64_t> Metrics::counters() {
    std::lock_guard<std::mutex> guard(lock);
    return values;
}

void Metrics::clear() {
    std::lock_guard<std::mutex> guard(lock);
    values.clear();
}

}  // namespace pyrelle
