/*
 * Gives a connection's burn choices their starting values; the constructor sets protocol to 1
 * before it calls reset(), because reset() reads protocol to choose three of the defaults.
 */
#include "protocol/BurnOptions.h"

namespace pyrelle {

BurnOptions::BurnOptions() : protocol(1) { reset(); }

void BurnOptions::reset() {
    acceptKey = "";
    bootImage = "";
    medium = "";
    spareArea = "";
    volumeID = "";
    writeProtection = "";
    blankTOC = burnOffline = dao = dvdVideo = format = hfs = hideContents = false;
    laserOff = normalise = overburn = rejectEmptyCD = rejectWithoutUserID = verify = false;
    copies = 1;
    speed = 0;
    gap = -1;
    bool first = protocol == 1;
    closeCD = first;
    joliet = first;
    rockRidge = first;
}

}  // namespace pyrelle
