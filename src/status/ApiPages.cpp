/*
 * Answers the JSON pages under /api and the plain-text metrics page from the live state of the
 * server. answer() picks the page by its path; the page's builder reads the process-wide
 * configuration, drive table, drive status, queues and store and returns one complete text. The
 * burns page instead scans the whole sessions log on each request, with parseBurnsQuery()
 * supplying the filters and parseSessionsLine() the rows. The showUsers setting decides whether
 * user names are written, and receiptJson() refuses to answer without it.
 */
#include "status/ApiPages.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <vector>

#include "base/Exception.h"
#include "base/JsonWriter.h"
#include "base/ServerLinks.h"
#include "base/Version.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "queues/StartPredictor.h"
#include "queues/WriterQueues.h"
#include "queues/WriterStatus.h"
#include "status/HistoryView.h"
#include "status/Metrics.h"
#include "status/ReceiptStore.h"
#include "status/SessionHistory.h"
#include "store/Store.h"

namespace pyrelle {

namespace {

const char* const JSON = "application/json; charset=utf-8";
// The v1 in the paths of answer() is spelled out separately, so a new version has to change both.
const int API_VERSION = 1;

const char* stateName(int32_t state) {
    // The position in this table is the state number. metricsText() walks the same eight numbers,
    // so a further state needs a name here and a higher bound in both places.
    static const char* const names[] = {"free",    "reserved",  "blanking", "creating_image",
                                        "writing", "fixating",  "verifying", "reading"};
    return state >= 0 && state < 8 ? names[state] : "unknown";
}

std::string errorJson(const std::string& message) {
    JsonWriter w;
    w.beginObject().key("api").value(API_VERSION).key("error").value(message).endObject();
    return w.text();
}

int drives() {
    // The result is used to index writerStatus, so drives of the device table beyond its ENTRIES
    // are left out of the answers.
    int n = deviceTable.getDeviceCount();
    return n > WriterStatus::ENTRIES ? WriterStatus::ENTRIES : n;
}

// Connections in drive i's queue, its holder (at the head) included.
int32_t queueLength(int i) {
    // A drive without a queue counts as length 0, both before the queues exist and when the drive
    // table is longer than the queue list.
    if (writerQueues == nullptr || i >= writerQueues->getQueueCount()) return 0;
    return writerQueues->queue(i).size();
}

// "CD-R, CD-RW" -> ["CD-R", "CD-RW"]; "-" (none) -> [].
void mediaList(JsonWriter& w, const char* media) {
    w.beginArray();
    std::string text = media;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        // In "CD-R, CD-RW" the first comma is at 4, which gives "CD-R"; the search goes on at 5
        // with " CD-RW", whose leading blank is trimmed below.
        std::string one = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!one.empty() && one.front() == ' ') one.erase(0, 1);
        while (!one.empty() && one.back() == ' ') one.pop_back();
        if (!one.empty() && one != "-") w.value(one);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    w.endArray();
}

// Seconds as a whole number, rounded.
int64_t seconds(double s) { return (int64_t)(s + 0.5); }

// The queue's predicted starts: for a job queued now, and for each waiting job.
void queueForecast(JsonWriter& w, const std::vector<StartPredictor::DriveView>& forecast, int i, bool showUsers) {
    // The forecast can hold fewer drives than the page lists. Such a drive gets a null startsIn
    // and an empty job list, and the test in the loop condition keeps forecast[i] from being read
    // out of range.
    bool known = i < (int)forecast.size();
    w.key("startsIn");
    if (known) w.value(seconds(forecast[i].startsIn));
    else w.null();
    w.key("jobs").beginArray();
    int32_t rank = 1;
    for (size_t j = 0; known && j < forecast[i].jobs.size(); j++) {
        const StartPredictor::JobView& job = forecast[i].jobs[j];
        w.beginObject().key("rank").value(rank++).key("medium").value(job.medium).key("bytes");
        // A negative size stands for one that is not known and is written as null, so that a
        // client cannot take it for a byte count.
        if (job.bytes >= 0) w.value(job.bytes);
        else w.null();
        w.key("startsIn").value(seconds(job.startsIn)).key("user");
        if (showUsers && !job.user.empty()) w.value(job.user);
        else w.null();
        w.endObject();
    }
    w.endArray();
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX and "+" of a query value; false for a broken escape.
bool unescape(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%') {
            // Both digits must lie inside the text. "%41" has size 3, so at i = 0 the test 2 >= 3
            // lets it through and it becomes 4 * 16 + 1 = 65, an "A"; "%4" is refused.
            if (i + 2 >= in.size()) return false;
            int hi = hexDigit(in[i + 1]);
            int lo = hexDigit(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += (char)(hi * 16 + lo);
            // Steps over the two digits; the loop's own increment steps over the percent sign.
            i += 2;
        } else {
            out += in[i];
        }
    }
    return true;
}

bool number(const std::string& text, int64_t& value, int64_t most) {
    // Twelve digits at most keep the sum below far inside 64 bits, so it cannot overflow before it
    // is compared with the limit. Signs and blanks are refused as non-digits.
    if (text.empty() || text.size() > 12) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // The value has been stored even when it is too large, so a caller must not use it after
    // false.
    return value <= most;
}

// "YYYY-MM-DD", "YYYY-MM-DDThh:mm" or "YYYY-MM-DDThh:mm:ss" -> 14 digits;
// the missing part of the time is fill ("000000" for since, "235959" for until).
bool moment(const std::string& text, const char* fill, std::string& key) {
    // The text is compared with the start of this pattern. The three accepted lengths end it after
    // the day, the minute or the second, and a blank may stand in place of the T.
    static const char* const shape = "dddd-dd-ddTdd:dd:dd";
    size_t n = text.size();
    if (n != 10 && n != 16 && n != 19) return false;
    key.clear();
    for (size_t i = 0; i < n; i++) {
        char want = shape[i];
        char c = text[i];
        if (want == 'd') {
            if (c < '0' || c > '9') return false;
            key += c;
        } else if (want == 'T' ? (c != 'T' && c != ' ') : c != want) {
            return false;
        }
    }
    // fill is as long as a full key, so its tail completes a short one. "2024-03-05" yields the 8
    // digits 20240305, and the fill for until adds 235959 from position 8. A full time has 14
    // digits and gets nothing added.
    key += std::string(fill).substr(key.size());
    return true;
}

// The sessions log's "yyyymmdd" and "hh:mm:ss" as one sortable key.
std::string rowKey(const ApiPages::BurnRow& row) {
    // "20240305" and "14:07:09" become "20240305140709", the same 14-digit form that moment()
    // makes. With equal lengths, comparing the texts compares the times.
    std::string key = row.date;
    for (char c : row.time)
        if (c != ':') key += c;
    return key;
}

// Guards the places that rely on fixed positions: the comparison of rowKey() with the since and
// until keys, and the cutting of the date into year, month and day.
bool wellFormed(const ApiPages::BurnRow& row) {
    if (row.date.size() != 8 || row.time.size() != 8) return false;
    for (size_t i = 0; i < 8; i++) {
        if (row.date[i] < '0' || row.date[i] > '9') return false;
        bool colon = i == 2 || i == 5;
        if (colon ? row.time[i] != ':' : (row.time[i] < '0' || row.time[i] > '9')) return false;
    }
    return true;
}

// A successful burn is recorded with the result "OK"; anything else is an error text.
bool succeeded(const ApiPages::BurnRow& row) { return row.result == "OK"; }

}  // namespace

