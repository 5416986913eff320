/*
 * Builds the HTML fragments of the status page and the whole about page. The table methods read
 * the configuration, the device and writer tables, the store or the session history when called,
 * and put rows together from small text helpers. Words to be translated stay in the output between
 * i18n tags. Text from outside is escaped before it goes into a cell, and each result is a newly
 * allocated String that is not kept here.
 */
#include "status/Status.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/HtmlEscape.h"
#include "base/ServerLinks.h"
#include "base/ProjectVersion.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "log/Log.h"
#include "queues/StartPredictor.h"
#include "queues/WriterStatus.h"
#include "store/Store.h"

namespace pyrelle {

static HistoryView emptyHistory() { return HistoryView(); }
// Starts with a function that returns an empty view, so the tables can call it without a null test
// before a history is installed.
HistoryView (*historyView)() = emptyHistory;

Status::Status() { log.log(4, "Status::Status()"); }

namespace {

const char* const CELL = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const END = "</td>";
// The quotes are part of the value, for cells that need further attributes and so cannot use CELL.
const char* const COLOUR = "\"<i18n>colorTableCellBackground</i18n>\"";

// Adds text as it stands, markup included; a caller with text from outside has to escape it first.
void cell(std::string& out, const std::string& text) {
    out += CELL;
    out += text;
    out += END;
}

String* toString(const std::string& text) { return new String(text.c_str()); }

}  // namespace

// Exactly 1024 still shows as "1024 KB"; above that megabytes are rounded down, so 2047 gives "1
// MB".
std::string Status::sizeText(int64_t kBytes) {
    if (kBytes <= 1024) return std::to_string(kBytes) + " KB";
    return std::to_string(kBytes / 1024) + " MB";
}

// Rounds to the nearest unit, and to whole seconds before a unit is chosen: 59.6 becomes 60 and so
// "1 min". Minutes run up to 5399 s, shown as 90 min; 5400 s gives (5400 + 1800) / 3600 = 2 h. A
// negative time shows as now.
std::string Status::startText(double seconds) {
    long s = (long)(seconds + 0.5);
    if (s < 1) return "<i18n>now</i18n>";
    if (s < 60) return "<i18n>in about</i18n> " + std::to_string(s) + " s";
    if (s < 90 * 60) return "<i18n>in about</i18n> " + std::to_string((s + 30) / 60) + " min";
    return "<i18n>in about</i18n> " + std::to_string((s + 1800) / 3600) + " h";
}

// A time already past gives 00:00:00. 3725 seconds left give 01:02:05; from 100 hours on the first
// number just gets wider.
std::string Status::timeLeft(long until, long now) {
    long left = until > now ? until - now : 0;
    char text[32];
    snprintf(text, sizeof text, "%02ld:%02ld:%02ld", left / 3600, left / 60 % 60, left % 60);
    return text;
}

// Turns "20240305" into "2024-03-05". Anything but eight digits comes back unchanged, which is why
// the caller still escapes the result.
std::string Status::dateText(const std::string& date) {
    if (date.size() != 8 || date.find_first_not_of("0123456789") != std::string::npos) return date;
    return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
}

// From 1024 MB on it shows gigabytes with one decimal, so 1536 gives 1.5.
std::string Status::writtenText(int64_t mBytes) {
    if (mBytes < 1024) return std::to_string(mBytes) + " <i18n>MB</i18n>";
    char text[32];
    snprintf(text, sizeof text, "%.1f", (double)mBytes / 1024);
    return std::string(text) + " <i18n>GB</i18n>";
}

// The bar needs a value from 0 to 100, so that one is clamped, while the figure beside it stays as
// reported: 104 draws a full bar with "104%".
std::string Status::progressText(int32_t percent) {
    int32_t shown = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    return "<progress max=\"100\" value=\"" + std::to_string(shown) + "\"></progress>&nbsp;" + std::to_string(percent) +
           "%";
}

// Makes the six cells in the order of the headings in sessionsTable; a column added here needs its
// heading there. With showUsers off the name is replaced before it can reach the page.
std::string Status::sessionRow(const HistoryRow& row, bool showUsers) {
    std::string out;
    cell(out, std::to_string(row.number));
    cell(out, escapeHtml(dateText(row.date).c_str()));
    cell(out, escapeHtml(row.time.c_str()));
    out += "<td align=\"center\" bgcolor=";
    out += COLOUR;
    out += ">";
    out += showUsers ? escapeHtml(row.user.c_str()) : "<i18n>anonymous</i18n>";
    out += END;
    out += "<td align=\"right\" bgcolor=";
    out += COLOUR;
    out += " nowrap=\"nowrap\">";
    out += sizeText(row.kBytes);
    out += END;
    cell(out, escapeHtml(row.result.c_str()));
    return out;
}

String* Status::cdromsTable() const { return new String(""); }

String* Status::connectsTable() const {
    std::string out = "<tr>\n";
    cell(out, "<i18n>Connections</i18n>");
    cell(out, std::to_string(ServerLinks::connections()));
    cell(out, std::to_string(config.getActiveInt("maxOpenConnections")));
    out += "</tr><tr>\n";
    cell(out, "<i18n>Projects</i18n>");
    // Without a store the count shows as "?", while the limit beside it still comes from the
    // configuration.
    cell(out, store ? std::to_string(store->getOpenSessions()) : "?");
    cell(out, std::to_string(config.getActiveInt("maxOpenSessions")));
    out += "</tr>\n";
    return toString(out);
}

String* Status::sessionsTable() const {
    bool showUsers = config.getActiveBoolean("showUsers");
    std::string out = "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n";
    out += "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
           "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>\n</tr>\n";
    // The view is a copy, so sessions that finish while the rows are written do not disturb the
    // loop.
    HistoryView view = historyView();
    for (const HistoryRow& row : view.newestFirst) {
        out += "<tr>";
        out += sessionRow(row, showUsers);
        out += "</tr>\n";
    }
    return toString(out);
}

// The first figure of a row covers the time since the start, the second adds what was counted
// before it. Both rows use one view, so they belong to the same moment.
String* Status::statisticsTable() const {
    HistoryView view = historyView();
    std::string out = "<tr>";
    cell(out, "<i18n>Sessions</i18n>");
    cell(out, std::to_string(view.sessionsSince));
    cell(out, std::to_string(view.sessionsBefore + view.sessionsSince));
    out += "</tr>\n<tr>";
    cell(out, "<i18n>Written</i18n>");
    cell(out, writtenText(view.mBytesSince));
    cell(out, writtenText(view.mBytesBefore + view.mBytesSince));
    out += "</tr>\n";
    return toString(out);
}

String* Status::storeTable() const {
    // Each of the three values falls back to "?" by itself when there is no store, so the table
    // keeps its shape.
    std::string total = store ? std::to_string(store->getSessionsTotal()) : "?";
    std::string used = store ? std::to_string(store->getSizeInKBytes() / 1024) : "?";
    std::string most = store ? std::to_string(store->getMaxSizeInKBytes() / 1024) : "?";
    std::string out = "<tr>";
    cell(out, total + " <i18n>projects</i18n>");
    cell(out, std::to_string(config.getMaxMBytesPerSession()) + " <i18n>MB</i18n> <i18n>per project</i18n>");
    out += "</tr><tr>";
    cell(out, used + " <i18n>MB</i18n>");
    cell(out, most + " <i18n>MB</i18n>");
    out += "</tr>\n";
    return toString(out);
}

String* Status::writersTable() const {
    bool showUsers = config.getActiveBoolean("showUsers");
    // Taken once, so the times left in all rows are measured from the same moment.
    long now = (long)time(nullptr);
    std::string out;
    int n = deviceTable.getDeviceCount();
    // The same index serves the device table and writerStatus, so the count is cut to the entries
    // the latter has.
    if (n > WriterStatus::ENTRIES) n = WriterStatus::ENTRIES;
    for (int i = 0; i < n; i++) {
        const DeviceEntry& d = deviceTable.getDevice(i);
        WriterStatusEntry& e = writerStatus[i];
        out += "<tr>";
        cell(out, std::to_string(i + 1));
        cell(out, escapeHtml(d.name.cstr()));
        cell(out, escapeHtml(d.media.cstr()));
        // Copied once, so one value decides the whole row even if the drive changes state
        // meanwhile.
        int32_t state = e.state;
        // The blank stays in the last column for a free drive or an unknown state; a reserved one
        // shows its time left there and the working states their progress.
        std::string text, last = "&nbsp;";
        std::string percent = progressText((int32_t)e.percent);
        switch (state) {
            case WriterStatusEntry::FREE: text = "<i18n>free</i18n>"; break;
            case WriterStatusEntry::RESERVED: {
                text = "<i18n>reserved</i18n>";
                // The record the holder published, never the connection itself:
                // that may end while this page is made.
                DriveHolder holder = e.getHolder();
                // A drive without a published holder, or with showUsers off, still shows as
                // reserved, just without the name and host.
                if (showUsers && !holder.user.empty()) {
                    text += " <i18n>by</i18n> " + escapeHtml(holder.user.c_str()) + "@" + escapeHtml(holder.host.c_str());
                }
                last = timeLeft((long)(int32_t)e.reservedUntil, now);
                break;
            }
            case WriterStatusEntry::BLANKING: text = "<i18n>blanking CD-RW</i18n> (cdrecord)"; last = percent; break;
            case WriterStatusEntry::CREATING_IMAGE: text = "<i18n>creating image</i18n> (mkisofs)"; last = percent; break;
            case WriterStatusEntry::WRITING: text = "<i18n>writing</i18n> (cdrecord)"; last = percent; break;
            case WriterStatusEntry::FIXATING: text = "<i18n>fixating</i18n> (cdrecord)"; last = percent; break;
            case WriterStatusEntry::VERIFYING: text = "<i18n>verifying</i18n>"; last = percent; break;
            case WriterStatusEntry::READING: text = "<i18n>reading</i18n>"; last = percent; break;
            default: text = "?"; break;
        }
        out += CELL;
        out += text;
        out += END;
        cell(out, last);
        out += "</tr>";
    }
    return toString(out);
}

String* Status::queueTable() const {
    bool showUsers = config.getActiveBoolean("showUsers");
    std::vector<StartPredictor::DriveView> drives = StartPredictor::now();
    std::string out;
    for (size_t i = 0; i < drives.size(); i++) {
        // The rank starts again at 1 for each drive and follows the order of its jobs.
        int32_t rank = 1;
        for (const StartPredictor::JobView& job : drives[i].jobs) {
            out += "<tr>";
            cell(out, std::to_string(i + 1));
            cell(out, std::to_string(rank++));
            cell(out, escapeHtml(job.medium.c_str()));
            // Bytes are rounded up to whole kilobytes, so 1 byte shows as 1 KB and 2049 bytes as 3
            // KB. A negative size stands for unknown and shows as "?".
            cell(out, job.bytes >= 0 ? sizeText((job.bytes + 1023) / 1024) : "?");
            // A job without a user and a hidden user look the same, so the page does not tell
            // which it is.
            cell(out, showUsers && !job.user.empty() ? escapeHtml(job.user.c_str()) : "&nbsp;");
            cell(out, startText(job.startsIn));
            out += "</tr>";
        }
    }
    // Tested on the finished text, which covers both no drives and drives without jobs. The
    // colspan matches the six cells of a job row and has to change with them.
    if (out.empty()) {
        out = "<tr>";
        out += "<td colspan=\"6\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\"><i18n>nobody is waiting</i18n></td>";
        out += "</tr>";
    }
    return toString(out);
}

namespace {

// The version is a pointer to the configuration's own String, not a copy, so the table is meant
// for use within one call.
struct Tool {
    const char* name;
    const String* version;
    const char* home;
};

}  // namespace

String* Status::aboutText() const {
    std::string out =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
        "\"http://www.w3.org/TR/html4/loose.dtd\">\n<html>\n<head>\n"
        "<title>Pyrelle - <i18n>About</i18n></title>\n</head>\n<body>\n"
        "<main>\n<h2 align=\"center\">Pyrelle " PYRELLE_VERSION "</h2>\n"
        "<table class=\"status\" align=\"center\">\n"
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\"><th colspan=\"2\"><i18n>The local</i18n> Pyrelle "
        "<i18n>uses</i18n></th></tr>\n";
    static const String none("");
    const Tool tools[] = {
        {"cdrdao", &none, "https://cdrdao.sourceforge.net/"},
        {"cdrecord", &config.cdrecordVersion, "https://cdrtools.sourceforge.net/private/cdrecord.html"},
        {"dvd+rw-tools", &config.growisofsVersion, "http://fy.chalmers.se/~appro/linux/DVD+RW/"},
        {"mkisofs", &config.mkisofsVersion, "https://cdrtools.sourceforge.net/private/cdrecord.html"},
        {"mpg123", &config.mpg123Version, "https://www.mpg123.de/"},
        {"ogg123", &config.ogg123Version, "https://xiph.org/vorbis/"},
        {"flac", &config.flacVersion, "https://xiph.org/flac/"},
        {"sox", &config.soxVersion, "https://sox.sourceforge.net/"},
    };
    for (const Tool& t : tools) {
        // A tool without a version text is left out of the list.
        if (t.version->length() == 0) continue;
        std::string version = escapeHtml(t.version->cstr());
        out += "<tr>";
        out += CELL;
        // For cdrecord the version text itself becomes the link, so the program appears under the
        // name it reports. The other tools link their fixed name and put the version after it.
        if (std::string(t.name) == "cdrecord") {
            // The simulation's recorder names itself a dummy; its page is ours.
            const char* home = strcasestr(t.version->cstr(), "dummy") != nullptr ? "/simulation.html" : t.home;
            out += std::string("<a href=\"") + home + "\">" + version + "</a>";
        } else {
            out += std::string("<a href=\"") + t.home + "\">" + t.name + "</a> " + version;
        }
        out += END;
        out += "</tr>\n";
    }
    out += "</table>\n<br>\n<table class=\"status\" align=\"center\">\n"
           "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\"><th><i18n>Translation</i18n></th></tr>\n"
           "<tr>";
    cell(out, "<i18n>Translator(s)</i18n>");
    out += "</tr>\n</table>\n<p align=\"center\"><a href=\"/\"><i18n>Back</i18n></a></p>\n</main>\n</body>\n</html>\n";
    return toString(out);
}

}  // namespace pyrelle
