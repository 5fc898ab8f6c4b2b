#pragma once
// The audio recorder block ("cAudioRecorder"): passes a stereo signal from
// "in" to "out" unchanged and, while a take runs, appends it to a buffer in
// memory (15 s by default). A take starts and stops through "Recording", or
// automatically when "AutoRecord" is armed: note-ons (on "inMidi", or a rise
// of "NoteOnCount" in mode 0) start it; a silence gate, a silent input batch
// or the end of the play state stop it. The window takes the take out through
// the block's `Model::iAudioScratchPad` face, registered under the block's
// name, as signed wave points or as a 24-bit stereo WAV image that each save
// converts anew into an image buffer of its own, leaving the take as it was:
// a save ends the take, which then holds exactly the frames saved.
// The window's "saveWaveFileFromAudioRecorder" locks that image (lockWavData),
// saves it with iTamberGlobals::saveRawResource and unlocks it;
// "getWavePointsFromAudioRecorder" stores the points as floats in a store
// object and refills that object's waveform entry, which the draw record
// drawWaveform paints (both in LuaGGUIWindowRecorderProcs.cpp).
//
// The block records only in batches in which its "out" is pulled.
//
// Threads: `process`, `wake` and `objectChanged` run on the audio thread and
// allocate nothing; `prepare` reallocates the buffer holding the
// scratch-pad guard; readers use the scratch-pad face inside
// `Model::useAudioScratchPad`. `busy` is taken by compare-and-swap; a reader
// that took it waits until a batch the audio thread had already begun has
// finished writing, and from then on the audio thread writes nothing into
// the take until the image is unlocked. `recordedFrames` is published with
// release after the frames it covers; samples are stored and peeked with
// relaxed atomics, so wave points read during a new take's first batches see
// old or new samples, never torn memory.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/model/ModelAudioScratchPad.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** What the argument text of a "cAudioRecorder" sets. */
struct cAudioRecorderArguments
{
    /** Full store name of the play-state object; empty: prefix + "GlobalPlayState". */
    std::string playStateName;
    /** Buffer length in ms, limited to 0 … 10 minutes. */
    int32_t msBufferLength = 15000;
    /** Silence gate length in ms, at least 0 (and at most 10 minutes). */
    int32_t msGateOffSilence = 50;
};

/** Reads the first row of text as key/value fields ("GlobalPlayState", "msBufferLength", "msGateOffSilence"). */
cAudioRecorderArguments parseAudioRecorderArguments(const std::string& text);

class cAudioRecorderBlock final : public abcBlock, public Model::iObserver, public Model::iAudioScratchPad
{
public:
    /** Longest buffer or gate the argument text may ask for, in ms. */
    static constexpr int32_t kMaxMilliseconds = 10 * 60 * 1000;
    /** Left samples above this (about −96 dB) keep the silence gate open. */
    static constexpr float kSilenceThreshold = 1.5848926e-05f;

    explicit cAudioRecorderBlock(const cCreateArguments& args);
    ~cAudioRecorderBlock() override;

    /**
     * Sizes the take and the image, writes the image's header; the take's frames go unless the rate is the last
     * prepare's. Without memory for the new size the buffer held stays, and takes end where it ends.
     */
    void prepare(float sampleRate) override;
    /** Passes the input on and records it while a take runs. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Nothing: "outMidi" carries no events. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** A wake on "in" goes to the consumer of "out", on "inMidi" to that of "outMidi". */
    void wake(int32_t port, int32_t timeStamp) noexcept override;
    /** "Recording" and the play state (mode 2 starts and stops takes with it). */
    void objectChanged(int id, int userId) override;

    // Model::iAudioScratchPad, on reader threads.
    /** Whether frames were recorded. */
    bool hasData() override;
    /** Ends the take and converts frames [startFrame even, endFrame) with this call's fade and gain to the 24-bit image. */
    const uint8_t* lockWavData(uint32_t& byteSize, int32_t startFrame, int32_t endFrame, float fadeOutSeconds,
                               float gain, bool flag) override;
    /** Releases the image. */
    void unlockWavData(const uint8_t* image) override;
    /** The recorded frames. */
    int32_t getNumFrames() override;
    /** Signed largest-magnitude mid values per bucket. */
    void getWavePoints(int32_t startFrame, int32_t endFrame, bool flag, int32_t numPoints,
                       std::vector<float>& points) override;

    /** Frames the buffer takes at the last prepare. */
    int32_t getCapacityFrames() const noexcept { return fCapacityFrames; }
    /** Bytes the take and its image hold. */
    uint64_t getBufferBytes() const noexcept { return fBufferBytes; }
    /** The gate length in samples. */
    int32_t getGateOffSamples() const noexcept { return fGateOffSamples; }
    /** True while a take runs. */
    bool isRecordingActive() const noexcept { return fRecordingActive; }
    /** The arguments read from the argument text. */
    const cAudioRecorderArguments& getParsedArguments() const noexcept { return fParsed; }

private:
    /** A new take: no frames, not converted, no overflow. */
    void startTake() noexcept;
    /** Counts an automatic stop and publishes the count. */
    void countAutomaticStop() noexcept;
    /** Steps 5 to 11 of a batch (the audio thread holds fAudioWriting). */
    void recordBatch(cAudioBatchBuffer& batch, int32_t noteOns) noexcept;
    /** Appends frames of batch (zeros when silent), limited by the capacity. */
    void append(const cAudioBatchBuffer& batch) noexcept;
    /** A float object's value. */
    float readFloat(int id) const noexcept { return fStore->getFloat(id); }

    Model::pStore fStore;
    Model::cFloatWrap fRecording;
    Model::cFloatWrap fBufferOverflow;
    int fRecordingId = -1;
    int fAutoRecordId = -1;
    int fAutoRecordModeId = -1;
    int fStoppedCountId = -1;
    int fPlayStateId = -1;
    int fNoteOnCountId = -1;
    int fTimeStampId = -1;
    int32_t fStoppedCount = 0;
    int32_t fLastTimeStamp = -1000; // matches no batch

    cConnection fInput;
    cConnection* fInputSlot = &fInput;
    cConnection fMidiInput;
    cConnection* fMidiInputSlot = &fMidiInput;
    cConnection* fOutput = nullptr;
    cConnection* fMidiOutput = nullptr;

    cAudioRecorderArguments fParsed;
    int32_t fCapacityFrames = 0;
    float fPreparedRate = 0.0f; // the rate of the last prepare (its take stays at a prepare at the same rate)
    int64_t fAllocatedFrames = 0;
    uint64_t fBufferBytes = 0;
    std::unique_ptr<float[]> fSamples;       // the take: frame f at 2f (left) and 2f + 1 (right)
    std::unique_ptr<uint8_t[]> fImage;       // the WAV image the last save converted
    std::unique_ptr<uint8_t[]> fRetiredImage; // a grown-out image a reader still held at prepare
    const uint8_t* fHeldImage = nullptr;
    std::atomic<int32_t> fRecordedFrames{0};
    bool fRecordingActive = false;
    std::atomic<bool> fBusy{false};
    std::atomic<bool> fConverted{false}; // a save ended this take
    std::atomic<bool> fAudioWriting{false}; // set while a batch may write the buffer
    int32_t fLastNoteOns = 0;
    int32_t fGateCounter = 0;
    float fSilenceThreshold = kSilenceThreshold;
    int32_t fGateOffSamples = 0;
};

/** Makes a cAudioRecorderBlock. */
pBlock createAudioRecorderBlock(const cCreateArguments& args);

} // namespace Block
