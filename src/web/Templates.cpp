// The template engine: language variants, dictionaries,
// placeholders and the editor's item markers.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Exception.h"
#include "base/HtmlEscape.h"
#include "config/Config.h"
#include "log/Log.h"
#include "web/FileCache.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"

namespace pyrelle {
namespace templates {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

static std::string httpDir();

bool insideHttpDir(int fd, const std::string& path) {
    // Where the opened file really is: a link inside the directory may lead
    // anywhere, the descriptor's path cannot be raced.
    std::string opened;
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. Where
    // the link cannot be read, the path is resolved instead.
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n > 0) {
        opened.assign(target, (size_t)n);
    } else if (char* real = realpath(path.c_str(), nullptr)) {
        opened = real;
        free(real);
    }
    std::string top;
    // The descriptor's path has its links already resolved, so httpDir must be resolved too before
    // the two can be compared.
    if (char* real = realpath(httpDir().c_str(), nullptr)) {
        top = real;
        free(real);
    }
    // The closing slash makes the prefix end at a directory boundary: with /srv/www as httpDir,
    // /srv/www2/a does not match /srv/www/. The root already ends in one.
    if (!top.empty() && top != "/") top += "/";
    // If httpDir cannot be resolved, every file is refused. A file whose own place stayed unknown
    // is refused too, as an empty string never starts with top.
    if (top.empty() || opened.compare(0, top.size(), top) != 0) {
        log.log(2, scratch.append("HTTPServer: ")->append(path.c_str())->append(" leads outside httpDir, not served"));
        return false;
    }
    return true;
}

// The check follows the opening, so it judges the very file that will be read. The caller closes
// the returned file; a refused one is closed here.
FILE* openInsideHttpDir(const std::string& path) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return nullptr;
    if (!insideHttpDir(fileno(f), path)) {
        fclose(f);
        return nullptr;
    }
    return f;
}

// Kept in memory until the file changes; what leads outside httpDir is
// never read.
bool readFile(const std::string& path, std::string& out) {
    return FileCache::read(path, out, SIZE_MAX, insideHttpDir) == FileCache::READ;
}

void replace(std::string& text, const char* placeholder, const std::string& value) {
    size_t n = strlen(placeholder);
    // An empty placeholder is found at every position, so the loop below would never end.
    if (n == 0) return;
    size_t at = 0;
    while ((at = text.find(placeholder, at, n)) != std::string::npos) {
        text.replace(at, n, value);
        // Stepping over the value keeps a placeholder inside it from being replaced again: "a" to
        // "aa" turns "aba" into "aabaa" and stops.
        at += value.size();
        if (log.traced("HTTPServer::replace")) log.trace("HTTPServer::replace", "%zu", text.size());
    }
}

// "_ll" or "_ll_CC" for an accepted language.
static std::string variant(const AcceptedLanguage& l) {
    std::string v = std::string("_") + l.language;
    // A blank first character means the language came without a country: "de" alone gives "_de",
    // with "CH" it gives "_de_CH".
    if (l.country[0] != ' ') v += std::string("_") + l.country;
    return v;
}

// Tries the variants in the order of the request's languages, putting the suffix before the
// ending: page.html becomes page_de.html. The plain path is the last resort.
std::string readLocalized(HTTPRequest& request, const std::string& path) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a directory. For /srv/a.b/page the suffix goes at the
    // very end, not after "a".
    if (dot != std::string::npos && slash != std::string::npos && dot < slash) dot = std::string::npos;
    std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
    std::string ending = dot == std::string::npos ? "" : path.substr(dot);
    std::string text;
    for (int i = 0; i < request.languageCount; i++) {
        const AcceptedLanguage& l = request.languages[i];
        if (readFile(stem + variant(l) + ending, text)) return text;
        // The plain file counts as the English one. With "en" before "de" and no page_en.html,
        // page.html is returned even if page_de.html exists.
        if (strcmp(l.language, "en") == 0 && l.country[0] == ' ' && readFile(path, text)) return text;
    }
    if (readFile(path, text)) return text;
    throw new Exception(scratch.append("Cannot open ")->append(path.c_str()));
}

std::string httpDir() { return config.getActiveValue("httpDir").cstr(); }

const String& pageLanguage(HTTPRequest& request) {
    if (request.languageChosen) return request.language;
    std::string dir = httpDir();
    for (int i = 0; i < request.languageCount; i++) {
        const AcceptedLanguage& l = request.languages[i];
        if (exists(dir + "/Lumenquill/i18n/Messages" + variant(l) + ".properties")) {
            request.language = l.language;
            if (l.country[0] != ' ') request.country = l.country;
            break;
        }
    }
    // Set even when no language matched, so the files are probed once per request and the language
    // then stays as it was.
    request.languageChosen = true;
    return request.language;
}

// Takes the first line that starts with the key, followed by optional spaces and "=". A longer key
// with the same beginning does not match. When nothing is found, value is left untouched, which
// translate relies on.
bool lookup(const std::string& dictionary, const std::string& key, std::string& value) {
    size_t lineStart = 0;
    const size_t n = dictionary.size();
    while (lineStart < n) {
        size_t lineEnd = dictionary.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = n;
        if (dictionary.compare(lineStart, key.size(), key) == 0) {
            size_t p = lineStart + key.size();
            while (p < lineEnd && dictionary[p] == ' ') p++;
            if (p < lineEnd && dictionary[p] == '=') {
                p++;
                while (p < lineEnd && dictionary[p] == ' ') p++;
                value.clear();
                for (;;) {
                    size_t end = dictionary.find('\n', p);
                    if (end == std::string::npos) end = n;
                    // A backslash before the line feed joins the next line,
                    // unless that line is empty or the text ends.
                    if (end < n && end > p && dictionary[end - 1] == '\\' && end + 1 < n && dictionary[end + 1] != '\n') {
                        // The backslash and the line feed are both dropped: "a = one\" followed by
                        // "two" gives "onetwo".
                        value.append(dictionary, p, end - 1 - p);
                        p = end + 1;
                        continue;
                    }
                    if (end < n && end > p && dictionary[end - 1] == '\\') {
                        value.append(dictionary, p, end - 1 - p);
                        return true;
                    }
                    value.append(dictionary, p, end - p);
                    return true;
                }
            }
        }
        lineStart = lineEnd + 1;
    }
    return false;
}

