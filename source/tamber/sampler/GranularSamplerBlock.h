#pragma once
// The granular sampler ("cGranularSampler"): plays a sample that the window
// hands over through the store (`cSampleSourceConsumer`, tokens of the
// hand-over registry, never addresses), either as a continuous scrub through
// the sample or as a cloud of short grains around the play head "PlayPos".
// MIDI notes restart and stop it, and a fixed set of controllers sets its
// parameters (the writes go to the store, so the window sees them).
//
// "PlayMode": bit 0 = the head advances by itself; the value shifted right by
// one = 0 scrub, 1 interval (a grain every "EmitInterval" ms), 2 chain (the
// next grain starts where the current one begins to fade out), other values
// a grain at every frame while one is free.
//
// A sample handed over while one is held is taken over at the end of a
// batch in which everything playing the held one fades to silence (the
// grains end there), and the next batch fades in on the new one. A sample
// handed over while none is held fades in over its first batch.
//
// Every read stays inside the adopted channel spans: "SampleStart" and
// "SampleLength", which scripts may rewrite, are clamped to them, and grain
// starts are kept inside the region.
//
// Construction on the graph's building thread; prepare outside any batch;
// process and wake on the audio thread, allocation-free. Random values come
// from a generator of the block's own (the C library's takes a lock).

#include <bitset>
#include <cstdint>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/model/ModelFloatParam.h"
#include "platform/model/ModelWraps.h"
#include "tamber/sampler/SampleSourceHandOver.h"

namespace Block
{

/** One grain of the pool. */
struct cGrain
{
    /** Marks a free grain in fCounter. */
    static constexpr int32_t kFree = 999999999;

    /** Read position in frames from the region's start. */
    int32_t fPosition = 0;
    /** Fractional part of the read position, 0 <= fraction < 1. */
    float fFraction = 0.0f;
    /** Sample frames advanced per output frame. */
    float fRate = 1.0f;
    /** Length in output frames. */
    int32_t fLength = 0;
    /** Index of the next output frame; negative while waiting for its start; kFree when free. */
    int32_t fCounter = kFree;
    /** Read with linear interpolation. */
    bool fInterpolate = true;
    /** Length of the fade-in and of the fade-out, output frames. */
    int32_t fFadeLength = 0;

    bool isFree() const noexcept { return fCounter == kFree; }
};

/** The granular sampler's parameters, grain pool and adopted sample. */
class cGranularEngine
{
public:
    static constexpr int32_t kGrains = 50;
    static constexpr int32_t kScrubMode = 0;
    static constexpr int32_t kIntervalMode = 1;
    static constexpr int32_t kChainMode = 2;

    /** Makes the store objects and parameters under args' prefix. */
    explicit cGranularEngine(const cCreateArguments& args);

    /** Takes the output rate. */
    void prepare(float sampleRate) noexcept;
    /**
     * Renders one batch into batch (gain 0 when silent); stop ends the play and frees every grain. A new sample
     * while one is held: the batch fades out on the held one, frees the grains and takes the new one over.
     */
    void run(bool stop, cAudioBatchBuffer& batch) noexcept;

    /** The linear output gain of an "Amplitude" value (0 below 0.01). */
    static float levelFor(float amplitude) noexcept;
    /** A value in [0, 1) from the engine's own generator. */
    float random() noexcept;
    /** Restarts the generator (tests). */
    void seed(uint32_t value) noexcept { fRandomState = value; }

    const cGrain& getGrain(int32_t index) const noexcept { return fGrains[static_cast<size_t>(index)]; }
    int32_t getBusyGrains() const noexcept;
    float getAmplitude() const noexcept { return fAmplitude; }
    float getFramesPerMs() const noexcept { return fFramesPerMs; }
    const cSampleSourceConsumer& getSource() const noexcept { return fSource; }

    Model::cFloatWrap fAmplitudeParam;
    Model::cFloatWrap fEmitInterval;
    Model::cFloatWrap fPlayMode;
    Model::cFloatWrap fPlayPosFiltered;
    Model::cFloatWrap fPlayPos;
    Model::cFloatWrap fPlayRate;
    Model::cFloatWrap fDestPosJitter;
    Model::cFloatParam fSourcePosJitter;
    Model::cFloatParam fGrainLength;
    Model::cFloatWrap fGrainLengthJitter;
    Model::cFloatWrap fGrainPlayRate;
    Model::cFloatWrap fGrainPlayRateJitter;
    Model::cFloatParam fGrainFade;
    Model::cFloatWrap fInterpolate;
    Model::cFloatWrap fPitchSmoothness;

private:
    /** The region the reads of this batch stay in. */
    struct cRegion
    {
        const float* fSpans[cSampleSourceList::kMaxChannels] = {};
        int32_t fSpanCount = 0;
        int32_t fLength = 0;
    };

    void emit(cGrain& grain, int32_t frame, float p0, float playPos, float sampleLength) noexcept;
    void render(cGrain& grain, const cRegion& region, cAudioBatchBuffer& batch, int32_t channels) noexcept;
    void scrub(bool advance, float playPos, float sampleLength, const cRegion& region, cAudioBatchBuffer& batch,
               int32_t channels) noexcept;
    void freeAll() noexcept;
    /** Takes the list read last over when it differs from the held one, and resets the region to all of it. */
    void adopt() noexcept;

    Model::pStore fStore;
    std::vector<cGrain> fGrains;
    cSampleSourceConsumer fSource;
    int32_t fEmitCountdown = 0;
    int32_t fChannelCount = 2;
    float fFramesPerMs = 1.0f;
    int fSampleStartId = -1;
    int fSampleLengthId = -1;
    float fSourceRate = 44100.0f;
    float fAmplitude = 0.0f;
    uint32_t fRandomState = 1;
    /** The batch after a swap fades in (the swap's batch faded out on the old sample). */
    bool fSwapFadeIn = false;
};

class cGranularSamplerBlock final : public abcBlock
{
public:
    /** Makes the engine and registers "inMidi" and "out". */
    explicit cGranularSamplerBlock(const cCreateArguments& args);

    /** Takes the output rate into the engine. */
    void prepare(float sampleRate) override;
    /**
     * Takes the woken MIDI of this batch, then runs the engine into batch. A note-on restarts the play; a note-off
     * stops it when it leaves no key down (one with no key down stops it too), and a stop in the batch holds even if
     * a later note-on of the batch restarts. All-notes-off and all-sound-off let the channel's keys go.
     */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing (no MIDI output). */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing (the block is not driven). */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes the consumer of "out" when that connection sleeps. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;

    cGranularEngine& getEngine() noexcept { return fEngine; }

private:
    Model::pStore fStore;
    cGranularEngine fEngine;
    cConnection fMidiIn;
    cConnection* fMidiInSlot = &fMidiIn;
    cConnection* fOut = nullptr;
    /** The keys down, bit 128 x channel + note, and how many they are. */
    std::bitset<16 * 128> fKeysDown;
    int32_t fKeysDownCount = 0;
};

/** Makes a granular sampler block (type "cGranularSampler"). */
pBlock createGranularSamplerBlock(const cCreateArguments& args);

} // namespace Block
