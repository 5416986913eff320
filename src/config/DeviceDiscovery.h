#pragma once
// The pure halves of drive discovery: each takes one line of cdrecord's
// output and updates what it is given, with no I/O, so that real captured
// output can be fed to them directly.
#include "base/String.h"

namespace pyrelle {

// What one drive line of a bus scan ("\t0,3,0\t  3) 'VENDOR' 'PRODUCT' 'REV' Removable CD-ROM") says.
struct ScanLine {
    int bus = 0;
    int target = 0;
    int lun = 0;
    String devArg;    // "0,3,0", or "ATAPI:0,3,0" for the ATAPI scan
    String name;      // vendor and product as printed, quotes dropped
    String modelKey;  // "device." + vendor and product without blanks and "="
};

// True for the lines of a scan that may name a drive (they mention a CD-ROM or WORM unit).
bool mentionsDrive(const char* line);

// Fills out from a drive line of a scan run with the given prefix ("" or
// "ATAPI"); false when the line names no drive (no address, no quote).
bool parseScanLine(const char* line, const char* prefix, ScanLine& out);

// One line of an inquiry ("dev=... -inq"): appends the vendor, product or
// revision it carries to name, one blank apart. Both spellings of the
// product line are taken ("Identifikation" and "Identification"). True when
// the line was one of these.
bool parseInquiryLine(const char* line, String& name);

// True when a drive's name suggests that it writes CDs.
bool looksLikeCDWriter(const String& name);

}  // namespace pyrelle
