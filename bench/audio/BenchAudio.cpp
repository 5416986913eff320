// Time to store an MP3 file as a CD audio track through the converter,
// against mpg123 run directly on the same file into a file.
//
// bench_audio MP3 WORKDIR [ROUNDS]
// The configuration (PyrelleConfig) names mpg123Path and logDir.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/AudioToWAV.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"

// posix_spawn takes the environment explicitly, so the decoder is started with this process's own
// variables.
extern char** environ;

using namespace pyrelle;

namespace {

// An empty handler is enough: a write to a pipe whose reader is gone then fails with EPIPE instead
// of ending the process. Unlike an ignored signal, a caught one returns to its default action in a
// program started by exec.
void sigPipe(int) {}

// Seconds of a clock that never steps back. The value has no meaning as a date; only the
// difference of two calls counts.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns -1 when the file cannot be examined, which keeps it apart from an empty file.
int64_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// mpg123 with the converter's arguments, reading the file and writing raw
// samples into a file: the decoding work alone.
double direct(const std::string& mp3, const std::string& out) {
    std::string program = config.getToolPath("mpg123").cstr();
    // The "-" makes mpg123 read standard input and -s makes it write to standard output, so the
    // file actions below have to tie descriptors 0 and 1 to the two files.
    const char* argv[] = {program.c_str(), "-q", "-r", "44100", "-s", "--stereo", "-", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, mp3.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    double began = now();
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, (char* const*)argv, environ) != 0) {
        fprintf(stderr, "cannot run %s\n", program.c_str());
        exit(1);
    }
    int status;
    waitpid(pid, &status, 0);
    double took = now() - began;
    posix_spawn_file_actions_destroy(&actions);
    // A decoder ended by a signal counts as failed too, since its time would cover only part of
    // the work.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "mpg123 failed\n");
        exit(1);
    }
    return took;
}

// What a session does with an uploaded track: pieces through the converter
// into the track file, then the header.
double converted(const std::string& mp3, const std::string& track, int64_t& total) {
    const int32_t pieceSize = 1 << 20;
    double began = now();
    FILE* in = fopen(mp3.c_str(), "rb");
    FILE* out = fopen(track.c_str(), "w+b");
    if (!in || !out) {
        fprintf(stderr, "cannot open the files\n");
        exit(1);
    }
    AudioToWAV* c = AudioToWAV::forType("mp3");
    try {
        c->start();
        c->setInput(in);
        int64_t left = sizeOf(mp3);
        const char* piece;
        int32_t n;
        while (left > 0) {
            // This variable hides the function now() inside the loop only. A file of 2500000 bytes
            // is announced as 1048576, 1048576 and 402848.
            int32_t now = left < pieceSize ? (int32_t)left : pieceSize;
            c->addInput(now);
            left -= now;
            while ((n = c->read(&piece)) > 0) fwrite(piece, 1, (size_t)n, out);
        }
        // The samples still on their way come out after the end of input, so the output is drained
        // once more before the header is written.
        c->endOfInput();
        while ((n = c->read(&piece)) > 0) fwrite(piece, 1, (size_t)n, out);
        c->writeHeader(out);
    } catch (Exception* e) {
        fprintf(stderr, "converter: %s\n", e->message.cstr());
        exit(1);
    }
    total = c->getTotal();
    delete c;
    // Closing flushes the buffered samples, and that belongs to the measured time.
    fclose(out);
    fclose(in);
    return now() - began;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s MP3 WORKDIR [ROUNDS]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, sigPipe);
    // The configuration named by PyrelleConfig: tool paths and logDir.
    config.startUp();
    std::string mp3 = argv[1];
    std::string dir = argv[2];
    int rounds = argc > 3 ? atoi(argv[3]) : 3;
    // The result is not checked because the directory usually exists from an earlier run.
    mkdir(config.getActiveValue("logDir").cstr(), 0700);
    log.open(false);

    double bestDirect = 1e9, bestConverted = 1e9;
    int64_t total = 0;
    for (int i = 0; i < rounds; i++) {
        double d = direct(mp3, dir + "/direct.raw");
        double c = converted(mp3, dir + "/track.wav", total);
        printf("round %d: direct %.3f s, converter %.3f s\n", i + 1, d, c);
        if (d < bestDirect) bestDirect = d;
        if (c < bestConverted) bestConverted = c;
    }
    int64_t rawBytes = sizeOf(dir + "/direct.raw");
    int64_t trackBytes = sizeOf(dir + "/track.wav");
    // CD audio takes 44100 * 2 channels * 2 bytes = 176400 bytes a second, so 1764000 bytes are
    // 10.0 s.
    printf("audio: direct %lld bytes, track %lld bytes (%lld + 44 header), %.1f s of CD audio\n",
           (long long)rawBytes, (long long)trackBytes, (long long)total, total / 176400.0);
    if (trackBytes != total + 44 || total != rawBytes) {
        printf("MISMATCH: the track does not hold the directly decoded audio\n");
        return 1;
    }
    // Both ways handle the same audio, so the throughput ratio is the inverse ratio of the times:
    // 1.9 s direct and 2.0 s converted give 0.950.
    double ratio = bestDirect / bestConverted;
    printf("best direct mpg123:    %.3f s\n", bestDirect);
    printf("best through converter: %.3f s\n", bestConverted);
    printf("throughput ratio converter/direct: %.3f (goal >= 0.9): %s\n", ratio,
           ratio >= 0.9 ? "met" : "NOT met");
    // A missed goal is only printed; the exit status 1 is kept for failures and mismatches.
    return 0;
}
