#pragma once
// Hides the click of a sudden change on request: when its trigger key (the
// argument text, or the instance-wide "GlobalClickFix") changes while the
// output was audible during the last complete 27 ms period, the next batch
// becomes a 64-sample fade from the last output sample towards zero, and the
// audio after it fades back in over 100 ms. A request during a fade-in is
// ignored; a silent batch abandons the fade-in and clears the meter.
//
// Audio thread: process, processAudio and objectChanged (the engine delivers
// the queued notifications before a batch); nothing there allocates or locks.

#include <array>
#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"

namespace Block
{

class cClickFixBlock final : public abcFilter, public Model::iObserver
{
public:
    /** Finds or makes the trigger key (a float set to 0) and listens to it on the first handle. */
    explicit cClickFixBlock(const cCreateArguments& args);
    /** Removes the trigger listener. */
    ~cClickFixBlock() override;

    /** Sets the fade-in increment and the meter period for the rate and forgets the last samples. */
    void prepare(float sampleRate) override;
    /** A change of the trigger key: asks for a fade when the output is audible and no fade-in runs. */
    void objectChanged(int id, int userId) override;

    /** True while a fade-in runs. */
    bool isFading() const noexcept { return fFading; }
    /** The peak of the last complete meter period. */
    float getPublishedPeak() const noexcept { return fPublishedPeak; }
    /** Samples per meter period. */
    int32_t getPeriod() const noexcept { return fPeriod; }

protected:
    /** Fades the pulled batch in place as requested and updates the meter. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    static constexpr int32_t kMaxChannels = 32;

    float fRunningPeak = 0.0f;
    float fPublishedPeak = 0.0f;
    int32_t fCounter = 0;
    int32_t fPeriod = 0;
    std::array<float, kMaxChannels> fLastSamples{};
    float fFadeGain = 0.0f;
    float fIncrement = 1.0f;
    bool fPending = false;
    bool fFading = false;
    int fTriggerId = -1;
    Model::ObserverHandle fListenerHandle;
};

/** Makes a click fix block (type "cClickFix"). */
pBlock createClickFixBlock(const cCreateArguments& args);

} // namespace Block
