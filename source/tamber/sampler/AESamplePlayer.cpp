// The sample player: ratio, supplier hand-over, the direct and the
// resampling roads, loop, rewind and seek.

#include "tamber/sampler/AESamplePlayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tamber/globals/AESampleManagerInterface.h"
#include "tamber/samples/AESampleDataSupplier.h"

namespace
{
/** A rate the ratio can be computed from: finite and above 0. */
bool isUsableRate(double rate)
{
    return std::isfinite(rate) && rate > 0.0;
}

int32_t slotOf(int64_t frame)
{
    return static_cast<int32_t>(frame & (cAESamplePlayer::kRingFrames - 1));
}
} // namespace

cAESamplePlayer::cAESamplePlayer(const std::shared_ptr<iAESampleManager>& manager) : fManager(manager) {}

cAESamplePlayer::~cAESamplePlayer()
{
    releaseSupplier();
    fManager.reset();
}

void cAESamplePlayer::setOutputSampleRate(double rate)
{
    fOutputRate = rate;
    fRatioValid = false;
}

void cAESamplePlayer::setLoop(bool loop)
{
    fLoop = loop;
}

bool cAESamplePlayer::takeSupplier(iAESampleDataSupplier* supplier)
{
    // A rate that is not finite, or below 0, would make the output length infinite or
    // negative (and its conversion to an integer undefined): such a supplier is not
    // played. A rate of 0 is taken: a compressed supplier reports 0 until the loader
    // has opened its file, and the ratio waits for a rate above 0.
    const double rate = static_cast<double>(supplier->GetSampleRate());
    if (!std::isfinite(rate) || rate < 0.0)
        return false;
    fSupplier = supplier;
    fSupplier->ChangeUseCount(+1);
    fSupplier->RequestRange(1, 0, -1);
    fRatioValid = false;
    rewind();
    return true;
}

bool cAESamplePlayer::setSupplier(iAESampleDataSupplier* supplier)
{
    releaseSupplier();
    if (supplier != nullptr)
        takeSupplier(supplier);
    return fSupplier != nullptr;
}

bool cAESamplePlayer::setSampleName(const std::string& name)
{
    if (fSupplier != nullptr && fSupplier->GetName() == name)
    {
        rewind();
        return true;
    }
    releaseSupplier();
    if (name.empty())
        return true;
    if (!fManager)
        return false;
    iAESampleDataSupplier* found = fManager->FindSample(name);
    if (found == nullptr)
        return false;
    return takeSupplier(found);
}

void cAESamplePlayer::releaseSupplier()
{
    if (fSupplier == nullptr)
        return;
    fSupplier->ChangeUseCount(-1);
    fSupplier = nullptr;
    fOutputLength = 0;
    fPlayed = 0;
}

void cAESamplePlayer::rewind()
{
    fPlayed = 0;
    fFillPosition = 0;
    fReadPosition = 0.0;
    fRebasePending = false;
    fLeftRing[kRingFrames - 1] = 0.0f;
    fRightRing[kRingFrames - 1] = 0.0f;
}

bool cAESamplePlayer::computeRatio()
{
    fSourceRate = static_cast<double>(fSupplier->GetSampleRate());
    if (!isUsableRate(fSourceRate))
    {
        // Not known yet (a compressed file not opened) or unusable: an empty stream until it is.
        fOutputLength = 0;
        fRatioValid = false;
        return false;
    }
    fUnity = fSourceRate == fOutputRate;
    const double x = fOutputRate / fSourceRate;
    fStep = 1.0 / x;
    fSourceLength = static_cast<uint32_t>(std::max<int32_t>(0, fSupplier->GetLength()));
    const double outputLength = std::trunc(static_cast<double>(fSourceLength) * x);
    // An output rate that is not usable gives an empty stream, never an out-of-range conversion.
    if (!isUsableRate(fOutputRate) || !(outputLength >= 0.0))
        fOutputLength = 0;
    else
        fOutputLength = static_cast<int32_t>(std::min(outputLength, double(std::numeric_limits<int32_t>::max())));
    fRatioValid = true;
    return true;
}

bool cAESamplePlayer::ensureRatio()
{
    if (fSupplier == nullptr)
        return false;
    return fRatioValid || computeRatio();
}

int cAESamplePlayer::getLengthInOutputFrames()
{
    if (fSupplier == nullptr)
        return 0;
    ensureRatio();
    return fOutputLength;
}

int cAESamplePlayer::render(int frames, float* left) noexcept
{
    return render(frames, left, nullptr);
}

int cAESamplePlayer::render(int frames, float* left, float* right) noexcept
{
    if (fSupplier == nullptr || frames <= 0)
        return 0;
    const bool known = ensureRatio();
    const bool mono = right == nullptr || right == left;

    int produced = 0;
    if (!known || !isUsableRate(fOutputRate))
        produced = 0;
    else if (frames == kChunkFrames && fUnity &&
             fSupplier->AlignReadLength(static_cast<int32_t>(fReadPosition)) ==
                 static_cast<int32_t>(fReadPosition))
        // A compressed supplier decodes from the start of the block that holds the
        // offset, so the direct road is taken only from a frame on its read grid.
        produced = renderDirect(left, mono ? fScratch : right);
    else
        produced = renderResampled(frames, left, right, mono);

    if (produced < frames)
    {
        std::fill(left + produced, left + frames, 0.0f);
        if (!mono)
            std::fill(right + produced, right + frames, 0.0f);
    }
    fPlayed += static_cast<uint32_t>(produced);
    if (fLoop && fPlayed >= static_cast<uint32_t>(fOutputLength))
        rewind();
    return produced;
}

