#pragma once

#include "protocol/Server.h"

namespace pyrelle {

// A connection that can also write DVDs: the medium check against the DVD
// media of the configured writers, DVD blanking and writing.
class DVDplusRW : public Server {
public:
    explicit DVDplusRW(int fd) : Server(fd) {}
    ~DVDplusRW() override;
    void checkMediumSupport(const char* medium) override;
    void run_cdrecordBlank(const char* mode) override;
    void writeDVD() override;
};

// The DVD media that the configured writers can write, in table order, one
// word per writer and medium, joined by blanks ("" when none).
String* getSupportedMedia();  // new String, caller deletes

}  // namespace pyrelle
