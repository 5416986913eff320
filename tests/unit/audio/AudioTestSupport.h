#pragma once
// Audio fixtures made at test time in a scratch directory: tones synthesised
// by sox and encoded by lame and oggenc, so the decoders meet real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "base/Exception.h"
#include "tools/Process.h"

namespace pyrelle {

inline std::string envTool(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

// Runs a program with its output merged and returns the coded result.
inline int runTool(const std::vector<std::string>& args) {
    Process p(args[0].c_str());
    for (size_t i = 1; i < args.size(); i++) p.addArg("%s", args[i].c_str());
    try {
        return p.run();
    } catch (Exception* e) {
        ADD_FAILURE() << "cannot run " << args[0] << ": " << e->message.cstr();
        delete e;
        return -1;
    }
}

class AudioFixtures : public ::testing::Environment {
public:
    void SetUp() override {
        dir() = makeTempDir("pyrelle-audio");
        ASSERT_FALSE(dir().empty());
    }
    void TearDown() override { removeTree(dir()); }

    static std::string& dir() {
        static std::string d;
        return d;
    }
    static std::string path(const std::string& name) { return dir() + "/" + name; }

    // A tone of a given rate, channel count and length as a WAV file, made
    // once. bits 8 gives unsigned 8-bit samples.
    static std::string tone(int rate, int channels, int seconds, int bits = 16) {
        std::string name = "tone-" + std::to_string(rate) + "-" + std::to_string(channels) + "-" +
                           std::to_string(seconds) + "-" + std::to_string(bits) + ".wav";
        std::string out = path(name);
        if (sizeOf(out) > 0) return out;
        std::vector<std::string> args = {envTool("AudioTestSox", "sox"), "-n", "-r",
                                         std::to_string(rate), "-c", std::to_string(channels),
                                         "-b", std::to_string(bits)};
        if (bits == 8) {
            args.push_back("-e");
            args.push_back("unsigned-integer");
        }
        for (const std::string& a : {out, std::string("synth"), std::to_string(seconds),
                                     std::string("sine"), std::string("440"), std::string("vol"),
                                     std::string("0.5")}) {
            args.push_back(a);
        }
        EXPECT_EQ(0, runTool(args)) << "sox could not make " << name;
        return out;
    }

    // The tone encoded by lame ("mp3", with an ID3v2 tag in front), oggenc
    // ("ogg") or flac ("flac", losslessly: its samples are the tone's).
    static std::string encoded(const std::string& kind, int rate, int channels, int seconds,
                               int bits = 16) {
        std::string wav = tone(rate, channels, seconds, bits);
        std::string out = wav.substr(0, wav.size() - 4) + "." + kind;
        if (sizeOf(out) > 0) return out;
        int rc;
        if (kind == "mp3") {
            rc = runTool({envTool("AudioTestLame", "lame"), "--quiet", "--id3v2-only", "--tt",
                          "Tone", "--ta", "Pyrelle", wav, out});
        } else if (kind == "flac") {
            rc = runTool({envTool("AudioTestFlac", "flac"), "-s", "-f", "-o", out, wav});
        } else {
            rc = runTool({envTool("AudioTestOggenc", "oggenc"), "-Q", "-q", "0", "-o", out, wav});
        }
        EXPECT_EQ(0, rc) << "could not encode " << out;
        return out;
    }
};

}  // namespace pyrelle
