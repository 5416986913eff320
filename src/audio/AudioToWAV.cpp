#include "audio/AudioToWAV.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include "audio/FLACToWAV.h"
#include "audio/MP3ToWAV.h"
#include "audio/OggToWAV.h"
#include "audio/WAVToWAV.h"
#include "base/Exception.h"
#include "base/FileUtils.h"
#include "config/Config.h"
#include "log/Log.h"
#include "tools/Process.h"

namespace pyrelle {

namespace {

void putLE(unsigned char* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) at[i] = (unsigned char)(value >> (8 * i));
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

AudioToWAV* AudioToWAV::forType(const char* type) {
    if (type == nullptr) return nullptr;
    if (strcasecmp(type, "mp3") == 0) return new MP3ToWAV();
    if (strcasecmp(type, "ogg") == 0) return new OggToWAV();
    if (strcasecmp(type, "wav") == 0) return new WAVToWAV();
    if (strcasecmp(type, "flac") == 0) return new FLACToWAV();
    return nullptr;
}

AudioToWAV::AudioToWAV()
    : input(nullptr), decoder(nullptr), resampler(nullptr), feedFd(-1), remaining(0), inPos(0),
      inFill(0), outFill(HEADER_SIZE), total(0), state(RUNNING), outcome(-1), errorText(256), tailFill(0) {
    errOpen[0] = errOpen[1] = false;
    memset(outBuffer, 0, HEADER_SIZE);
}

AudioToWAV::~AudioToWAV() {
    closeFeed();
    // The decoder first: once it is gone the resampler sees the end of its input.
    if (decoder) decoder->terminate();
    if (resampler) resampler->terminate();
    delete decoder;
    delete resampler;
}

Process* AudioToWAV::newSoxToCD() {
    Process* sox = new Process(config.getToolPath("sox").cstr());
    // "-e signed-integer": without it an 8-bit (unsigned) source would come
    // out as unsigned 16-bit samples, which is not CD audio.
    static const char* const args[] = {"-t", ".wav", "-", "-t", ".raw", "-r", "44100",
                                       "-e", "signed-integer", "-b", "16", "-c", "2", "-"};
    for (const char* arg : args) sox->addArg("%s", arg);
    return sox;
}

void AudioToWAV::startStages(Process* first, Process* second) {
    decoder = first;
    resampler = second;
    // Our own pipe for the decoder's input, so that one wait can cover it
    // together with the output of the last stage and the error streams.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw new Exception("outPipe failed");
    feedFd = fds[1];
    setNonBlocking(feedFd);
    decoder->setStdin(fds[0]);
    decoder->start(nullptr, true);
    setNonBlocking(decoder->getErrFd());
    errOpen[0] = true;
    log.trace("audioToWAV", "AudioToWAV::start() %s %d", decoder->getProgram(), decoder->getPid());
    if (resampler) {
        int chained = fcntl(decoder->getOutFd(), F_DUPFD_CLOEXEC, 3);
        if (chained < 0) throw new Exception("inPipe failed");
        resampler->setStdin(chained);
        resampler->start(nullptr, true);
        setNonBlocking(resampler->getErrFd());
        errOpen[1] = true;
        log.trace("audioToWAV", "AudioToWAV::start() %s %d", resampler->getProgram(),
                  resampler->getPid());
    }
}

void AudioToWAV::startThroughSox(Process* first) {
    Process* sox = nullptr;
    try {
        sox = newSoxToCD();
    } catch (...) {
        delete first;
        throw;
    }
    startStages(first, sox);
}

Process* AudioToWAV::audioSource() const { return resampler ? resampler : decoder; }

void AudioToWAV::endOfInput() {
    if (state == RUNNING) state = INPUT_ENDED;
}

void AudioToWAV::closeFeed() {
    if (feedFd >= 0) {
        close(feedFd);
        feedFd = -1;
    }
}

void AudioToWAV::drainErrors(int index) {
    Process* p = index == 0 ? decoder : resampler;
    int fd = p->getErrFd();
    char text[1024];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    if (n > 0) {
        // The decoders run quietly; what they still say is for tracing, and
        // the decoder's own reason when it fails.
        text[n] = 0;
        log.trace("audioToWAV", "%s: %s", p->getProgram(), text);
        if (index == 0) {
            errorText.append(text, (int32_t)n);
            if (errorText.length() > ERROR_KEPT) errorText.remove(0, errorText.length() - ERROR_KEPT);
        }
    } else if (n == 0 || !wouldBlock(errno)) {
        errOpen[index] = false;
    }
}

void AudioToWAV::waitInOut() {
    struct pollfd fds[4];
    int count = 0;
    int errAt[2] = {-1, -1};
    if (feedFd >= 0) fds[count++] = {feedFd, POLLOUT, 0};
    fds[count++] = {audioSource()->getOutFd(), POLLIN, 0};
    for (int i = 0; i < 2; i++) {
        if (!errOpen[i]) continue;
        errAt[i] = count;
        fds[count++] = {(i == 0 ? decoder : resampler)->getErrFd(), POLLIN, 0};
    }
    while (poll(fds, count, -1) < 0 && errno == EINTR) {
    }
    // A decoder blocked on a full error pipe would stall both data pipes.
    for (int i = 0; i < 2; i++) {
        if (errAt[i] >= 0 && fds[errAt[i]].revents) drainErrors(i);
    }
}

void AudioToWAV::fill() {
    int32_t want = remaining < BUFFER_SIZE ? remaining : BUFFER_SIZE;
    size_t got = input ? fread(inBuffer, 1, (size_t)want, input) : 0;
    if (got == 0) {
        remaining = 0;
        throw new Exception("unexpected end of inStream");
    }
    inFill = (int32_t)got;
    inPos = 0;
    keepForTags((const unsigned char*)inBuffer, (int32_t)got);
    remaining -= (int32_t)got;
}

void AudioToWAV::keepForTags(const unsigned char* bytes, int32_t n) {
    if ((int32_t)head.size() < AudioTags::HEAD_BYTES) {
        int32_t take = AudioTags::HEAD_BYTES - (int32_t)head.size();
        if (take > n) take = n;
        head.insert(head.end(), bytes, bytes + take);
    }
    const int32_t size = AudioTags::TAIL_BYTES;
    if (n >= size) {
        memcpy(tail, bytes + n - size, size);
        tailFill = size;
        return;
    }
    int32_t keep = tailFill + n > size ? size - n : tailFill;
    memmove(tail, tail + tailFill - keep, (size_t)keep);
    memcpy(tail + keep, bytes, (size_t)n);
    tailFill = keep + n;
}

void AudioToWAV::readTags(AudioTags& tags) const { tags.read(head.data(), head.size(), tail, (size_t)tailFill); }

void AudioToWAV::feed() {
    if (feedFd < 0) {
        // The decoder no longer takes input: the bytes are dropped, and its
        // end decides whether that was an error.
        inPos = inFill;
        return;
    }
    ssize_t n = write(feedFd, inBuffer + inPos, (size_t)(inFill - inPos));
    if (n > 0) {
        inPos += (int32_t)n;
    } else if (n < 0 && !wouldBlock(errno)) {
        log.trace("audioToWAV", "AudioToWAV::read: decoder input closed: %s", strerror(errno));
        closeFeed();
        inPos = inFill;
    }
}

int32_t AudioToWAV::read(const char** piece) {
    *piece = outBuffer;
    for (;;) {
        if (state != DECODER_OUT_ENDED) {
            waitInOut();
            if (outFill < BUFFER_SIZE) {
                int n = audioSource()->readOut(outBuffer + outFill, BUFFER_SIZE - outFill);
                if (n > 0) {
                    outFill += n;
                    total += n;
                } else if (n == 0 || !wouldBlock(errno)) {
                    state = DECODER_OUT_ENDED;
                    closeFeed();
                    log.trace("audioToWAV", "AudioToWAV::read: end of decoder output, total %lld",
                              (long long)total);
                }
            }
        }
        if (state == DECODER_OUT_ENDED) {
            if (remaining > 0 || inPos < inFill) {
                skipBytes(input, remaining);
                remaining = 0;
                inPos = inFill;
                // A decoder that finished cleanly may stop reading early (sox
                // stops at the end of the data chunk, before trailing chunks):
                // the rest of the input is then not audio. Any other end is a
                // failure.
                if (!stagesSucceeded()) throwFailure();
            } else if (failureEndsTrack() && !stagesSucceeded()) {
                outFill = 0;
                throwFailure();
            }
            int32_t n = outFill;
            outFill = 0;
            return n;
        }
        if (outFill == BUFFER_SIZE) {
            outFill = 0;
            return BUFFER_SIZE;
        }
        if (remaining == 0) {
            if (state == RUNNING) return 0;
            if (state == INPUT_ENDED && inPos == inFill) {
                closeFeed();
                state = DECODER_IN_CLOSED;
            }
        }
        if (inPos == inFill && remaining > 0) fill();
        if (inPos < inFill) feed();
    }
}

bool AudioToWAV::stagesSucceeded() {
    if (outcome >= 0) return outcome == 1;
    int last = audioSource()->getResult();
    if (resampler && failureEndsTrack()) {
        // Its result counts: wait a little for it to end by itself (its error
        // stream closes then), so that the signal below cannot be its fate.
        for (int waited = 0; errOpen[0] && waited < 50; waited++) {
            struct pollfd fd = {decoder->getErrFd(), POLLIN, 0};
            if (poll(&fd, 1, 100) > 0) drainErrors(0);
        }
    }
    // The first stage of a chain may still be writing into a pipe that nobody
    // reads any more; terminate does not wait for it to give up on its own.
    int first = resampler ? decoder->terminate() : 0;
    log.trace("audioToWAV", "AudioToWAV::read: decoder results %d %d", first, last);
    outcome = last == 0 && first == 0 ? 1 : 0;
    return outcome == 1;
}

String* AudioToWAV::failureMessage(const char*) const { return scratch.append("unexpected end of converter"); }

void AudioToWAV::throwFailure() {
    // The decoder has ended: what it still had to say is in the pipe.
    for (int i = 0; errOpen[0] && i < 128; i++) drainErrors(0);
    String text(errorText);
    throw new Exception(failureMessage(text.cstr()));
}

void AudioToWAV::makeHeader(int64_t dataBytes, unsigned char header[HEADER_SIZE]) {
    // Sizes beyond what the 32-bit fields hold are capped.
    uint32_t data = dataBytes < 0 ? 0 : dataBytes > 0xFFFFFFFFLL - 36 ? 0xFFFFFFFFu - 36 : (uint32_t)dataBytes;
    memcpy(header, "RIFF", 4);
    putLE(header + 4, data + 36, 4);
    memcpy(header + 8, "WAVE", 4);
    memcpy(header + 12, "fmt ", 4);
    putLE(header + 16, 16, 4);
    putLE(header + 20, 1, 2);
    putLE(header + 22, 2, 2);
    putLE(header + 24, 44100, 4);
    putLE(header + 28, 176400, 4);
    putLE(header + 32, 4, 2);
    putLE(header + 34, 16, 2);
    memcpy(header + 36, "data", 4);
    putLE(header + 40, data, 4);
}

bool AudioToWAV::writeHeader(FILE* track) const {
    // The header describes what the track holds: normally all the audio
    // received, less when a piece could not be stored (the session's size
    // limit), and then a header claiming more would make a broken file.
    int64_t data = total;
    if (fseeko(track, 0, SEEK_END) == 0) {
        off_t size = ftello(track);
        if (size >= 0) data = size > HEADER_SIZE ? (int64_t)size - HEADER_SIZE : 0;
    }
    unsigned char header[HEADER_SIZE];
    makeHeader(data, header);
    if (fseek(track, 0, SEEK_SET) != 0) return false;
    if (fwrite(header, 1, HEADER_SIZE, track) != (size_t)HEADER_SIZE) return false;
    return fflush(track) == 0;
}

}  // namespace pyrelle