// Parameters that are absent leave their field of q as the caller had it, and of a repeated
// parameter the last one counts. After false, q may be partly filled and error holds the text for
// the client.
bool ApiPages::parseBurnsQuery(const std::string& query, BurnsQuery& q, std::string& error) {
    size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        size_t amp = query.find('&', start);
        std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // One past the end marks the last pair and ends the loop. Position size() itself must
        // still pass, since "limit=5&" leaves an empty pair there, which is skipped.
        start = amp == std::string::npos ? query.size() + 1 : amp + 1;
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string name = pair.substr(0, eq);
        std::string value;
        // A name without "=" gets an empty value. For user that means no filter, while the time
        // and number parameters refuse it.
        if (!unescape(eq == std::string::npos ? "" : pair.substr(eq + 1), value)) {
            error = "bad escape in " + name;
            return false;
        }
        if (name == "user") {
            q.user = value;
        } else if (name == "result") {
            if (value == "ok") q.result = 1;
            else if (value == "failed") q.result = -1;
            else if (value == "any") q.result = 0;
            else {
                error = "result must be ok, failed or any";
                return false;
            }
        } else if (name == "since" || name == "until") {
            // A bare date covers the whole day: since begins it at 00:00:00 and until ends it at
            // 23:59:59. The first eight characters of the fills are mere padding, because a key
            // has at least eight digits of its own.
            if (!moment(value, name == "since" ? "00000000000000" : "00000000235959", name == "since" ? q.since : q.until)) {
                error = name + " must read YYYY-MM-DD or YYYY-MM-DDThh:mm:ss";
                return false;
            }
        } else if (name == "offset") {
            if (!number(value, q.offset, 1000000000)) {
                error = "offset must be a number";
                return false;
            }
        } else if (name == "limit") {
            // A limit of 0 is refused although number() accepts it; an offset of 0 is the normal
            // start.
            if (!number(value, q.limit, MAX_LIMIT) || q.limit == 0) {
                error = "limit must be a number from 1 to " + std::to_string(MAX_LIMIT);
                return false;
            }
        } else {
            error = "unknown parameter " + name;
            return false;
        }
    }
    return true;
}

