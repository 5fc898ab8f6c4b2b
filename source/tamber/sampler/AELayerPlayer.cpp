/*
 * Renders sampler layers in batches of 64 samples and adds them to the caller's outputs: one
 * signal for a mono layer, four for a stereo pair. Frames come from a sample supplier into each
 * player's own buffer, are interpolated at the pitched rate, and then pass through equaliser,
 * drive, voice filter, amplitude and tone stage; the mono layer applies its gain and balance while
 * reading, the stereo layer mixes last. The equaliser coefficients sit in a bank the caller passes
 * in, while the signal history sits in the layer, so it carries over from batch to batch. A player
 * gives up its supplier when the sample ends or the layer is no longer alive. From then on the
 * layer is fed silence until its tone stage has died down, and a render that returns false has
 * added nothing.
 */
#include "tamber/sampler/AELayerPlayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/dsp/ScalarDsp.h"
#include "tamber/samples/AESampleDataSupplier.h"
#include "tamber/sampler/AEVoiceFilter.h"
#include "tamber/sampler/RZAudioEngine.h"

namespace Block
{

namespace
{
// The loops below split this length by fixed numbers: 16 groups of 4 samples, 8 chunks of 8, one
// pitch or equaliser envelope value per 8 samples and one amp value per 2. Changing it means
// changing all of those together.
constexpr int32_t kBatch = 64;
/** Frames a refill asks the loader to make resident. */
constexpr int32_t kRequestFrames = 32768;
/** Below this the tone stage counts as silent. */
constexpr float kRingingFloor = 0.000001f;
/** Gains within this of their target snap to it. */
constexpr float kSnap = 0.0001f;
/** The tone stage's offset on the first sample of each group of four, which keeps its states from going denormal. */
constexpr float kToneOffset = 0.000000001f;

// Clearing the pointer after giving back the use makes a second call do nothing, so the render
// methods can call this at several points and the count still drops once per supplier held.
void releaseSupplier(cAELayerPlayer& player) noexcept
{
    if (player.fSupplier != nullptr)
    {
        player.fSupplier->ChangeUseCount(-1);
        player.fSupplier = nullptr;
    }
}

/**
 * Reads 64 samples of count players at the first player's position and rate into outs (two channels per player:
 * outs[2p], outs[2p + 1]); all players end at the new position.
 */
void readPlayers(cAELayerPlayer* const* players, int32_t count, double rate, const float pitch[8],
                 float* const* outs) noexcept
{
    // The first player must hold a supplier, because its sample rate, position and fraction drive
    // the whole batch. The other players' own positions are not consulted and are overwritten at
    // the end.
    cAELayerPlayer& lead = *players[0];
    const double ratio = static_cast<double>(lead.fSupplier->GetSampleRate()) *
                         static_cast<double>(lead.fInvSampleRate) * rate;
    const cCubicRow* table = cubicInterpolationTable();
    const int32_t frame = lead.fFrame;
    // The fraction counts 1/256 of a frame and grows through the batch while frame stays fixed, so
    // a position is frame plus the upper bits, and the low 8 bits choose the row of interpolation
    // weights.
    float frac = lead.fFrac;
    for (int32_t group = 0; group < 16; ++group)
    {
        // The cap of 16 frames per sample bounds what one group can ask for: three steps are 48
        // frames, plus 4 for the interpolation, makes 52. An undefined value passes through
        // std::min and is caught by the test below.
        float step = static_cast<float>(std::min(static_cast<double>(pitch[group >> 1]) * ratio, 16.0));
        if (!(step >= 0.0f))
            step = 0.0f; // a negative or undefined rate holds the position
        int32_t at[4];
        for (int32_t k = 0; k < 4; ++k)
            at[k] = static_cast<int32_t>(frac + step * 256.0f * static_cast<float>(k));
        // Cubic interpolation needs one frame before the position and two after it. With a
        // fraction of 128 and a step of 1.5, the four positions are 128, 512, 896 and 1280, or
        // whole frames 0, 2, 3 and 5; the window starts at frame - 1 and is 5 - 0 + 4 = 9 frames
        // long, ending at frame + 7.
        const int32_t first = frame + (at[0] >> 8) - 1;
        const int32_t needed = (at[3] >> 8) - (at[0] >> 8) + 4;
        for (int32_t p = 0; p < count; ++p)
        {
            cAELayerPlayer& player = *players[p];
            // Each player has its own buffer window, so each is checked separately even though the
            // positions are shared. Refill may move fBufStart, which is why the index below is
            // worked out after it.
            if (first < player.fBufStart || first + needed > player.fBufStart + player.fBufFrames)
                player.Refill(first, needed);
            float* left = outs[2 * p] + group * 4;
            float* right = outs[2 * p + 1] + group * 4;
            for (int32_t k = 0; k < 4; ++k)
            {
                const float* w = table[at[k] & 255].fWeights;
                const int32_t index = frame + (at[k] >> 8) - 1 - player.fBufStart;
                const float* l = player.fBufL + index;
                const float* r = player.fBufR + index;
                left[k] = l[0] * w[0] + l[1] * w[1] + l[2] * w[2] + l[3] * w[3];
                right[k] = r[0] * w[0] + r[1] * w[1] + r[2] * w[2] + r[3] * w[3];
            }
        }
        // Four samples times 256 units per frame. In the example above the fraction goes from 128
        // to 1664, which is 6 whole frames and 128 left over.
        frac += step * 1024.0f;
    }
    // Whole frames move into the position once per batch, which brings the stored fraction back
    // below 256.
    const int32_t whole = static_cast<int32_t>(frac) >> 8;
    for (int32_t p = 0; p < count; ++p)
    {
        players[p]->fFrame = frame + whole;
        players[p]->fFrac = frac - static_cast<float>(whole) * 256.0f;
    }
}

/** The tone stage on one signal: amp, the small offset per four samples, low-pass a, high-pass b; output L - H. */
void toneStage(const float* in, const float* amp, bool ampIsOne, float a, float b, float& low, float& high,
               float* out, bool add) noexcept
{
    // The states are worked on in locals and stored after the loop. Each input is read before its
    // output is written, so in and out may be the same buffer, as MixTonedRamped relies on.
    float l = low;
    float h = high;
    for (int32_t n = 0; n < kBatch; ++n)
    {
        float x = ampIsOne ? in[n] : in[n] * amp[n >> 1];
        if ((n & 3) == 0)
            x += kToneOffset;
        // The second low-pass follows the first, and subtracting it leaves the high-passed part.
        // With a = 1, b = 0 and a high state of 0 the stage returns its input plus the tiny
        // offset, which is why the renders skip it for those values.
        l = l + a * (x - l);
        h = h + b * (l - h);
        out[n] = add ? out[n] + (l - h) : l - h;
    }
    low = l;
    high = h;
}

/** out = raw faded linearly over the batch to processed (fade 1) or processed faded to raw (fade -1). */
void crossFade(const float* raw, const float* processed, int32_t fade, float* out) noexcept
{
    for (int32_t n = 0; n < kBatch; ++n)
    {
        // The ramp runs from 1/64 to exactly 1, so the last sample is fully processed for a fade
        // in and fully raw for a fade out, and the next batch joins without a step. Zero would act
        // as a fade out, so callers test for it first. The output may be either input.
        const float t = static_cast<float>(n + 1) / static_cast<float>(kBatch);
        const float w = fade > 0 ? t : 1.0f - t;
        out[n] = raw[n] + w * (processed[n] - raw[n]);
    }
}
} // namespace

// Turns a drive amount into the curve's strength k and a level correction. Drive 0 gives k = 0 and
// makeup 1; drive 0.5 gives 0.45 / 0.5 = 0.9, so k is about 0.5 / 0.1 = 5, and makeup about 0.25 *
// 0.85 + 0.15 = 0.36.
void driveTerms(float drive, float& k, float& makeup) noexcept
{
    const float d = drive;
    // At drive 1 the fraction below would come to about 0.9 / 0.9 and leave a divisor of nearly
    // zero; the cap keeps k large but finite.
    const float d1 = std::min(d, 0.99999f);
    k = d / (1.0f - 0.9f * d1 / (0.79999995f * d1 + 1.0f - 0.9f));
    const float d2 = d * d;
    makeup = (1.0f - 0.9f * d2 / (0.79999995f * d2 + 1.0f - 0.9f)) * 0.85f + 0.15f;
}

// Shapes one batch in place with a symmetric curve that lifts quiet samples by up to k + 1 and
// maps 1 to 1 before the makeup. With k = 5, an input of 0.1 becomes 0.6 / 1.5 = 0.4, then about
// 0.145 after a makeup of 0.3625.
void applyDrive(float drive, float* signal) noexcept
{
    float k = 0.0f;
    float m = 1.0f;
    driveTerms(drive, k, m);
    // With k = 0 the curve is the identity, and a k that is not finite would spoil the signal, so
    // both leave it as it is.
    if (k == 0.0f || !std::isfinite(k))
        return;
    for (int32_t n = 0; n < kBatch; ++n)
    {
        const float x = signal[n];
        signal[n] = (k + 1.0f) * x / (std::fabs(x) * k + 1.0f) * m;
    }
}

namespace
{
/** One 8-sample chunk of N signals through one band, lane by lane as one signal alone. */
template <int N, bool Flush>
void eqBandChunk(const cBiquadCoeffs& c, int32_t band, cAEEqState* states, float* const* signals,
                 int32_t offset) noexcept
{
    // The last two inputs and outputs of each signal are held in arrays indexed by signal, so the
    // inner loop does the same arithmetic for all N and no signal affects another.
    float x1[N], x2[N], y1[N], y2[N];
    for (int32_t s = 0; s < N; ++s)
    {
        x1[s] = states[s].fX1[band], x2[s] = states[s].fX2[band];
        y1[s] = states[s].fY1[band], y2[s] = states[s].fY2[band];
    }
    for (int32_t n = offset; n < offset + 8; ++n)
        for (int32_t s = 0; s < N; ++s)
        {
            const float x = signals[s][n];
            float y = c.b0 * x + c.b1 * x1[s] + c.b2 * x2[s] - c.a1 * y1[s] - c.a2 * y2[s];
            // The flushed value is both the output and the history for the next samples, so the
            // recursion continues from what was actually written.
            if (Flush)
                y = flushTiny(y);
            x2[s] = x1[s];
            x1[s] = x;
            y2[s] = y1[s];
            y1[s] = y;
            signals[s][n] = y;
        }
    for (int32_t s = 0; s < N; ++s)
    {
        states[s].fX1[band] = x1[s], states[s].fX2[band] = x2[s];
        states[s].fY1[band] = y1[s], states[s].fY2[band] = y2[s];
    }
}
} // namespace

// Runs the enabled bands in series, in place: each band reads what the one before it wrote for the
// same 8 samples. Going chunk by chunk lets the band gains follow the envelope, which has one
// value per chunk.
void runEqBank(cAEEqBank& bank, cAEEqState* states, float* const* signals, int32_t count, const float eqEnv[8],
               bool flush) noexcept
{
    for (int32_t chunk = 0; chunk < 8; ++chunk)
    {
        for (int32_t b = 0; b < kAEEqBands; ++b)
        {
            if (!bank.fBandOn[b])
                continue;
            const float g = -bank.fBandGain[b] * eqEnv[chunk];
            // Coefficients are recomputed only when the gain differs from the one last applied.
            // Both live in the bank, so a later call with the same bank and gain reuses them; code
            // that changes a band's coefficients elsewhere must keep fBandGainApplied in step.
            if (g != bank.fBandGainApplied[b])
            {
                biquadUpdate(bank.fBands[b], kBiquadPeakingDb, g);
                bank.fBandGainApplied[b] = g;
            }
            const cBiquadCoeffs& c = bank.fBands[b];
            // The four-lane form covers just the unflushed case with four signals; other
            // combinations go one signal at a time with the same arithmetic.
            if (count == 4 && !flush)
                eqBandChunk<4, false>(c, b, states, signals, chunk * 8);
            else
                for (int32_t s = 0; s < count; ++s)
                {
                    if (flush)
                        eqBandChunk<1, true>(c, b, states + s, signals + s, chunk * 8);
                    else
                        eqBandChunk<1, false>(c, b, states + s, signals + s, chunk * 8);
                }
        }
    }
}

// Makes the buffer cover count frames from frame, keeping what it already holds of them. count
// must not exceed kAEPlayerBufferFrames, or the loop could not reach its end. For a buffer of
// frames 100 to 127 and a call for 20 frames from 120, frames 120 to 127 move to the front and
// reading goes on at 128 until 140 is reached.
void cAELayerPlayer::Refill(int32_t frame, int32_t count) noexcept
{
    if (frame >= fBufStart && frame < fBufStart + fBufFrames)
    {
        const int32_t drop = frame - fBufStart;
        fBufFrames -= drop;
        // The kept part may overlap its new place, so this has to be memmove rather than memcpy.
        std::memmove(fBufL, fBufL + drop, sizeof(float) * static_cast<size_t>(fBufFrames));
        std::memmove(fBufR, fBufR + drop, sizeof(float) * static_cast<size_t>(fBufFrames));
        fBufStart = frame;
    }
    else
    {
        fBufStart = frame;
        fBufFrames = 0;
    }
    const int32_t end = frame + count;
    while (fBufStart + fBufFrames < end)
    {
        const int32_t position = fBufStart + fBufFrames;
        int32_t aligned = fSupplier != nullptr ? fSupplier->AlignReadLength(position) : position;
        // An aligned start after the position, or so early that the buffer could not reach the end from it,
        // is not used: the read starts at the position itself.
        if (aligned > position || (aligned < fBufStart && aligned + kAEPlayerBufferFrames < end))
            aligned = position;
        // An aligned start inside the kept frames reads some of them again: with fBufStart 120 and
        // an aligned start of 125, the data lands at offset 5. A start before the buffer lands at
        // offset 0, overwrites the kept frames, and becomes the new fBufStart below.
        const int32_t offset = std::max(0, aligned - fBufStart);
        int32_t got = 0;
        if (fSupplier != nullptr)
        {
            // The request goes out on each pass before the read, whatever the read then returns.
            fSupplier->RequestRange(1, aligned, kRequestFrames);
            got = fSupplier->ReadStereo(aligned, kAEPlayerBufferFrames - offset, fBufL + offset, fBufR + offset);
        }
        if (aligned <= fBufStart)
            fBufStart = aligned;
        if (got <= 0 || aligned + got <= position)
        {
            // Nothing new came: the needed frames read as silence, and the refill ends here. What the read may
            // have left between its last frame and the position is cleared too.
            const int32_t from = std::max(0, std::min(position, aligned + std::max(got, 0)) - fBufStart);
            // This stays within the buffer because an aligned start too early to reach the end was
            // rejected above. The silent frames count as buffered, so they are not read again
            // while the window stays inside them.
            const int32_t to = end - fBufStart;
            std::fill(fBufL + from, fBufL + to, 0.0f);
            std::fill(fBufR + from, fBufR + to, 0.0f);
            fBufFrames = to;
            return;
        }
        // A pass that gets here has moved past position, so the loop makes progress each time.
        fBufFrames = std::min(aligned + got - fBufStart, kAEPlayerBufferFrames);
    }
}

void cAELayerPlayer::ReadChannels(double rate, const float pitch[8], float* first, float* second) noexcept
{
    cAELayerPlayer* self = this;
    float* outs[2] = {first, second};
    readPlayers(&self, 1, rate, pitch, outs);
}

void cAELayerPlayer::ReadMixed(double rate, const float pitch[8], float gainTarget, float balanceTarget,
                               float rampCoef, float* out) noexcept
{
    float left[kBatch];
    float right[kBatch];
    ReadChannels(rate, pitch, left, right);
    // Snapping before the mix makes the remaining difference exactly zero; the ramp alone would
    // only keep approaching its target.
    if (std::fabs(gainTarget - fGain) < kSnap)
        fGain = gainTarget;
    if (std::fabs(balanceTarget - fBalance) < kSnap)
        fBalance = balanceTarget;
    static constexpr float kSub[4] = {0.0f, 0.25f, 0.5f, 0.75f};
    for (int32_t group = 0; group < 16; ++group)
    {
        // Each group of four covers rampCoef of the remaining distance, in a straight line. From
        // gain 0 to target 1 with rampCoef 0.5, the first group uses 0, 0.125, 0.25 and 0.375, and
        // the next starts at 0.5. Balance 0 takes the left channel alone, 1 the right.
        const float gainDelta = (gainTarget - fGain) * rampCoef;
        const float balanceDelta = (balanceTarget - fBalance) * rampCoef;
        for (int32_t k = 0; k < 4; ++k)
        {
            const int32_t n = group * 4 + k;
            const float gain = fGain + gainDelta * kSub[k];
            const float balance = fBalance + balanceDelta * kSub[k];
            out[n] = (1.0f - balance) * gain * left[n] + balance * gain * right[n];
        }
        fGain += gainDelta;
        fBalance += balanceDelta;
    }
}

// Adds one batch to out and returns true, or returns false once there is no sample left and the
// tone stage is quiet.
bool cAEMonoLayer::Render(const cAELayerRenderArgs& args, float gain, float balance, float* out) noexcept
{
    if (!args.fAlive)
        releaseSupplier(fPlayer);
    float x[kBatch];
    bool read = false;
    if (fPlayer.fSupplier != nullptr)
    {
        const int32_t length = fPlayer.fSupplier->GetLength();
        if (fPlayer.fFrame < length)
        {
            fPlayer.ReadMixed(args.fRate, args.fPitch, gain, balance, fRampCoef, x);
            read = true;
            // The length is checked again after reading, so the supplier is given back in the
            // batch that reaches the end.
            if (fPlayer.fFrame >= length)
                releaseSupplier(fPlayer);
        }
        else
            releaseSupplier(fPlayer);
    }
    // Without a sample the remaining stages run on silence, so the tone stage can fade out instead
    // of being cut off.
    if (!read)
    {
        if (std::fabs(fToneHigh) < kRingingFloor)
        {
            fToneLow = 0.0f;
            fToneHigh = 0.0f;
            return false;
        }
        std::fill(x, x + kBatch, 0.0f);
    }
    if (args.fEqOn && args.fEqBank != nullptr)
    {
        float* signals[1] = {x};
        runEqBank(*args.fEqBank, &fEq, signals, 1, args.fEqEnv, true);
    }
    if (args.fFilterOn && args.fVoice != nullptr)
    {
        float raw[kBatch];
        // The unprocessed copy is taken before the drive, so the fade covers drive and filter
        // together.
        if (args.fFilterFade != 0)
            std::copy(x, x + kBatch, raw);
        applyDrive(args.fDrive, x);
        runVoiceFilter(args.fFilterType, *args.fVoice, filterStepShift(args.fInterval), x, fFilter, true);
        if (args.fFilterFade != 0)
            crossFade(raw, x, args.fFilterFade, x);
    }
    // Both sides of the fade carry the amplitude, since toneStage applies it itself. After a fade
    // out the states are cleared, so a later start of the stage begins from zero.
    if (args.fToneFade != 0)
    {
        float plain[kBatch];
        float toned[kBatch];
        for (int32_t n = 0; n < kBatch; ++n)
            plain[n] = args.fAmpIsOne ? x[n] : x[n] * args.fAmp[n >> 1];
        toneStage(x, args.fAmp, args.fAmpIsOne, args.fToneA, args.fToneB, fToneLow, fToneHigh, toned, false);
        crossFade(plain, toned, args.fToneFade, toned);
        for (int32_t n = 0; n < kBatch; ++n)
            out[n] += toned[n];
        if (args.fToneFade < 0)
            fToneLow = fToneHigh = 0.0f;
    }
    else if (args.fToneA == 1.0f && args.fToneB == 0.0f)
    {
        if (args.fAmpIsOne)
            for (int32_t n = 0; n < kBatch; ++n)
                out[n] += x[n];
        else
            for (int32_t n = 0; n < kBatch; ++n)
                out[n] += x[n] * args.fAmp[n >> 1];
        // Zero states also mean that, once the sample is gone, the next batch returns false at
        // once.
        fToneLow = 0.0f;
        fToneHigh = 0.0f;
    }
    else
        toneStage(x, args.fAmp, args.fAmpIsOne, args.fToneA, args.fToneB, fToneLow, fToneHigh, out, true);
    return true;
}

// Reads both players with one set of positions and weights. Both must hold suppliers, and they are
// expected at the same position, since B takes over A's position and rate.
void cAEStereoLayer::ReadLocked(double rate, const float pitch[8], float* const signals[4]) noexcept
{
    cAELayerPlayer* players[2] = {&fPlayerA, &fPlayerB};
    readPlayers(players, 2, rate, pitch, signals);
}

void cAEStereoLayer::MixRamped(const float* const signals[4], const float targets[8], float gainRamp,
                               float* const out[4]) noexcept
{
    // fGains: A1 to o0, A2 to o0, B1 to o2, B2 to o2, A1 to o1, A2 to o1, B1 to o3, B2 to o3.
    static constexpr int32_t kSignal[8] = {0, 1, 2, 3, 0, 1, 2, 3};
    static constexpr int32_t kOutput[8] = {0, 0, 2, 2, 1, 1, 3, 3};
    for (int32_t group = 0; group < 16; ++group)
    {
        // Gains move once per group, before it is mixed: from 0 to target 1 with gainRamp 0.25,
        // the first two groups use 0.25 and 0.4375.
        for (int32_t j = 0; j < 8; ++j)
            fGains[j] = fGains[j] * (1.0f - gainRamp) + gainRamp * targets[j];
        for (int32_t n = group * 4; n < group * 4 + 4; ++n)
            for (int32_t j = 0; j < 8; j += 2)
                out[kOutput[j]][n] += fGains[j] * signals[kSignal[j]][n] + fGains[j + 1] * signals[kSignal[j + 1]][n];
    }
    // Snapping comes after the mix, so an exact target takes effect from the next batch.
    for (int32_t j = 0; j < 8; ++j)
        if (std::fabs(targets[j] - fGains[j]) < kSnap)
            fGains[j] = targets[j];
}

void cAEStereoLayer::MixTonedRamped(float* const signals[4], const float targets[8], float gainRamp, float a, float b,
                                    float* const out[4]) noexcept
{
    // The tone stage works in place and without an amplitude, because Render has already
    // multiplied it in; the null amp is not read when ampIsOne is true.
    for (int32_t s = 0; s < 4; ++s)
        toneStage(signals[s], nullptr, true, a, b, fToneLow[s], fToneHigh[s], signals[s], false);
    MixRamped(signals, targets, gainRamp, out);
}

bool cAEStereoLayer::Render(const cAELayerRenderArgs& args, const float targetsA[4], const float targetsB[4],
                            float gainRamp, float* const out[4]) noexcept
{
    if (!args.fAlive)
    {
        releaseSupplier(fPlayerA);
        releaseSupplier(fPlayerB);
    }
    // Both answers are fixed before anything is read and are used to the end of the batch, since
    // the suppliers may be released along the way.
    const bool playingA = fPlayerA.fSupplier != nullptr && fPlayerA.fFrame < fPlayerA.fSupplier->GetLength();
    const bool playingB = fPlayerB.fSupplier != nullptr && fPlayerB.fFrame < fPlayerB.fSupplier->GetLength();
    // Players that hold a supplier with nothing left let it go now.
    if (!playingA)
        releaseSupplier(fPlayerA);
    if (!playingB)
        releaseSupplier(fPlayerB);

    float a1[kBatch], a2[kBatch], b1[kBatch], b2[kBatch];
    float* const signals[4] = {a1, a2, b1, b2};
    if (playingA && playingB)
        ReadLocked(args.fRate, args.fPitch, signals);
    else
    {
        if (playingA)
            fPlayerA.ReadChannels(args.fRate, args.fPitch, a1, a2);
        if (playingB)
            fPlayerB.ReadChannels(args.fRate, args.fPitch, b1, b2);
    }
    // A player that is not playing leaves its signals unwritten, so they are zeroed for the
    // equaliser and filter, which take all four at once.
    if (!playingA)
    {
        std::fill(a1, a1 + kBatch, 0.0f);
        std::fill(a2, a2 + kBatch, 0.0f);
    }
    if (!playingB)
    {
        std::fill(b1, b1 + kBatch, 0.0f);
        std::fill(b2, b2 + kBatch, 0.0f);
    }
    // Testing playingA first matters: a player that was not playing has no supplier to ask for its
    // length.
    if (playingA && fPlayerA.fFrame >= fPlayerA.fSupplier->GetLength())
        releaseSupplier(fPlayerA);
    if (playingB && fPlayerB.fFrame >= fPlayerB.fSupplier->GetLength())
        releaseSupplier(fPlayerB);

    const bool read = playingA || playingB;
    // All four signals must be quiet before the layer counts as finished; one that still rings
    // keeps the whole batch going.
    if (!read && std::fabs(fToneHigh[0]) < kRingingFloor && std::fabs(fToneHigh[1]) < kRingingFloor &&
        std::fabs(fToneHigh[2]) < kRingingFloor && std::fabs(fToneHigh[3]) < kRingingFloor)
    {
        for (int32_t s = 0; s < 4; ++s)
            fToneLow[s] = fToneHigh[s] = 0.0f;
        return false;
    }
    if (read && args.fEqOn && args.fEqBank != nullptr)
        runEqBank(*args.fEqBank, fEq, signals, 4, args.fEqEnv, false);
    if (read && args.fFilterOn && args.fVoice != nullptr)
    {
        if (playingA)
        {
            applyDrive(args.fDrive, a1);
            applyDrive(args.fDrive, a2);
        }
        if (playingB)
        {
            applyDrive(args.fDrive, b1);
            applyDrive(args.fDrive, b2);
        }
        float raw[4][kBatch];
        if (args.fFilterFade != 0)
            for (int32_t s = 0; s < 4; ++s)
                std::copy(signals[s], signals[s] + kBatch, raw[s]);
        const int32_t shift = filterStepShift(args.fInterval);
        runVoiceFilter4(args.fFilterType, *args.fVoice, shift, signals, fFilter);
        if (args.fFilterFade != 0)
            for (int32_t s = 0; s < 4; ++s)
                crossFade(raw[s], signals[s], args.fFilterFade, signals[s]);
    }
    if (!args.fAmpIsOne)
        for (int32_t s = 0; s < 4; ++s)
            for (int32_t n = 0; n < kBatch; ++n)
                signals[s][n] *= args.fAmp[n >> 1];
    // The caller's targets are ordered by output, so targetsA holds A1 and A2 to output 0, then A1
    // and A2 to output 1. They are rearranged here to the order of fGains, where player B's first
    // pair comes between them.
    const float targets[8] = {targetsA[0], targetsA[1], targetsB[0], targetsB[1],
                              targetsA[2], targetsA[3], targetsB[2], targetsB[3]};
    const float* const mixed[4] = {a1, a2, b1, b2};
    if (args.fToneFade != 0)
    {
        float toned[kBatch];
        for (int32_t s = 0; s < 4; ++s)
        {
            toneStage(signals[s], nullptr, true, args.fToneA, args.fToneB, fToneLow[s], fToneHigh[s], toned, false);
            crossFade(signals[s], toned, args.fToneFade, signals[s]);
            if (args.fToneFade < 0)
                fToneLow[s] = fToneHigh[s] = 0.0f;
        }
        MixRamped(mixed, targets, gainRamp, out);
    }
    else if (args.fToneA != 1.0f || args.fToneB != 0.0f)
        MixTonedRamped(signals, targets, gainRamp, args.fToneA, args.fToneB, out);
    else
    {
        for (int32_t s = 0; s < 4; ++s)
            fToneLow[s] = fToneHigh[s] = 0.0f;
        MixRamped(mixed, targets, gainRamp, out);
    }
    return true;
}

} // namespace Block
