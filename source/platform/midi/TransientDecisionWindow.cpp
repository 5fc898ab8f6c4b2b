/*
 * Holds back trigger candidates for D batches so that a hit can be judged with batches on both
 * sides of it. Events, stamps and hit peaks advance in exchange, input and curve peaks in
 * pushPeaks; each must run once per batch to keep the five equally long lines in step. decide acts
 * only when an event stands at the midpoint, and its steps build on each other: the onset move
 * fixes the slot that the duplicate, velocity and collapse steps work from, and the split note
 * goes to the hit that collapse kept.
 */
#include "platform/midi/TransientDecisionWindow.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "utilities/SaturatingCast.h"

namespace
{

// Whole batches an offset reaches back: ceil(|offset| / 64).
int32_t batchesBack(int32_t offset) noexcept
{
    // Widened first because the magnitude of the lowest int32 value does not fit in 32 bits. An
    // offset of -100 gives (100 + 63) / 64 = 2 batches.
    const int64_t magnitude = std::llabs(static_cast<int64_t>(offset));
    return static_cast<int32_t>((magnitude + 63) / 64);
}

} // namespace

void cTransientDecisionWindow::setMaxDelay(int32_t maxDelay)
{
    const int32_t capacity = std::max(1, maxDelay);
    fEvents.setMaxSize(capacity);
    fStamps.setMaxSize(capacity);
    fInputPeaks.setMaxSize(capacity);
    fCurvePeaks.setMaxSize(capacity);
    fHitPeaks.setMaxSize(capacity);
}

void cTransientDecisionWindow::setDelay(int32_t delay) noexcept
{
    const int32_t length = std::clamp(delay, 1, std::max(1, fEvents.getCapacity()));
    // An unchanged delay must leave the lines alone, as resizing would throw away the hits still
    // waiting in them.
    if (length == fEvents.getSize())
        return;
    fEvents.setSize(length);
    fStamps.setSize(length);
    fInputPeaks.setSize(length);
    fCurvePeaks.setSize(length);
    fHitPeaks.setSize(length);
}

void cTransientDecisionWindow::pushPeaks(float inputPeak, float curvePeak) noexcept
{
    fInputPeaks.current() = inputPeak;
    fInputPeaks.advance();
    fCurvePeaks.current() = curvePeak;
    fCurvePeaks.advance();
}

PlugWrap::cMidiEvent cTransientDecisionWindow::exchange(const PlugWrap::cMidiEvent& candidate, int32_t timeStamp,
                                                        float hitPeak) noexcept
{
    // The current position is the oldest slot, so it is copied out before the candidate overwrites
    // it. The stamp and hit peak of that slot are overwritten without being returned; a caller
    // that needs them reads slot 0 first.
    const PlugWrap::cMidiEvent read = fEvents.current();
    fEvents.current() = candidate;
    fEvents.advance();
    fStamps.current() = timeStamp;
    fStamps.advance();
    fHitPeaks.current() = hitPeak;
    fHitPeaks.advance();
    return read;
}

void cTransientDecisionWindow::clearEvent(int32_t k) noexcept
{
    event(k) = PlugWrap::cMidiEvent{0, 0, 0, 0, 0};
}

void cTransientDecisionWindow::decaySide(int32_t q, int32_t step, int32_t n,
                                         const cTransientDecisionSettings& settings) noexcept
{
    const int32_t d = getDelay();
    // The envelope starts at this hit's curve peak and shrinks once per batch. From 1.0 with a
    // decay of 0.5 it is 0.25 two batches away, so a hit of 0.2 there becomes a tail, while one of
    // 0.3 ends the walk and keeps its status.
    float envelope = curvePeak(q);
    for (int32_t i = 1; i < n; ++i)
    {
        const int32_t j = q + step * i;
        if (j < 0 || j > d)
        {
            // The tail reaches beyond the window: look at this hit again in a later batch.
            event(q).fReserved &= static_cast<uint8_t>(~TransientFlags::kDecaySeen);
            return;
        }
        envelope *= settings.retrigDecay;
        const bool hit = TransientStatus::plays(event(j).fStatus);
        if (hit && curvePeak(j) > envelope)
            return;
        if (settings.showDecayCurve)
            curvePeak(j) = envelope;
        if (hit)
            event(j).fStatus = TransientStatus::kDecayTail;
    }
}