// Splits the line at blanks and fills row only after every check has passed, so a refused line
// leaves it untouched.
bool ApiPages::parseSessionsLine(const char* line, BurnRow& row) {
    // As the status page reads it: seven words, then the result to the end.
    std::string fields[8];
    const char* p = line;
    int n = 0;
    while (n < 8) {
        p += strspn(p, " \t");
        if (*p == '\0') break;
        // The eighth field runs to the end of the line, blanks included, because an error text
        // consists of several words.
        size_t len = n == 7 ? strcspn(p, "\n") : strcspn(p, " \t\n");
        fields[n++].assign(p, len);
        p += len;
        if (*p == '\n') break;
    }
    // The kind and the result may be missing. They stay empty then, and burnsJson() shows such a
    // row as kind "unknown" and not ok.
    if (n < 6) return false;
    const std::string& bytes = fields[5];
    // When blanks stand before the line end, an empty field is counted in n, so the test above
    // does not catch a missing size. At most 18 characters keep the number within 64 bits.
    if (bytes.empty() || bytes.size() > 18) return false;
    int64_t value = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] < '0' || bytes[i] > '9') {
            // A minus sign is accepted only in front and only with something after it; the sign is
            // applied once the digits are summed.
            if (!(i == 0 && bytes[i] == '-' && bytes.size() > 1)) return false;
            continue;
        }
        value = value * 10 + (bytes[i] - '0');
    }
    row.bytes = bytes[0] == '-' ? -value : value;
    row.date = fields[0];
    row.time = fields[1];
    row.user = fields[2];
    row.waited = fields[3];
    row.writing = fields[4];
    row.kind = fields[6];
    row.result = fields[7];
    return true;
}

