#pragma once
// The audio recorder with playback ("cAudioRecorderAndPlayback"): keeps the
// most recent stretch of its stereo input ("size" ms) in a ring of whole
// batches and plays a part of it back. It records by itself whenever the
// recording condition holds (automatic: while the input has signal; synced:
// while the host plays; manual: while "ManualRecActive" is 1), and its output
// is silent while it records; otherwise it passes the input on. "PlayTrig" or
// "Playing" 1 plays "PlayLengthMs" from "PlayOffset" (a fraction of the ring,
// reaching back "delay" ms) with 5 ms and 35 ms fades in whole batches. A
// start cross-fades over the fade-in from what was heard before (the passed
// input or a running playback, which goes on under it), and the input fades
// back in after a playback, so no start, restart or end steps. The input fades
// out and in the same way where recording starts and stops, and a prepare
// during a playback ends it over a fade-out from the level it had reached.
// "ClearRecTrig" empties the ring: at once as heard and exported (the ring
// reads as silence past what was recorded since), while the arrays are zeroed
// a bounded run per batch, so a long ring costs no spike. With "enablewaveexport" the window takes
// the ring out through the `RecordWaveFileHelper` face; "audiovizconf" and
// "audiomarkerconf" attach waveform histories that follow the recording.
//
// The drive manager ticks it every batch, so it records and plays whether or
// not anything pulls "out"; a pull in the same batch finds the work done.
//
// Threads: batches and `objectChanged` run on the audio thread without
// allocating; `prepare` resizes the ring holding the scratch-pad guard.
// Ring samples are written with relaxed atomic stores and the write
// position is atomic, so readers see half-written batches at worst.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/effects/AudioVizHistory.h"
#include "platform/model/ModelWraps.h"
#include "tamber/sampler/RecordWaveFileHelper.h"

namespace Block
{

/** What the argument text of a "cAudioRecorderAndPlayback" sets. */
struct cAudioRecorderAndPlaybackArguments
{
    /** One waveform history: entries and span in ms; marker histories also get the end of each take. */
    struct cHistory
    {
        int32_t entries = 0;
        int32_t spanMs = 0;
        bool marker = false;
    };

    /** Ring length in ms, limited to 0 … 10 minutes; 1000 when the text has none. */
    float sizeMs = 1000.0f;
    /** How far playback reaches back, in ms, limited to ±10 minutes; 0 when the text has none. */
    int32_t delayMs = 0;
    bool hasSize = false;
    bool hasDelay = false;
    bool waveExport = false;
    std::vector<cHistory> histories;
};

/** Reads the first row of text ("size", "delay", "enablewaveexport", "audiovizconf", "audiomarkerconf"). */
cAudioRecorderAndPlaybackArguments parseAudioRecorderAndPlaybackArguments(const std::string& text);

class cAudioRecorderAndPlaybackBlock final : public abcBlock, public Model::iObserver, public RecordWaveFileHelper
{
public:
    /** Longest ring or delay the argument text may ask for, in ms. */
    static constexpr int32_t kMaxMilliseconds = 10 * 60 * 1000;
    /** Most histories one argument text attaches. */
    static constexpr size_t kMaxHistories = 16;
    /** Most entries of one history. */
    static constexpr int32_t kMaxHistoryEntries = 4096;
    /** Most ring frames a batch zeroes after "ClearRecTrig" (a 10-minute ring takes some seconds). */
    static constexpr int32_t kClearFramesPerBatch = 8192;

    explicit cAudioRecorderAndPlaybackBlock(const cCreateArguments& args);
    ~cAudioRecorderAndPlaybackBlock() override;

    /**
     * Ring length, fades and playback length (a playback under way fades out); registers the export again. Without
     * memory for a longer ring the one held stays.
     */
    void prepare(float sampleRate) override;
    /** Runs the batch and hands out the block's output. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Nothing. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Runs the batch. */
    void drive(int32_t timeStamp) noexcept override;
    /** Nothing: the block is driven. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;
    /** "PlayTrig", "Playing" and "ClearRecTrig". */
    void objectChanged(int id, int userId) override;

