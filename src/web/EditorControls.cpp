/*
 * Builds HTML form controls for the drives' configuration items and the table rows that hold them.
 * Each control is named by its item's key, the drive's modelKey, a dot and the medium or field, so
 * the submitted form leads back to the item. deviceTableRows calls speedSelect for each drive and
 * medium, and an exception from one selector ends the whole table.
 */
#include "web/EditorControls.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/Exception.h"
#include "base/HtmlEscape.h"
#include "config/Config.h"
#include "devices/DeviceEntry.h"
#include "devices/DeviceTable.h"

namespace pyrelle {

namespace {
// The i18n tag is put out as it stands; nothing here replaces it.
const char* const CELL = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
}

String* EditorControls::speedSelect(const DeviceEntry& entry, const char* medium) {
    String key(entry.modelKey);
    key.append(".")->append(medium);
    const ConfigItem* item = config.getItem(config.itemIndex(key.cstr()));
    if (!item->isInteger()) throw new Exception("Integer expected");
    int32_t current = ConfigItem::intOf(item->editorValue);
    std::string k = key.cstr();
    // Only a key that ends in .DVD counts as reading DVDs; the writable kinds are told by the - or
    // + after the name.
    bool dvd = k.size() >= 4 && k.compare(k.size() - 4, 4, ".DVD") == 0;
    bool dvdWrite = k.find(".DVD-") != std::string::npos || k.find(".DVD+") != std::string::npos;
    bool bdWrite = k.find(".BD-") != std::string::npos;
    // The usual ladder, extended to the drive's own speed and to the value in
    // effect: a form saved unchanged must send back what it was given.
    int32_t own = 0;
    for (int m = 0; m < DeviceEntry::MEDIA_COUNT; m++)
        if (strcmp(DeviceEntry::MEDIA[m], medium) == 0) own = entry.speed(m);
    int32_t top = bdWrite ? 12 : dvdWrite ? 8 : dvd ? 32 : 64;
    top = std::max(top, std::max(own, current));
    std::string html = "<select name=\"" + escapeHtml(k.c_str()) + "\" size=\"1\"><option value=\"0\">-</option>";
    for (int32_t s = 1; s <= top; s++) {
        // Gives 1, 2, then even speeds up to 16, then multiples of 4: 20, 24 and so on. The
        // current value is listed even off this ladder, so 5 appears between 4 and 6. With 0 in
        // effect nothing is marked and the browser shows the first option, "-".
        bool onLadder = (s < 3 || s % 2 == 0) && (s < 17 || s % 4 == 0);
        if (!onLadder && s != current) continue;
        html += std::string("<option") + (s == current ? " selected" : "") + " value=\"" + std::to_string(s) + "\">" +
                std::to_string(s) + "x</option>";
    }
    html += "</select>\n";
    return new String(html.c_str());
}

String* EditorControls::deviceTableRows() {
    std::string html;
    for (int i = 0; i < deviceTable.getDeviceCount(); i++) {
        const DeviceEntry& d = deviceTable.getDevice(i);
        html += "<tr>";
        html += CELL + std::to_string(i + 1) + "</td>";
        html += CELL + escapeHtml(d.name.cstr()) + "</td>";
        for (int m = 0; m < DeviceEntry::MEDIA_COUNT; m++) {
            String* select = speedSelect(d, DeviceEntry::MEDIA[m]);
            html += CELL;
            html += select->cstr();
            html += "</td>";
            delete select;
        }
        html += "</tr>";
    }
    return new String(html.c_str());
}

String* EditorControls::booleanControl(const DeviceEntry& entry, const char* field) {
    String key(entry.modelKey);
    key.append(".")->append(field);
    bool on = config.getEditorBoolean(key.cstr());
    std::string k = escapeHtml(key.cstr());
    // A browser sends nothing for an unchecked box, so the hidden field supplies "off". When
    // checked, both are sent, "off" first, and the receiver must let the later value win.
    std::string html = "<input type=\"hidden\" name=\"" + k + "\" value=\"off\"><input type=\"checkbox\" name=\"" + k +
                       "\" value=\"on\"" + (on ? " checked=\"checked\"" : "") + ">\n";
    return new String(html.c_str());
}

}  // namespace pyrelle