std::string ApiPages::statusJson() {
    bool showUsers = config.getActiveBoolean("showUsers");
    long now = (long)time(nullptr);
    JsonWriter w;
    w.beginObject().key("api").value(API_VERSION);
    w.key("server").beginObject().key("product").value("Pyrelle").key("version").value(kVersion);
    w.key("time").value((int64_t)now).key("showUsers").value(showUsers).endObject();

    int level = config.getProblemLevel();
    String message = config.getProblemMessage();
    w.key("configuration").beginObject();
    // Above 99 is the same bound at which applyConfiguration() refuses to rebuild the run-time
    // objects. Below it, a message text alone makes the state a warning.
    w.key("state").value(level > 99 ? "error" : message.length() > 0 ? "warning" : "ok");
    w.key("level").value((int32_t)level);
    w.key("problem");
    if (message.length() > 0) w.value(message.cstr());
    else w.null();
    w.endObject();

    w.key("connections").beginObject().key("open").value(ServerLinks::connections());
    w.key("max").value(config.getActiveInt("maxOpenConnections")).endObject();
    w.key("projects").beginObject().key("open");
    // The store pointer is null when applyConfiguration() could not make a new store; the page
    // then still answers, with null for the numbers that come from it.
    if (store) w.value(store->getOpenSessions());
    else w.null();
    w.key("max").value(config.getActiveInt("maxOpenSessions")).endObject();

    // Computed once for all drives, so the queues on one page come from the same prediction.
    std::vector<StartPredictor::DriveView> forecast = StartPredictor::now();
    w.key("drives").beginArray();
    for (int i = 0; i < drives(); i++) {
        const DeviceEntry& d = deviceTable.getDevice(i);
        WriterStatusEntry& e = writerStatus[i];
        // One copy of the state decides the name, percent, secondsLeft and holder below, so these
        // keys agree with each other even if the entry changes meanwhile.
        int32_t state = e.state;
        w.beginObject().key("number").value((int32_t)(i + 1)).key("name").value(d.name.cstr());
        w.key("capabilities").beginObject().key("media");
        mediaList(w, d.media.cstr());
        w.key("speeds").beginObject();
        for (int m = 0; m < DeviceEntry::MEDIA_COUNT; m++) w.key(DeviceEntry::MEDIA[m]).value(d.speed(m));
        w.endObject().endObject();
        w.key("state").value(stateName(state));
        // Relies on the order of the state numbers: the working states begin at BLANKING, with
        // free and reserved below it.
        bool busy = state >= WriterStatusEntry::BLANKING;
        w.key("percent");
        if (busy) w.value((int32_t)e.percent);
        else w.null();
        w.key("fifo").value((int32_t)e.fifo);
        int32_t until = e.reservedUntil;
        w.key("secondsLeft");
        // A reservation that has run out but is not yet cleared shows 0, never a negative time. An
        // end time of 0 means that none is set and gives null.
        if (state == WriterStatusEntry::RESERVED && until != 0) w.value((int64_t)(until > now ? until - now : 0));
        else w.null();
        // The record the holder published, never its connection.
        w.key("holder");
        if (state == WriterStatusEntry::FREE) {
            w.null();
        } else {
            DriveHolder h = e.getHolder();
            // A holder that published no medium is reported with CD-R.
            w.beginObject().key("command").value(h.command).key("medium").value(h.medium.empty() ? "CD-R" : h.medium.c_str());
            w.key("user");
            if (showUsers && !h.user.empty()) w.value(h.user);
            else w.null();
            w.key("host");
            if (showUsers && !h.host.empty()) w.value(h.host);
            else w.null();
            w.endObject();
        }
        w.key("queue").beginObject().key("length").value(queueLength(i));
        queueForecast(w, forecast, i, showUsers);
        w.endObject();
        w.endObject();
    }
    w.endArray().endObject();
    return w.text();
}

std::string ApiPages::storeJson() {
    // serverMain() sets historyView before it starts accepting connections; it has to be set
    // before this page can be served.
    HistoryView view = historyView();
    JsonWriter w;
    w.beginObject().key("api").value(API_VERSION);
    w.key("projects").beginObject().key("total");
    if (store) w.value(store->getSessionsTotal());
    else w.null();
    w.key("open");
    if (store) w.value(store->getOpenSessions());
    else w.null();
    w.key("max").value(config.getActiveInt("maxOpenSessions"));
    w.key("maxMBEach").value(config.getMaxMBytesPerSession()).endObject();
    w.key("space").beginObject().key("usedMB");
    // The cast drops the fraction, so a store of 2047 KB shows as 1 MB and one below 1024 KB as 0.
    if (store) w.value((int64_t)(store->getSizeInKBytes() / 1024));
    else w.null();
    w.key("maxMB");
    if (store) w.value((int64_t)(store->getMaxSizeInKBytes() / 1024));
    else w.null();
    w.endObject();
    w.key("sessions").beginObject().key("sinceStart").value(view.sessionsSince);
    w.key("total").value(view.sessionsBefore + view.sessionsSince).endObject();
    w.key("writtenGB").beginObject().key("sinceStart").value(view.mBytesSince / 1024);
    w.key("total").value((view.mBytesBefore + view.mBytesSince) / 1024).endObject();
    w.endObject();
    return w.text();
}

