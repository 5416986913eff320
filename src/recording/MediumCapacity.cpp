/*
 * Looks up the blocks of a blank disc: a DVD by its name alone, a BD-R or BD-RE by its name and
 * spare area. blocks takes the area from spareAreaOf, where a null or unknown word falls back to
 * the medium's default.
 */
#include "recording/MediumCapacity.h"

#include <cstring>
#include <initializer_list>

namespace pyrelle {

bool MediumCapacity::isSpareArea(const char* word) {
    for (const char* known : {"none", "min", "default", "max"})
        if (strcmp(word, known) == 0) return true;
    return false;
}

const char* MediumCapacity::spareAreaOf(const char* medium, const char* spare) {
    // The caller's own pointer comes back, so it lives no longer than spare does.
    if (spare != nullptr && isSpareArea(spare)) return spare;
    return strcmp(medium, "BD-RE") == 0 ? "default" : "none";
}

int32_t MediumCapacity::blocks(const char* medium, const char* spare) {
    static const struct {
        const char* medium;
        int32_t blocks;
    } dvds[] = {
        {"DVD-R", DVD_MINUS_BLOCKS},        {"DVD-RW", DVD_MINUS_BLOCKS},
        {"DVD+R", DVD_PLUS_BLOCKS},         {"DVD+RW", DVD_PLUS_BLOCKS},
        {"DVD-R-DL", DVD_MINUS_DL_BLOCKS},  {"DVD+R-DL", DVD_PLUS_DL_BLOCKS},
    };
    for (const auto& d : dvds)
        if (strcmp(d.medium, medium) == 0) return d.blocks;
    if (strcmp(medium, "BD-R") != 0 && strcmp(medium, "BD-RE") != 0) return 0;
    // With spare null, a BD-RE gets "default" and 11826176 blocks, a BD-R "none" and 12219392.
    const char* area = spareAreaOf(medium, spare);
    if (strcmp(area, "none") == 0) return BD_NO_SPARE_BLOCKS;
    if (strcmp(area, "min") == 0) return BD_MIN_SPARE_BLOCKS;
    if (strcmp(area, "max") == 0) return BD_MAX_SPARE_BLOCKS;
    return BD_DEFAULT_SPARE_BLOCKS;
}

}  // namespace pyrelle