void cTransientDecisionWindow::decide(const cTransientDecisionSettings& s) noexcept
{
    const int32_t d = getDelay();
    const int32_t m = d / 2;
    if (event(m).fStatus == TransientStatus::kNone)
        return;

    const double holdSeconds = std::clamp(0.01 + 0.09 * static_cast<double>(s.hold), 0.01, 1.0);
    // Rounded to whole batches: the default hold of 0.2222 is about 0.03 s, or 21 batches at 44100
    // Hz.
    const int32_t holdBatches = truncatedInt32(holdSeconds * s.batchesPerSecond + 0.5);

    // Onset move: a hit whose onset lay k batches earlier goes to that batch.
    int32_t p = m;
    const int32_t offset = event(m).fSampleOffset;
    if (offset < 0)
    {
        const int32_t k = batchesBack(offset);
        p = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(m) + k, d));
        // Copied before the slot is cleared and written back after it, since with D = 1 slots m
        // and p are the same storage. For an offset of -100 the hit goes 2 batches back and its
        // offset becomes -100 + 128 = 28.
        PlugWrap::cMidiEvent moved = event(m);
        moved.fSampleOffset = static_cast<int32_t>(static_cast<int64_t>(offset) + 64 * static_cast<int64_t>(k));
        const float peak = hitPeak(m);
        const int32_t movedStamp = stamp(m);
        clearEvent(m);
        stamp(m) = 0;
        event(p) = moved;
        hitPeak(p) = peak;
        stamp(p) = movedStamp;
    }

    // Later detections of the same onset.
    if (p != 1)
    {
        const int32_t onset = event(p).fSampleOffset;
        for (int32_t q = p - 2; q >= 0; --q)
        {
            const PlugWrap::cMidiEvent& other = event(q);
            if (other.fStatus == TransientStatus::kNone)
                continue;
            const int32_t kq = batchesBack(other.fSampleOffset);
            // The same onset means the same batch and the same sample in it: with p = 10 and onset
            // 28, an event in slot 8 with offset -100 matches. Only its status is cleared, so its
            // velocity still takes part in the search below.
            if (kq == p - q && static_cast<int64_t>(other.fSampleOffset) + 64 * static_cast<int64_t>(kq) == onset)
                event(q).fStatus = TransientStatus::kNone;
        }
    }

    // The loudest velocity within 20 ms on either side.
    const int32_t w = truncatedInt32(0.02 * s.batchesPerSecond + 0.5);
    const int32_t lo = p - w;
    // When the newer side would reach past slot 0, the search is skipped as a whole, not
    // shortened.
    if (lo < d && lo < p + w && lo >= 0)
    {
        uint8_t bestVelocity = event(p).fData2;
        int32_t bestSlot = p;
        float bestPeak = inputPeak(p);
        const int32_t hi = std::min(d, p + w);
        for (int32_t q = lo; q < hi; ++q)
        {
            // Slot 0 shares its storage with slot D, so it holds the oldest batch and not a
            // neighbour of slot 1.
            if (q == 0)
                continue;
            // The status is not checked, so batches without a hit count too; the detector fills in
            // a velocity for each batch.
            if (event(q).fData2 > bestVelocity)
            {
                bestVelocity = event(q).fData2;
                bestSlot = q;
            }
            bestPeak = std::max(bestPeak, inputPeak(q));
        }
        if (bestSlot != p)
        {
            event(p).fData2 = bestVelocity;
            hitPeak(p) = bestPeak;
        }
    }

    // Collapse: of the hits in one hold window only the one nearest the loudest input stays.
    int32_t place = p;
    if (s.collapse)
    {
        const int32_t lo2 = std::max(0, p - holdBatches);
        if (p > lo2)
        {
            int32_t loudest = p;
            for (int32_t q = p; q > lo2; --q)
                if (inputPeak(q) > inputPeak(loudest))
                    loudest = q;
            int32_t kept = -1;
            // Distance is measured from the loudest batch, which need not hold a hit itself. At
            // equal distance the older hit stays, because the walk starts at p and the comparison
            // is strict.
            for (int32_t q = p; q > lo2; --q)
                if (TransientStatus::plays(event(q).fStatus) &&
                    (kept < 0 || std::abs(q - loudest) < std::abs(kept - loudest)))
                    kept = q;
            if (kept >= 0)
            {
                for (int32_t q = p; q > lo2; --q)
                    if (q != kept && TransientStatus::plays(event(q).fStatus))
                        clearEvent(q);
                place = kept;
            }
        }
    }

    // Tails of a stronger hit under its decaying envelope do not play.
    if (s.decaySuppression)
    {
        const double t = std::clamp(static_cast<double>(s.retrigDecayTime), 0.0, 1.0);
        const int32_t n = truncatedInt32(s.batchesPerSecond * t + 0.5);
        const int32_t first = std::max(0, m - n);
        const int32_t last = std::min(d, m + n - 1);
        for (int32_t q = first; q <= last; ++q)
        {
            PlugWrap::cMidiEvent& hit = event(q);
            // A hit already marked as a tail no longer plays, so it casts no envelope of its own.
            if (!TransientStatus::plays(hit.fStatus) || (hit.fReserved & TransientFlags::kDecaySeen) != 0)
                continue;
            // Set before the two walks, because either of them clears it again when it runs out of
            // the window; setting it afterwards would lose that request for another look.
            hit.fReserved |= TransientFlags::kDecaySeen;
            decaySide(q, -1, n, s);
            decaySide(q, +1, n, s);
        }
    }

    // Split note: loud hits play the secondary note unless a fingerprint target chose the note.
    PlugWrap::cMidiEvent& chosen = event(place);
    // With a crossing of 0.5, velocity 64 (0.504) takes the secondary note and 63 (0.496) does
    // not.
    if (s.split && (chosen.fReserved & TransientFlags::kNoteFromTarget) == 0 &&
        static_cast<float>(chosen.fData2) / 127.0f > s.splitCrossing)
        chosen.fData1 = static_cast<uint8_t>(truncatedInt32(static_cast<double>(s.secondaryNote)));
}

int32_t transientNoteVelocity(int32_t velocity, float low, float high, float response) noexcept
{
    // Returning early keeps the default curve exact, where the truncation below could lose a step.
    if (low == 0.0f && high == 1.0f && response == 0.5f)
        return velocity;
    const float x = static_cast<float>(velocity - 1) / 126.0f;
    const float r = response;
    // A response of 0.5 makes this a straight line, and larger values lift the middle. Velocity 64
    // gives x = 0.5; with response 0.75 and the full range, curved is 0.75, and 94.5 truncates to
    // 94, plus 1 is 95.
    const float curved = x * r / ((2.0f * r - 1.0f) * x + 1.0f - r);
    const int32_t v = truncatedInt32(static_cast<double>(((high - low) * curved + low) * 126.0f)) + 1;
    return static_cast<uint8_t>(v);
}