std::string ApiPages::receiptJson(const std::string& id, int& code) {
    // Comes before the lookup, so the refusal is the same whether or not the receipt exists.
    if (!config.getActiveBoolean("showUsers")) {
        code = 403;
        return errorJson("the server shows no receipts while it shows no user names");
    }
    std::string json;
    if (!ReceiptStore::load(id, json)) {
        code = 404;
        // The requested id is repeated in the message only when validId() accepts it; otherwise
        // fixed words take its place.
        return errorJson("no receipt " + std::string(ReceiptStore::validId(id) ? id : "of that id"));
    }
    code = 200;
    return json;
}

// Reads the log once from start to end, counting all matches but keeping only the rows the
// requested page can need, then writes them newest first. code becomes 400 for a bad query and 403
// for a user filter while names are hidden.
std::string ApiPages::burnsJson(const std::string& query, int& code) {
    BurnsQuery q;
    std::string error;
    code = 200;
    if (!parseBurnsQuery(query, q, error)) {
        code = 400;
        return errorJson(error);
    }
    bool showUsers = config.getActiveBoolean("showUsers");
    if (!q.user.empty() && !showUsers) {
        // A count per user would tell what the page hides.
        code = 403;
        return errorJson("the server shows no user names");
    }
    // The newest offset + limit matches; the log is oldest first.
    std::deque<BurnRow> window;
    // Counts every match, not just the rows kept in the window, so a client can tell how many
    // pages there are.
    int64_t total = 0;
    std::map<std::string, std::deque<std::string>> receipts = ReceiptStore::index();
    // Without a log the answer is still 200, with a total of 0 and an empty list.
    FILE* f = openSessionsLog();
    if (f != nullptr) {
        char line[4097];
        while (fgets(line, sizeof line, f) != nullptr) {
            size_t len = strlen(line);
            if (len == sizeof line - 1 && line[len - 1] != '\n') {
                // The rest of an overlong line is no line of its own.
                int c;
                while ((c = fgetc(f)) != EOF && c != '\n') {
                }
            }
            BurnRow row;
            if (!parseSessionsLine(line, row)) continue;
            // Receipts are found by the full text of the log line without its line end. Identical
            // lines take them in turn, the first line the first receipt; the map is a local copy,
            // so removing entries affects this request alone.
            auto kept = receipts.find(std::string(line, strcspn(line, "\n")));
            if (kept != receipts.end() && !kept->second.empty()) {
                row.receipt = kept->second.front();
                kept->second.pop_front();
            }
            if (!q.user.empty() && row.user != q.user) continue;
            bool ok = succeeded(row);
            if ((q.result == 1 && !ok) || (q.result == -1 && ok)) continue;
            if (!q.since.empty() || !q.until.empty()) {
                // A row whose date or time has another form is dropped only when a time filter is
                // given. Without one it is listed, with null for started.
                if (!wellFormed(row)) continue;
                std::string key = rowKey(row);
                // Both bounds are inclusive: a row at exactly the since or until second is kept.
                if ((!q.since.empty() && key < q.since) || (!q.until.empty() && key > q.until)) continue;
            }
            total++;
            window.push_back(row);
            if ((int64_t)window.size() > q.offset + q.limit) window.pop_front();
        }
        fclose(f);
    }
    JsonWriter w;
    w.beginObject().key("api").value(API_VERSION).key("total").value(total);
    w.key("offset").value(q.offset).key("limit").value(q.limit).key("burns").beginArray();
    int64_t skip = q.offset;
    // With offset 2, limit 3 and ten matches, the window holds matches 6 to 10. Walking backwards
    // skips 10 and 9 and writes 8, 7 and 6. With four matches it holds all of them and writes 2
    // and 1.
    for (auto it = window.rbegin(); it != window.rend(); ++it) {
        if (skip > 0) {
            skip--;
            continue;
        }
        const BurnRow& r = *it;
        w.beginObject();
        w.key("started");
        if (wellFormed(r)) {
            std::string iso = r.date.substr(0, 4) + "-" + r.date.substr(4, 2) + "-" + r.date.substr(6, 2) + "T" + r.time;
            w.value(iso);
        } else {
            w.null();
        }
        w.key("user");
        if (showUsers) w.value(r.user);
        else w.null();
        w.key("waited").value(r.waited).key("writing").value(r.writing).key("bytes").value(r.bytes);
        w.key("kind").value(r.kind == "S" ? "data" : r.kind == "I" ? "image" : r.kind == "C" ? "copy" : "unknown");
        w.key("ok").value(succeeded(r)).key("result").value(r.result);
        w.key("receipt");
        if (r.receipt.empty()) w.null();
        else w.value(r.receipt);
        w.endObject();
    }
    w.endArray().endObject();
    return w.text();
}