    /** Ring length in frames (a whole number of batches, at least two). */
    int32_t getRingFrames() const noexcept { return fRingFrames; }
    /** Ring length in batches. */
    int32_t getRingBatches() const noexcept { return fRingBatches; }
    /** The frame the next recorded batch goes to. */
    int32_t getWritePos() const noexcept { return fWritePos.load(); }
    /** The ring batch the next played batch reads, -1 when not playing. */
    int32_t getPlayBatch() const noexcept { return fPlayBatch; }
    /** The playback length worked out by prepare, in batches. */
    int32_t getPlayLengthBatches() const noexcept { return fPlayLengthBatches; }
    /** The fade lengths in frames. */
    int32_t getFadeInFrames() const noexcept { return fFadeInFrames; }
    int32_t getFadeOutFrames() const noexcept { return fFadeOutFrames; }
    /** Ring frames that still hold audio from before the last "ClearRecTrig" (they read as silence). */
    int32_t getClearFramesLeft() const noexcept { return fStaleCount; }
    /** Whether the last batch worked was recorded. */
    bool isRecording() const noexcept { return fRecording; }
    /** The ring's channels. */
    const std::vector<float>& getRingLeft() const noexcept { return fRingLeft; }
    const std::vector<float>& getRingRight() const noexcept { return fRingRight; }
    /** The attached histories. */
    const std::vector<std::unique_ptr<cAudioVizHistory>>& getHistories() const noexcept { return fHistories; }

private:
    /** Records or plays the batch of timeStamp once. */
    void runBatch(int32_t timeStamp) noexcept;
    /** Pulls, decides and records (not playing). */
    void recordOrPass(int32_t timeStamp) noexcept;
    /** One batch of playback into fOutBatch. */
    void playBatch(int32_t timeStamp) noexcept;
    /** Starts (or restarts) a playback. */
    void startPlayback() noexcept;
    /** Frames r … r + 63 of the ring from ring batch batch on into left and right, the stale run as silence. */
    void readRing(int32_t batch, float* left, float* right) const noexcept;
    /** Zeroes up to frames frames at the far end of the stale run (the end recording reaches last). */
    void zeroStaleTail(int32_t frames) noexcept;
    /** Publishes the stale run to the export face. */
    void publishStaleRun() noexcept;
    /** Playback length in batches for the current "PlayLengthMs". */
    int32_t playLengthInBatches() const noexcept;

    Model::pStore fStore;
    cAudioRecorderAndPlaybackArguments fParsed;
    Model::cFloatWrap fPlayOffset;
    Model::cFloatWrap fPlayLengthMs;
    Model::cFloatWrap fPlayCurrPos;
    Model::cFloatWrap fSyncRecToHostPlay;
    Model::cFloatWrap fManualRecMode;
    Model::cFloatWrap fManualRecActive;
    int fHostIsPlayingId = -1;
    int fPlayTrigId = -1;
    int fClearRecTrigId = -1;
    int fPlayingId = -1;
    int fPlayLengthMsId = -1;

    int32_t fRingFrames = 0;
    int32_t fRingBatches = 0;
    std::atomic<int32_t> fWritePos{0};
    // The stale run: ring frames from before the last clear, not yet zeroed nor recorded over. It starts at the
    // write position (recording takes it from the front, the batches zero it from the back).
    int32_t fStaleFirst = 0;
    int32_t fStaleCount = 0;
    std::atomic<uint64_t> fStaleRun{0};
    int32_t fPlayBatch = -1;
    int32_t fPlayLengthBatches = 0;
    int32_t fPlayBatchesLeft = 0;
    int32_t fSampleRateInt = 0;
    int32_t fDelayFrames = 0;
    int32_t fFadeInFrames = 0;
    float fFadeInStep = 0.0f;
    float fFadeInGain = 0.0f;
    int32_t fFadeInLeft = 0;
    int32_t fFadeOutFrames = 0;
    float fFadeOutStep = 0.0f;
    float fFadeOutGain = 0.0f;
    int32_t fFadeOutLeft = 0;
    // The playback a restart replaced, faded out under the new one: its ring batch, gain, step and frames left.
    int32_t fOldBatch = 0;
    float fOldGain = 0.0f;
    float fOldStep = 0.0f;
    int32_t fOldLeft = 0;
    // A restart while the previous one still cross-fades waits for it (one fade at most).
    bool fRestartPending = false;
    // The level of the passed input: down under a playback, back up after it (never stored).
    float fInputGain = 1.0f;
    // Whether the last batch's output carried the input (a fade-out of it is due when it stops passing).
    bool fInputHeard = false;
    bool fRecording = false;
    bool fWasRecording = false;
    std::vector<float> fRingLeft;
    std::vector<float> fRingRight;
    cAudioBatchBuffer fOutBatch{2};
    cAudioBatchBuffer fMixBatch{2};
    int32_t fLastTimeStamp = -1000; // matches no batch

    cConnection fInput;
    cConnection* fInputSlot = &fInput;
    cConnection* fOutput = nullptr;
    std::vector<std::unique_ptr<cAudioVizHistory>> fHistories;
};

/** Makes a cAudioRecorderAndPlaybackBlock. */
pBlock createAudioRecorderAndPlaybackBlock(const cCreateArguments& args);

} // namespace Block
