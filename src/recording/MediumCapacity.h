#pragma once
#include <cstdint>

namespace pyrelle {

// What a blank DVD or Blu-ray disc holds, in blocks of 2048 bytes, as the
// drives report it (dvd+rw-mediainfo's free blocks and format capacities).
// A Blu-ray disc's capacity depends on its spare area: the blocks kept back
// for defect management, chosen when it is formatted.
class MediumCapacity {
public:
    static const int32_t DVD_MINUS_BLOCKS = 2298496;  // DVD-R, DVD-RW
    static const int32_t DVD_PLUS_BLOCKS = 2295104;   // DVD+R, DVD+RW
    static const int32_t DVD_MINUS_DL_BLOCKS = 4171712;
    static const int32_t DVD_PLUS_DL_BLOCKS = 4173824;
    static const int32_t DVD_PLUS_DL_LAYER0 = 2086912;  // the first layer of a DVD+R DL
    // A single-layer BD-R or BD-RE by spare area.
    static const int32_t BD_NO_SPARE_BLOCKS = 12219392;       // unformatted BD-R (no defect management)
    static const int32_t BD_MIN_SPARE_BLOCKS = 12088320;      // 256 MiB kept back
    static const int32_t BD_DEFAULT_SPARE_BLOCKS = 11826176;  // 768 MiB kept back
    static const int32_t BD_MAX_SPARE_BLOCKS = 5796864;       // the largest spare area

    // The words of a spare area: "none", "min", "default", "max".
    static bool isSpareArea(const char* word);
    // The spare area a Blu-ray disc gets when none is asked for: none on a
    // BD-R (defect management halves its writing speed), the default one on
    // a BD-RE (which is always formatted). spare: the word asked for, or empty.
    static const char* spareAreaOf(const char* medium, const char* spare);
    // The capacity of a blank medium written with growisofs; 0 for a CD or
    // an unknown word.
    static int32_t blocks(const char* medium, const char* spare);
};

}  // namespace pyrelle