namespace {

// The metrics format wants these two lines ahead of the samples of their family, so each call here
// precedes the matching sample() calls.
void family(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void sample(std::string& out, const std::string& series, int64_t value) {
    out += series + " " + std::to_string(value) + "\n";
}

// The counters of one family; an unlabelled one shows 0 before its first count.
void counterSamples(std::string& out, const std::map<std::string, int64_t>& counters, const char* name, bool labelled) {
    std::string plain = name;
    bool seen = false;
    for (const auto& c : counters) {
        // The brace is part of the comparison so that a longer counter name with the same
        // beginning is not taken into this family.
        if (c.first == plain || c.first.compare(0, plain.size() + 1, plain + "{") == 0) {
            sample(out, c.first, c.second);
            seen = true;
        }
    }
    // A labelled family without counts gets no sample, since there are no label values to write a
    // 0 for.
    if (!seen && !labelled) sample(out, plain, 0);
}

}  // namespace

std::string ApiPages::metricsText() {
    std::string out;
    // Taken once, so the counter families below all come from the same reading.
    std::map<std::string, int64_t> counters = metrics.counters();
    family(out, "pyrelle_info", "gauge", "The server's version.");
    // The version travels in the label; the value is a constant 1.
    sample(out, std::string("pyrelle_info{version=\"") + kVersion + "\"}", 1);
    family(out, "pyrelle_burns_total", "counter", "Burns and copies ended since the start, by kind, medium and result.");
    counterSamples(out, counters, "pyrelle_burns_total", true);
    family(out, "pyrelle_written_bytes_total", "counter", "Bytes written to discs since the start.");
    counterSamples(out, counters, "pyrelle_written_bytes_total", false);
    family(out, "pyrelle_uploaded_bytes_total", "counter", "Bytes of files and tracks received from clients since the start.");
    counterSamples(out, counters, "pyrelle_uploaded_bytes_total", false);
    family(out, "pyrelle_errors_total", "counter", "Errors answered to clients since the start, by kind.");
    counterSamples(out, counters, "pyrelle_errors_total", true);

    family(out, "pyrelle_connections", "gauge", "Connections being served.");
    sample(out, "pyrelle_connections", ServerLinks::connections());
    family(out, "pyrelle_connections_max", "gauge", "The most connections served at once.");
    sample(out, "pyrelle_connections_max", config.getActiveInt("maxOpenConnections"));
    family(out, "pyrelle_projects_open", "gauge", "Open projects of the spool store.");
    // Without a store the family keeps its two heading lines but has no sample, so a missing store
    // does not look like a count of 0.
    if (store) sample(out, "pyrelle_projects_open", store->getOpenSessions());
    family(out, "pyrelle_project_queue_length", "gauge", "Connections holding or waiting for a project slot.");
    if (store) sample(out, "pyrelle_project_queue_length", store->getSessionQueue().size());
    family(out, "pyrelle_store_used_bytes", "gauge", "Space the spool store uses.");
    // The cast comes before the multiplication so that the product is formed in 64 bits: 4194304
    // KB gives 4294967296 bytes, more than 32 bits can hold.
    if (store) sample(out, "pyrelle_store_used_bytes", (int64_t)store->getSizeInKBytes() * 1024);
    family(out, "pyrelle_store_limit_bytes", "gauge", "Space the spool store may use.");
    if (store) sample(out, "pyrelle_store_limit_bytes", (int64_t)store->getMaxSizeInKBytes() * 1024);
    family(out, "pyrelle_configuration_problem_level", "gauge", "0 without a problem, up to 99 a warning, above an error.");
    sample(out, "pyrelle_configuration_problem_level", config.getProblemLevel());

    int n = drives();
    family(out, "pyrelle_drive_state", "gauge", "1 for the state each drive is in, 0 for the others.");
    for (int i = 0; i < n; i++) {
        // Read once per drive, so at most one of its eight samples is 1. A drive that is writing
        // gets 1 for "writing" and 0 for the other seven; a number outside the table gives eight
        // zeros.
        int32_t state = writerStatus[i].state;
        for (int s = 0; s < 8; s++) {
            sample(out, "pyrelle_drive_state{drive=\"" + std::to_string(i + 1) + "\",state=\"" + stateName(s) + "\"}",
                   state == s ? 1 : 0);
        }
    }
    family(out, "pyrelle_drive_progress_percent", "gauge", "Progress of the step a drive is in.");
    // Written whatever the state is, unlike in statusJson(), which gives null for a drive that is
    // free or reserved.
    for (int i = 0; i < n; i++)
        sample(out, "pyrelle_drive_progress_percent{drive=\"" + std::to_string(i + 1) + "\"}", (int32_t)writerStatus[i].percent);
    family(out, "pyrelle_drive_fifo_percent", "gauge", "Fill of the recorder's buffer, 100 when it reports none.");
    for (int i = 0; i < n; i++)
        sample(out, "pyrelle_drive_fifo_percent{drive=\"" + std::to_string(i + 1) + "\"}", (int32_t)writerStatus[i].fifo);
    family(out, "pyrelle_drive_queue_length", "gauge", "Connections in a drive's queue, its holder included.");
    for (int i = 0; i < n; i++)
        sample(out, "pyrelle_drive_queue_length{drive=\"" + std::to_string(i + 1) + "\"}", queueLength(i));
    return out;
}

// Returns false, with out untouched, for a path that belongs to neither the API nor the metrics.
// True means that out is filled, error answers included.
bool ApiPages::answer(const std::string& uri, Answer& out) {
    size_t mark = uri.find('?');
    std::string path = uri.substr(0, mark);
    std::string query = mark == std::string::npos ? "" : uri.substr(mark + 1);
    if (path == "/metrics") {
        out.code = 200;
        out.type = "text/plain; version=0.0.4; charset=utf-8";
        out.body = metricsText();
        return true;
    }
    // Accepts "/api" itself or anything below it, but not a longer word such as "/apiary".
    if (path != "/api" && path.compare(0, 5, "/api/") != 0) return false;
    out.type = JSON;
    // The default for the pages that set no code; burnsJson() and receiptJson() overwrite it.
    out.code = 200;
    try {
        if (path == "/api/v1/status") {
            out.body = statusJson();
        } else if (path == "/api/v1/store") {
            out.body = storeJson();
        } else if (path == "/api/v1/burns") {
            out.body = burnsJson(query, out.code);
        } else if (path.compare(0, 14, "/api/v1/burns/") == 0 && path.size() > 22 &&
                   path.compare(path.size() - 8, 8, "/receipt") == 0) {
            // The prefix has 14 characters and "/receipt" has 8, together 22.
            // "/api/v1/burns/abc/receipt" has 25, so 3 characters from position 14 give "abc"; the
            // size test above ensures that the id is not empty.
            out.body = receiptJson(path.substr(14, path.size() - 22), out.code);
        } else {
            out.code = 404;
            out.body = errorJson("no such address; the API is at /api/v1/status, /api/v1/burns and /api/v1/store");
        }
    } catch (Exception* e) {
        // A setting the answer needs is missing: the page would fail too.
        out.code = 500;
        // The message belongs to the exception, so the body is built before the delete.
        out.body = errorJson(e->message.cstr());
        delete e;
    }
    return true;
}

}  // namespace pyrelle
