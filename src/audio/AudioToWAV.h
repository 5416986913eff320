#pragma once
#include <cstdint>
#include <cstdio>

#include <vector>

#include "audio/AudioTags.h"
#include "base/StringBuffer.h"

namespace pyrelle {

class Process;
class String;

// Turns a client's MP3, Ogg Vorbis or WAV bytes into CD audio (44100 Hz,
// 2 channels, 16-bit little-endian samples) while they arrive, by piping them
// through an external decoder. Feeding and draining the decoder happen in the
// caller's thread with non-blocking pipes, so neither pipe can fill up and
// stall both sides. The first piece handed out starts with 44 bytes kept free
// for the WAV header, which writeHeader fills once the track is complete.
//
// Use (one track):
//   AudioToWAV* c = AudioToWAV::forType("mp3"); c->start();
//   per piece of n client bytes: c->setInput(in); c->addInput(n);
//       while ((k = c->read(&p)) > 0) store(p, k);
//   at the end: c->endOfInput(); while ((k = c->read(&p)) > 0) store(p, k);
//       c->writeHeader(track); delete c;
// A converter belongs to one thread and is not shared.
class AudioToWAV {
public:
    static const int32_t BUFFER_SIZE = 4096;
    static const int32_t HEADER_SIZE = 44;

    // States.
    static const int RUNNING = 0;        // more input may come
    static const int INPUT_ENDED = 1;    // no more input will come
    static const int DECODER_IN_CLOSED = 2;
    static const int DECODER_OUT_ENDED = 3;

    // A new, not yet started converter for an upload type ("mp3", "ogg",
    // "wav", any case); nullptr for any other type. The caller deletes it.
    static AudioToWAV* forType(const char* type);

    // Ends the decoder (SIGTERM, then its result is collected).
    virtual ~AudioToWAV();
    AudioToWAV(const AudioToWAV&) = delete;
    AudioToWAV& operator=(const AudioToWAV&) = delete;

    // Makes and starts the decoder from the configured tool paths. Throws
    // Exception* ("<key> does not exist", "invalid item in getActiveValue",
    // or a failure of Process::start); nothing is left running then.
    virtual void start() = 0;

    // The stream the client's bytes are read from (not owned).
    void setInput(FILE* in) { input = in; }
    // One more piece of client data: count bytes may be read from the input.
    void addInput(int32_t count) { remaining += count; }
    // No more pieces come; once the buffered input is handed over, the
    // decoder's input is closed.
    void endOfInput();

    // The next piece of decoded audio: its byte count, *piece pointing at it
    // (valid until the next call). 0 when nothing more is available for now
    // (the announced client bytes are consumed and input may still come) or
    // at all (the decoder has ended and everything was handed out).
    // Throws Exception* "unexpected end of inStream" when the input ends
    // before the announced bytes, and "unexpected end of converter" when the
    // decoder ends while client bytes are still due (those bytes are read
    // and discarded first, so the client stream stays in step). After a
    // throw the caller may call read until it returns 0 to drop what the
    // decoder still holds.
    int32_t read(const char** piece);

    // Goes to the start of the track and writes the 44-byte WAV header for
    // the audio it holds (its size less the header; all the audio handed out
    // when every piece was stored). Returns false when writing failed.
    bool writeHeader(FILE* track) const;
    // The 44 header bytes for dataBytes of CD audio.
    static void makeHeader(int64_t dataBytes, unsigned char header[HEADER_SIZE]);

    // Bytes of decoded audio received so far (the header not included).
    int64_t getTotal() const { return total; }
    int getState() const { return state; }
    // The tags of the file, from the bytes read so far (its start and its
    // last bytes).
    void readTags(AudioTags& tags) const;
    int32_t getRemaining() const { return remaining; }
    // Whether a failing decoder ends the track: the session then drops it
    // and passes the failure on, also when it shows only at the close.
    virtual bool failureEndsTrack() const { return false; }

protected:
    AudioToWAV();

    // Starts decoder with the converter's own pipe as its standard input and
    // its standard error kept apart; when resampler is given, it reads the
    // decoder's output and its own output is the audio. Takes ownership of
    // both, also when it throws.
    void startStages(Process* decoder, Process* resampler);
    // A sox run that reads a WAV stream on its standard input and writes CD
    // samples on its standard output, whatever the stream's rate, channels
    // and sample format. New object, not started.
    static Process* newSoxToCD();
    // startStages with the decoder's WAV stream brought to CD format by
    // sox (newSoxToCD); takes ownership of decoder, also when it throws.
    void startThroughSox(Process* decoder);
    // The message for a failed decoder, given what it wrote on its standard
    // error (the last ERROR_KEPT bytes): "unexpected end of converter"
    // unless a decoder knows better. New String.
    virtual String* failureMessage(const char* errorText) const;
    static const int32_t ERROR_KEPT = 16384;

private:
    void waitInOut();
    void drainErrors(int index);
    void closeFeed();
    void feed();
    void keepForTags(const unsigned char* bytes, int32_t n);
    void fill();
    Process* audioSource() const;
    bool stagesSucceeded();
    [[noreturn]] void throwFailure();

    FILE* input;
    Process* decoder;
    Process* resampler;
    int feedFd;       // write end of the decoder's standard input; -1 once closed
    bool errOpen[2];  // standard error of decoder / resampler still to be drained
    int32_t remaining;
    int32_t inPos;
    int32_t inFill;
    int32_t outFill;
    int64_t total;
    int state;
    int outcome;  // of the decoder stages once ended: -1 not known yet, 1 success, 0 failure
    StringBuffer errorText;  // the end of the decoder's standard error
    // The client's bytes kept for the tag reader: the first HEAD_BYTES and
    // the last TAIL_BYTES.
    std::vector<unsigned char> head;
    unsigned char tail[AudioTags::TAIL_BYTES];
    int32_t tailFill;
    char inBuffer[BUFFER_SIZE];
    char outBuffer[BUFFER_SIZE];
};

}  // namespace pyrelle
