#pragma once
// The pitch shifter block ("cPitchShifter"): one spectral engine per channel
// shifts the pitch by "Pitch" or under a sine LFO, and the shifted signal is
// mixed with the input delayed by the same latency, which the block publishes
// in "Latency" (seconds) so hosts can compensate. Disabled, it outputs that
// delayed input alone, so switching never jumps in time; a switch cross-fades
// over 10 ms, and the engines switched in start from silence. Once the input has
// been silent for the analysis window plus the latency (the tail), silence
// passes flagged, so everything downstream may sleep.
//
// The engines are members (about 410 KB each): the block lives on the heap.
// prepare sizes the lines; processAudio runs on the audio thread without
// allocating.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/ControlRamp.h"
#include "platform/dsp/FixedDelayLine.h"
#include "platform/effects/ModOscillator.h"
#include "platform/effects/STFTPitchShifter.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** The parameter values of one pitch shifter batch. */
struct cPitchShifterSettings
{
    bool enabled = true;      ///< "Enable" exactly 1: shifted and mixed, else the delayed input alone
    float pitch = 1.0f;       ///< ratio without the LFO
    bool lfoOn = false;       ///< "LfoEnable" exactly 1: the LFO sets the ratio
    float lfoRate = 0.5f;     ///< 0 … 1 over 0 … 40 Hz
    float lfoDepth = 0.5f;    ///< ratio swing in octaves around 1
    bool tracked = false;     ///< the frequency-tracking method, else the phase-offset one
    float phase = 0.0f;       ///< phase offset in cycles (phase-offset method)
    float phaseStereo = 0.0f; ///< how far the two channels' offsets spread
    float mix = 0.5f;         ///< wet share
};

/** Pitch shifter with LFO and dry/wet mix. */
class cPitchShifterBlock final : public abcFilter
{
public:
    static constexpr int64_t kFrameSize = 1024;
    static constexpr int64_t kOversampling = 8;

    /** The engines' frame at sampleRate: 1024 samples up to 64 kHz, 2048 up to 128 kHz, then 4096 (a frame
        lasts about as long at every rate, so its bins resolve low notes alike). */
    static int64_t frameSizeFor(float sampleRate) noexcept;

    /** Makes the keys in order and resets both engines. */
    explicit cPitchShifterBlock(const cCreateArguments& args);

    /** Prepares and empties the engines, publishes "Latency" and sizes (so empties) the dry and wet lines to
        that delay. */
    void prepare(float sampleRate) override;

    const cSTFTPitchShifter& getEngine(int32_t channel) const noexcept { return fEngines[channel & 1]; }
    const cModOscillator& getLfo() const noexcept { return fLfo; }
    /** The ratio the last enabled batch shifted by. */
    float getRatio() const noexcept { return fRatio; }
    /** Samples of latency both paths have. */
    int32_t getLatency() const noexcept { return fLatency; }
    /** Silent input samples after which the block passes silence flagged: window, latency and one batch. */
    int64_t getTailSamples() const noexcept { return fTailSamples; }
    const cFixedDelayLine& getDryLine(int32_t channel) const noexcept { return fDryLines[channel & 1]; }

protected:
    /** Shifts and mixes one batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** This batch's parameter values. */
    cPitchShifterSettings readSettings() noexcept;
    /** The silence rule: false when a silent batch passes flagged (the tail is over); else the batch is ready. */
    bool admit(cAudioBatchBuffer& batch) noexcept;
    /** This batch's ratio: Pitch, or the LFO's (whose phase restarts when Pitch leaves 1). */
    float applyRatio(const cPitchShifterSettings& settings) noexcept;
    /** Shifts channel c's samples in place and mixes them with the delayed input, the mix at the Enable
        fade's weights against the delayed input alone. */
    void shiftChannel(int32_t c, float* samples, float ratio, const cPitchShifterSettings& settings,
                      const float (&weights)[kBatchSize]) noexcept;
    /** Channel c's 64 dry samples, the input delayed by the latency. */
    void readDry(int32_t c, float* out) noexcept;
    /** The batch's weights of the shifted mix against the plain delayed input (the Enable fade). */
    void enableWeights(bool enabled, float (&weights)[kBatchSize]) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fPitch;
    Model::cFloatWrap fType;
    Model::cFloatWrap fPhase;
    Model::cFloatWrap fPhaseStereo;
    Model::cFloatWrap fLfoDepth;
    Model::cFloatWrap fLfoEnable;
    Model::cFloatWrap fLfoRate;
    Model::cFloatWrap fMix;
    Model::cFloatWrap fLatencyKey;

    float fRate = 44100.0f;
    int32_t fLatency = 0;
    int64_t fTailSamples = 0;
    int64_t fSilentSamples = 0;
    float fWet[2][kBatchSize] = {};
    float fDry[kBatchSize] = {};
    cModOscillator fLfo;
    float fLastLfoRate = 0.0f;
    float fLastPitch = 1.0f;
    float fRatio = 1.0f;
    /** Weight of the shifted mix against the delayed input, moving over 10 ms when Enable switches. */
    cControlRamp fEnableFade;
    /** The wet share the last batch ended on (a new Mix ramps from it). */
    float fAppliedMix = -1.0f;
    cSTFTPitchShifter fEngines[2];
    cFixedDelayLine fDryLines[2];
    // Brings the wet path from the engine's own buffering delay up to the published latency.
    cFixedDelayLine fWetLines[2];
};

/** Makes a pitch shifter block (type "cPitchShifter"). */
pBlock createPitchShifterBlock(const cCreateArguments& args);

} // namespace Block
