/*
 * Collects the titles and performers of an audio disc and writes them as one small text file per
 * track. setAlbum() and addTrack() store the texts and clear `fitted`; the first infText() that
 * write() calls then runs fit(), which shortens the texts of the whole disc in place until packs()
 * reports few enough. The files of one run therefore agree on the album texts.
 */
#include "recording/CdTextFiles.h"

#include <cstdio>

#include "audio/AudioTags.h"
#include "base/FileUtils.h"
#include "log/Log.h"

namespace pyrelle {

namespace {

std::string latin1(const char* utf8) {
    String text;
    text.take(cdTextLatin1(utf8, CdTextFiles::FIELD_BYTES));
    return text.cstr();
}

}  // namespace

void CdTextFiles::setAlbum(const char* title, const char* performer) {
    album.title = latin1(title);
    album.performer = latin1(performer);
    fitted = false;
}

void CdTextFiles::addTrack(const char* wavPath, const char* title, const char* performer, int64_t dataBytes,
                           int64_t startSector) {
    Track t;
    t.path = wavPath;
    t.title = latin1(title);
    t.performer = latin1(performer);
    t.dataBytes = dataBytes;
    t.start = startSector;
    tracks.push_back(t);
    fitted = false;
}

bool CdTextFiles::hasText() const {
    if (!album.title.empty() || !album.performer.empty()) return true;
    for (const Track& t : tracks)
        if (!t.title.empty() || !t.performer.empty()) return true;
    return false;
}

int32_t CdTextFiles::packs() const {
    // Titles and performers fill packs of their own; every text ends with
    // its zero byte, an empty one too.
    int64_t titles = (int64_t)album.title.size() + 1, performers = (int64_t)album.performer.size() + 1;
    for (const Track& t : tracks) {
        titles += (int64_t)t.title.size() + 1;
        performers += (int64_t)t.performer.size() + 1;
    }
    // Adding 11 rounds up to whole packs: 13 bytes of titles, zero bytes included, need (13 + 11)
    // / 12 = 2.
    return (int32_t)((titles + 11) / 12 + (performers + 11) / 12);
}

void CdTextFiles::fit() {
    if (fitted) return;
    fitted = true;
    size_t limit = FIELD_BYTES;
    // The limit falls by 8 bytes a round, so short texts stay whole while long ones shrink. An
    // album with 99 tracks and only long texts still needs 284 packs at limit 16 and gets by with
    // 150 at 8. Cutting at a byte cannot split a character, as Latin-1 has one byte for each.
    while (packs() > TEXT_PACKS && limit > 0) {
        limit = limit > 8 ? limit - 8 : 0;
        auto cut = [limit](std::string& s) {
            if (s.size() > limit) s.resize(limit);
        };
        cut(album.title);
        cut(album.performer);
        for (Track& t : tracks) {
            cut(t.title);
            cut(t.performer);
        }
    }
}

std::string CdTextFiles::infPath(const std::string& wavPath) {
    std::string path = wavPath;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // The dot counts only after the last slash: "/a.b/track" keeps its directory and becomes
    // "/a.b/track.inf".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
    return path + ".inf";
}

std::string CdTextFiles::infText(size_t index) {
    fit();
    // The index is not checked; it must be below the number of tracks added.
    const Track& t = tracks[index];
    char numbers[256];
    // A CD audio sector is 2352 bytes and a stereo sample 4, so 5104 bytes are written as "2,
    // 100".
    snprintf(numbers, sizeof numbers,
             "Tracknumber=\t%zu\nTrackstart=\t%lld\n"
             "# track length in sectors (1/75 seconds each), rest samples\n"
             "Tracklength=\t%lld, %lld\n",
             index + 1, (long long)t.start, (long long)(t.dataBytes / 2352), (long long)(t.dataBytes % 2352 / 4));
    return "# CD-TEXT and length of the track, for the recorder's -useinfo\n"
           "Albumperformer=\t'" + album.performer + "'\n" +
           "Performer=\t'" + t.performer + "'\n" +
           "Albumtitle=\t'" + album.title + "'\n" +
           "Tracktitle=\t'" + t.title + "'\n" + numbers +
           "Pre-emphasis=\tno\nChannels=\t2\nCopy_permitted=\tyes\nEndianess=\tlittle\n";
}

bool CdTextFiles::write() {
    for (size_t i = 0; i < tracks.size(); i++) {
        std::string text = infText(i);
        std::string path = infPath(tracks[i].path);
        // The first failure ends the run; the files already written for earlier tracks stay in
        // place.
        if (!writeFileAtomically(path.c_str(), text.data(), (int64_t)text.size(), 0600, -1, -1, false)) {
            log.log(1, scratch.append("CdTextFiles: cannot write ")->append(path.c_str()));
            return false;
        }
    }
    return true;
}

}  // namespace pyrelle
