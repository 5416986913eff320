#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace pyrelle {

class JsonWriter;

// The proof of what a burn put on a disc: the length and SHA-256 of the
// session's image and the block it starts at, and a manifest of every file
// (its path on the disc, size and SHA-256). Made by the burn's connection
// and then only read; the records keep it as JSON.
class Receipt {
public:
    struct Entry {
        std::string path;  // "/dir/name", as on the disc
        uint64_t size = 0;
        std::string sha256;
    };

    std::string kind;  // "data" (a tree) or "image" (an image track)
    std::string medium;
    bool hasImage = false;  // false while the image was not summed
    uint64_t imageBytes = 0;
    std::string imageSha256;
    int32_t startBlock = 0;
    std::vector<Entry> files;
    // A file that could not be read is left out and this is set.
    bool manifestComplete = true;

    // Adds every regular file below dir, following links as the image
    // builder does (a link back up the tree is not followed round), paths
    // relative to dir; then keeps the manifest sorted by path. Once stop
    // is set, ends early with the manifest incomplete.
    void addTree(const char* dir, const std::atomic<bool>* stop = nullptr);
    // The image's length and SHA-256, from stdout of the summing helper
    // ("<bytes> <64 hex digits>"); false for any other line.
    bool setImageFromLine(const char* line);
    // The same from the helper standing in for growisofs's image builder,
    // which adds the block the session starts at ("... <block>"); false,
    // and nothing set, for any other line.
    bool setSessionImageFromLine(const char* line);

    // The receipt as one JSON object, as version 1 of the API serves it
    // ("api": 1); without files, "files" is null (the
    // manifest withheld) and only the counts are given.
    void json(JsonWriter& w, const std::string& id, bool withFiles) const;
    // "image 123456 bytes, sha256 ab12...; 14 files" for mails and logs.
    std::string summary() const;
};

}  // namespace pyrelle