void translate(HTTPRequest& request, std::string& text) {
    std::string dir = httpDir();
    std::vector<std::string> dictionaries;
    std::string d;
    for (int i = 0; i < request.languageCount; i++) {
        const AcceptedLanguage& l = request.languages[i];
        if (readFile(dir + "/messages" + variant(l), d)) {
            dictionaries.push_back(d);
        } else if (strcmp(l.language, "en") == 0 && l.country[0] == ' ') {
            // English is the plain dictionary: languages after it do not count.
            break;
        }
    }
    // The plain dictionary comes last, so it supplies only the keys that the language dictionaries
    // lack.
    if (readFile(dir + "/messages", d)) dictionaries.push_back(d);

    static const char open[] = "<i18n>", close[] = "</i18n>";
    size_t from = 0;
    // At most 1000 keys are resolved in one text; any further ones stay as they are. The numbers 6
    // and 7 below are the lengths of the two tags.
    for (int round = 0; round < 1000; round++) {
        size_t start = text.find(open, from);
        if (start == std::string::npos) break;
        size_t end = text.find(close, start + 6);
        if (end == std::string::npos) break;
        std::string key = text.substr(start + 6, end - start - 6);
        // A key found in no dictionary is shown as its own text.
        std::string value = key;
        for (const std::string& dict : dictionaries)
            if (lookup(dict, key, value)) break;
        text.replace(start, end + 7 - start, value);
        // The search goes on behind the value, so tags inside a translation are not resolved.
        from = start + value.size();
    }
}

static std::string editorText(int index) {
    ConfigItem* item = config.getItem(index);
    if (item->name.equals("password")) return "";
    // valueText hands over a new String, which is deleted here once its text is escaped.
    String* v = item->valueText(item->editorValue);
    std::string text = escapeHtml(v->cstr());
    delete v;
    return text;
}

void editorValues(std::string& text) {
    size_t at = 0;
    while ((at = text.find('@', at)) != std::string::npos) {
        size_t second = text.find('@', at + 1);
        if (second == std::string::npos) break;
        // Too long for an item name, so the first "@" is ordinary text. The second may still open
        // a marker and is looked at next.
        if (second - at - 1 > 22) {
            at = second;
            continue;
        }
        std::string name = text.substr(at + 1, second - at - 1);
        int index = name.empty() ? -1 : config.findItem(name.c_str());
        if (index < 0) {
            if (log.traced("HTTPServer::serve"))
                log.trace("HTTPServer::serve", "replace error: %s does not exist", name.c_str());
            // Both signs of an unknown name are passed over and stay in the page.
            at = second + 1;
            continue;
        }
        std::string marker = text.substr(at, second + 1 - at);
        std::string value = editorText(index);
        // Only the text from the marker on is searched, which replaces its later copies too and
        // leaves the part already handled alone.
        std::string before = text.substr(0, at);
        std::string after = text.substr(at);
        replace(after, marker.c_str(), value);
        text = before + after;
        at += value.size();
    }
}

void editorControls(std::string& text) {
    size_t at = 0;
    while ((at = text.find("<!-- ", at)) != std::string::npos) {
        size_t end = text.find(" -->", at + 5);
        if (end == std::string::npos) break;
        // No name is this long, so it is an ordinary comment; the search resumes just inside it.
        if (end - at - 5 > 24) {
            at += 5;
            continue;
        }
        std::string name = text.substr(at + 5, end - at - 5);
        std::string marker = text.substr(at, end + 4 - at);
        std::string value;
        bool known = false;
        int index = config.findItem(name.c_str());
        if (index >= 0 && config.getItem(index)->isBoolean()) {
            ConfigItem* item = config.getItem(index);
            // A browser sends nothing for an unticked checkbox, so the hidden field supplies
            // "off". A ticked one sends "off" and then "on".
            value = "<input type=\"hidden\" name=\"" + name + "\" value=\"off\"><input type=\"checkbox\" name=\"" + name +
                    "\" value=\"on\"" + (ConfigItem::booleanOf(item->editorValue) ? " checked=\"checked\"" : "") + "> " + name;
            known = true;
        } else if (name.size() > 5 && name.compare(name.size() - 5, 5, "Error") == 0) {
            // Cuts off the five letters of "Error": "portError" asks for the message of "port".
            int base = config.findItem(name.substr(0, name.size() - 5).c_str());
            if (base >= 0) {
                // The item's message is the server's own markup.
                value = config.getItem(base)->message.cstr();
                known = true;
            }
        }
        if (!known) {
            // Comments that name no item stay in the page unchanged.
            at = end + 4;
            continue;
        }
        std::string before = text.substr(0, at);
        std::string after = text.substr(at);
        replace(after, marker.c_str(), value);
        text = before + after;
        at += value.size();
    }
}

}  // namespace templates
}  // namespace pyrelle
