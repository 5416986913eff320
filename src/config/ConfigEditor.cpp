// The HTML half of the configuration editor: the page of the
// configuration and the form that changes it.
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/HtmlEscape.h"
#include "config/Config.h"
#include "config/ConfigReaders.h"
#include "log/Log.h"

namespace pyrelle {

int Config::wrongPasswordPauseMs = 1000;

namespace {

// Equal texts, in a time that depends on the longer length only, so the
// answer does not tell how much of a guess was right.
bool sameSecret(const char* a, const char* b) {
    size_t na = strlen(a), nb = strlen(b);
    size_t n = na > nb ? na : nb;
    unsigned char diff = na == nb ? 0 : 1;
    for (size_t i = 0; i < n; i++) {
        unsigned char x = i < na ? (unsigned char)a[i] : 0;
        unsigned char y = i < nb ? (unsigned char)b[i] : 0;
        diff |= (unsigned char)(x ^ y);
    }
    return diff == 0;
}

void pause(int ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&t, &t) != 0) {
    }
}

}  // namespace

String* Config::renderConfigHtml() {
    // Pages are served in parallel and the writer's buffer is one.
    static std::mutex renderLock;
    std::lock_guard<std::mutex> guard(renderLock);
    htmlMode = true;
    out = "<html>\n";
    out.append("<head><title>Configuration of Pyrelle</title></head>");
    out.append("<body>\n\n");
    out.append("<h1># Configuration of Pyrelle</h1>\n\n");
    writeConfigBody();
    out.append("</body>\n");
    out.append("</html>\n");
    String* page = new String(out);
    out = "";
    htmlMode = false;
    return page;
}

Config::EditorFields Config::editorFields(const char* text) {
    std::string form = text;
    EditorFields fields;
    size_t p = 0;
    const size_t n = form.size();
    while (p < n) {
        while (p < n && (form[p] == '\n' || form[p] == ' ')) p++;
        size_t keyStart = p;
        while (p < n && form[p] != '\n' && form[p] != ' ' && form[p] != '=') p++;
        std::string key = form.substr(keyStart, p - keyStart);
        while (p < n && form[p] == ' ') p++;
        if (p >= n || form[p] != '=') continue;
        p++;
        size_t valueStart = p;
        while (p < n && form[p] != '\n') p++;
        if (!key.empty()) fields.emplace_back(key, form.substr(valueStart, p - valueStart));
    }
    return fields;
}

bool Config::hasControlCharacters(const std::string& value) {
    for (char c : value) {
        if ((unsigned char)c < 32 || (unsigned char)c == 127) return true;
    }
    return false;
}

void Config::applyEditorForm(const char* text) { applyEditorFields(editorFields(text)); }

void Config::applyEditorFields(const EditorFields& form) {
    // The log learns which fields came, never the passwords.
    std::string fields;
    std::string newPassword, newPassword2;
    bool change = false;
    std::vector<std::pair<int, std::string>> values;
    // A value with a line feed or another control byte would become more
    // than one line of the file, or one that reads back otherwise.
    int refusedAt = -1;
    for (const auto& field : form) {
        const std::string& key = field.first;
        const std::string& value = field.second;
        if (key.empty()) continue;
        if (!fields.empty()) fields += " ";
        fields += key;
        int index = -1;
        // The password page saved with both fields empty changes nothing.
        if (key == "newPassword") {
            newPassword = value;
            change = change || !value.empty();
            index = itemIndex("password");
        } else if (key == "newPassword2") {
            newPassword2 = value;
            change = change || !value.empty();
            index = itemIndex("password");
        } else {
            index = findItem(key.c_str());
            if (index >= 0) values.emplace_back(index, value);
        }
        if (index >= 0 && refusedAt < 0 && hasControlCharacters(value)) refusedAt = index;
    }
    log.log(5, scratch.append("Config::applyEditorForm: fields ")->append(fields.c_str()));
    // Pages being made read the values and the file writer's buffer.
    std::unique_lock<std::shared_mutex> writing(configReaders());
    if (refusedAt >= 0) {
        items[refusedAt]->message = "<font color=\"#FF0000\">value contains control-characters</font>";
        throw new Exception("value contains control-characters");
    }
    for (const auto& v : values) {
        try {
            setEditorValueFromText(v.first, v.second.c_str());
        } catch (Exception* e) {
            // The page after the refused form says why, next to the field.
            items[v.first]->message.take(scratch.append("<font color=\"#FF0000\">")->append(escapeHtml(e->message.cstr()).c_str())->append("</font>"));
            throw;
        }
    }

    ConfigItem* passwordItem = items[itemIndex("password")];
    String typed(ConfigItem::stringOf(passwordItem->editorValue));
    String stored = readPassword();
    if (!sameSecret(typed.cstr(), stored.cstr())) {
        // At most one guess a second: forms are taken one at a time.
        writing.unlock();  // the pages go on meanwhile
        pause(wrongPasswordPauseMs);
        writing.lock();
        passwordItem->message = "<font color=\"#FF0000\">Invalid password</font>";
        throw new Exception("Invalid password");
    }
    if (change) {
        if (newPassword != newPassword2) {
            passwordItem->message = "<font color=\"#FF0000\">Do not match</font>";
            throw new Exception("Do not match");
        }
        writePassword(newPassword.c_str());
        setEditorValueFromText(itemIndex("password"), newPassword.c_str());
    }
    for (int i = 0; i < count; i++) commitEditorValue(i);
    saveConfigFile();
    setProblem(PROBLEM_RELOAD_PENDING, "Reload config pending", "Close all connections to Pyrelle!");
}

}  // namespace pyrelle