int cAESamplePlayer::renderDirect(float* left, float* right) noexcept
{
    const int32_t start = static_cast<int32_t>(fReadPosition);
    int32_t done = 0;
    while (done < kChunkFrames)
    {
        const int32_t n = fSupplier->ReadStereo(start + done, kChunkFrames - done, left + done, right + done);
        if (n <= 0)
            break;
        done += std::min(n, kChunkFrames - done);
    }
    fFillPosition = static_cast<uint32_t>(start + done);
    fReadPosition = static_cast<double>(fFillPosition);
    return done;
}

bool cAESamplePlayer::refill() noexcept
{
    // One chunk of up to 64 frames from the fill position, split where the ring
    // wraps; a short read goes on from where it stopped, a read of nothing ends it.
    int32_t done = 0;
    while (done < kChunkFrames)
    {
        const int64_t frame = static_cast<int64_t>(fFillPosition);
        const int32_t slot = slotOf(frame);
        const int32_t count = std::min(kChunkFrames - done, kRingFrames - slot);
        const int32_t n =
            fSupplier->ReadStereo(static_cast<int32_t>(frame), count, fLeftRing + slot, fRightRing + slot);
        if (n <= 0)
            break;
        const int32_t got = std::min(n, count);
        fFillPosition += static_cast<uint32_t>(got);
        done += got;
    }
    return done > 0;
}

void cAESamplePlayer::rebase(int64_t frame) noexcept
{
    // The ring is to hold the window around frame: fill from the read grid at or
    // below the frame before it. At the start of the sample the frame before is silence.
    fRebasePending = false;
    if (frame <= 0)
    {
        fFillPosition = 0;
        fLeftRing[kRingFrames - 1] = 0.0f;
        fRightRing[kRingFrames - 1] = 0.0f;
        return;
    }
    const int32_t before = static_cast<int32_t>(frame - 1);
    const int32_t aligned = fSupplier->AlignReadLength(before);
    fFillPosition = static_cast<uint32_t>(std::clamp(aligned, 0, before));
}

int cAESamplePlayer::renderResampled(int frames, float* left, float* right, bool mono) noexcept
{
    constexpr float kSix = 6.0f;
    constexpr float kThree = 3.0f;
    constexpr float kSixth = 1.0f / 6.0f;

    int j = 0;
    for (; j < frames; ++j)
    {
        const double p = fReadPosition;
        const int64_t i = static_cast<int64_t>(p);
        // The window i - 1 .. i + 2 must lie in the ring: after a seek, or a step too
        // large for one chunk from the fill position to reach, the ring starts anew.
        if (fRebasePending || i + 2 >= static_cast<int64_t>(fFillPosition) + kChunkFrames)
            rebase(i);
        bool starved = false;
        while (i + 2 >= static_cast<int64_t>(fFillPosition))
        {
            if (!refill())
            {
                starved = true;
                break;
            }
        }
        if (starved)
            break;
        fReadPosition = p + fStep;

        const float f = static_cast<float>(p - static_cast<double>(i));
        const int32_t sm1 = slotOf(i - 1), s0 = slotOf(i), s1 = slotOf(i + 1), s2 = slotOf(i + 2);
        auto interpolate = [&](const float* ring) {
            const float ym1 = ring[sm1], y0 = ring[s0], y1 = ring[s1], y2 = ring[s2];
            const float c3 = kThree * (y0 - y1) + y2 - ym1;
            const float c2 = kThree * (ym1 + y1) - kSix * y0;
            const float c1 = kSix * y1 - y2 - kThree * y0 - 2.0f * ym1;
            return (((c3 * f + c2) * f + c1) * f + kSix * y0) * kSixth;
        };
        left[j] = interpolate(fLeftRing);
        if (!mono)
            right[j] = interpolate(fRightRing);
    }
    return j;
}

bool cAESamplePlayer::isReady()
{
    return fSupplier != nullptr && fSupplier->IsRangeReady(0, 1);
}

bool cAESamplePlayer::isAtEnd() const noexcept
{
    return fPlayed >= static_cast<uint32_t>(fOutputLength);
}

bool cAESamplePlayer::seek(int outputFrame)
{
    if (!ensureRatio())
        return false;
    if (outputFrame < 0 || fOutputLength <= outputFrame)
        return false;
    fReadPosition =
        static_cast<double>(outputFrame) * static_cast<double>(fSourceLength) / static_cast<double>(fOutputLength);
    fRebasePending = true;
    // The played count is where the end and the loop's wrap are judged: it moves
    // with the position, or a late seek would play silence until the count came round.
    fPlayed = static_cast<uint32_t>(outputFrame);
    return true;
}

float cAESamplePlayer::getRingValue(int channel, int slot) const noexcept
{
    const float* ring = channel == 0 ? fLeftRing : fRightRing;
    return ring[slotOf(slot)];
}
