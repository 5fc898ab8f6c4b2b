#include "tamber/sampler/AEVoice.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"
#include "tamber/samples/AESampleDataSupplier.h"

namespace Block
{

namespace
{
/** The earliest start frame: reads from it on stay far inside the int32 frame arithmetic of the players. */
constexpr double kEarliestStartFrame = -1073741824.0;
} // namespace

void cAELayerPlayer::TakeSupplier(iAESampleDataSupplier* supplier) noexcept
{
    if (supplier == fSupplier)
        return;
    if (fSupplier != nullptr)
        fSupplier->ChangeUseCount(-1);
    if (supplier != nullptr)
        supplier->ChangeUseCount(+1);
    fSupplier = supplier;
    fBufStart = 0;
    fBufFrames = 0;
}

void cAELayerPlayer::StartAt(double effectiveRate, int32_t delay) noexcept
{
    // A delay of d samples starts the read d output samples before frame 0. A rate that is not a number (or
    // negative) holds the position, as the read does; a delay beyond any batch is held at the earliest frame.
    double position = effectiveRate * -static_cast<double>(std::max(delay, 0));
    if (!(position <= 0.0))
        position = 0.0;
    position = std::max(position, kEarliestStartFrame);
    const double whole = std::floor(position);
    fFrame = static_cast<int32_t>(whole);
    fFrac = static_cast<float>((position - whole) * 256.0);
}

void cAEMonoLayer::ClearStates() noexcept
{
    fToneLow = 0.0f;
    fToneHigh = 0.0f;
    fFilter = cAEFilterState{};
    fEq = cAEEqState{};
}

void cAEStereoLayer::ClearStates() noexcept
{
    for (int32_t i = 0; i < 4; ++i)
    {
        fToneLow[i] = 0.0f;
        fToneHigh[i] = 0.0f;
        fFilter[i] = cAEFilterState{};
        fEq[i] = cAEEqState{};
    }
}

cAEVoice::cAEVoice(cRZAudioEngine* engine) : fEngine(engine) {}

cAEVoice::~cAEVoice()
{
    fStackRef = cAELayerRef{};
    for (int32_t p = 8; p >= 0; --p)
        Player(p).TakeSupplier(nullptr);
}

cAELayerPlayer& cAEVoice::Player(int32_t p) noexcept
{
    if (p == 0)
        return fMonoLayer.fPlayer;
    cAEStereoLayer& layer = fStereoLayers[(p - 1) / 2];
    return (p - 1) % 2 == 0 ? layer.fPlayerA : layer.fPlayerB;
}

void cAEVoice::Prepare(float sampleRate) noexcept
{
    const float inverse = sampleRate == 0.0f ? 1.0f / 44100.0f : 1.0f / sampleRate;
    for (int32_t p = 0; p < 9; ++p)
    {
        cAELayerPlayer& player = Player(p);
        player.TakeSupplier(nullptr);
        player.fBufStart = 0;
        player.fBufFrames = 0;
        player.fInvSampleRate = inverse;
    }
    fMonoLayer.fToneLow = 0.0f;
    fMonoLayer.fToneHigh = 0.0f;
    fMonoLayer.fRampCoef = sampleRate == 0.0f ? 0.0056828f : onePoleCoefficient(40.0f / sampleRate);
    for (cAEStereoLayer& layer : fStereoLayers)
    {
        for (int32_t i = 0; i < 4; ++i)
        {
            layer.fToneLow[i] = 0.0f;
            layer.fToneHigh[i] = 0.0f;
        }
        for (float& gain : layer.fGains)
            gain = 0.0f;
    }
    fBatchSeconds = 1.0f / (sampleRate * 0.015625f);
    fSlotParams = nullptr;
}

void cAEVoice::Kill() noexcept
{
    if (fReleaseFade)
        fFadeLevel *= fFadeLevel;
    fKillFade = true;
}

} // namespace Block
