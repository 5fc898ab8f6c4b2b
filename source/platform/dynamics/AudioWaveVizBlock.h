#pragma once
// Feeds the window's scrolling waveform: passes audio through untouched and,
// once per point period (prefix + "AudioVizHistoryMsPP" milliseconds, 512
// samples at 44.1 kHz by default), writes the largest sample magnitude since
// the last point, times prefix + "GainOutput", into the next element of the
// ring prefix + "AudioVizHistory". Non-silent batches and history resets
// count up prefix + "NonSilenceTick"; a non-zero prefix + "ResetVizVectorTrig"
// clears the ring. The argument is the ring's length (300 when empty or below 1).
//
// Audio thread: processAudio and objectChanged (the first handle is delivered
// at the start of a batch). Neither allocates nor locks.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/model/ModelArray.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

class cAudioWaveVizBlock final : public abcFilter, public Model::iObserver
{
public:
    /** Makes the keys and the ring and listens to the period and the reset trigger. */
    explicit cAudioWaveVizBlock(const cCreateArguments& args);
    /** Stops listening. */
    ~cAudioWaveVizBlock() override;

    /** Sets the samples per point for the rate. */
    void prepare(float sampleRate) override;
    /** The period changed (recomputed, the partial point dropped) or a reset was asked for. */
    void objectChanged(int id, int userId) override;

    /** Samples per point (0 before prepare). */
    int32_t getSamplesPerPoint() const noexcept { return fSamplesPerPoint; }
    /** Elements of the ring. */
    int32_t getHistoryLength() const noexcept { return fHistoryLength; }

protected:
    /** Measures the batch and writes a point when the period is complete. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** Samples per point for the current period key and rate. */
    int32_t samplesPerPoint() noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fLimitEnable;
    Model::cFloatWrap fGainOutput;
    Model::cFloatWrap fNonSilenceTick;
    int fMsPerPointId = -1;
    int fResetId = -1;
    Model::pStore fStore;
    cModelArray fHistory;
    float fPeak = 0.0f;
    int32_t fAccumulated = 0;
    int32_t fSamplesPerPoint = 0;
    int32_t fTick = 0;
    int32_t fHistoryLength = 300;
};

/** Makes a wave view block (type "cAudioWaveViz"). */
pBlock createAudioWaveVizBlock(const cCreateArguments& args);

} // namespace Block
