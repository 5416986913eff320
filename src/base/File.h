#pragma once

#include "base/String.h"

namespace pyrelle {

// A path with trailing "/" removed (but "/" stays "/"); the parent is made
// on first use and kept.
class File {
public:
    explicit File(const String& path);
    explicit File(const char* path);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const String& getPath() const { return path; }
    const String& getParent();
    // Creates every missing directory of the path, the last one included,
    // with mode 0700; false as soon as one cannot be created.
    bool mkdirs();

private:
    String path;
    String* parent;
};

}  // namespace pyrelle
