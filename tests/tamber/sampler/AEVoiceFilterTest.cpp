// The drum sampler voice filter: cutoff and resonance laws, the per-batch step
// design and ramp, and measured responses against the filters' transfer
// functions derived here from their difference equations.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "../globals/TamberGlobalsFixture.h"
#include "KPSlotTestSupport.h"
#include "tamber/sampler/AEVoiceFilter.h"
#include "tamber/sampler/KPSlotParams.h"

using namespace Block;

namespace
{

using std::numbers::pi;

// Turns a note number into a fraction of the sample rate. Note 69 is 440 Hz and 12 notes double
// it, so note 72 at 44100 is 523.25 / 44100 = 0.01187. The cap keeps the result just under half
// the rate: note 132 at 22050 would be 0.759 and comes back as 0.4999.
double noteToNormalised(double note, double rate)
{
    return std::min(440.0 * std::pow(2.0, (note - 69.0) / 12.0) / rate, 0.4999);
}

/** The cutoff law written out in double: semitones, clamped to notes 12..132. */
double referenceCutoff(const cAEFilterInputs& in, double modulated, double e, double amount, int stroke,
                       double velocity)
{
    // Each control contributes semitones on top of a base of note 12, and the key and velocity
    // amounts are bipolar, so 0.5 cancels their terms. With cutoff 0.5, depth 0.5, amount 1 and e
    // = 0.5 the sum is 30 + 60 + 0 + 0 + 12 = 102.
    const double s = e * amount * in.fEnvDepth * 120.0 + modulated * 120.0 +
                     (2.0 * in.fKeyToCutoff - 1.0) * (stroke - 84) + (2.0 * in.fVelToCutoff - 1.0) * velocity * 120.0 +
                     12.0;
    // The exponent -4.75 is (12 - 69) / 12, so everything below the range gets the frequency of
    // note 12, 16.35 Hz.
    if (s < 12.0)
        return std::min(440.0 * std::pow(2.0, -4.75) / in.fSampleRate, 0.4999);
    return noteToNormalised(std::min(s, 132.0), in.fSampleRate);
}

/** A voice whose filter envelope holds value e (idle state) and whose note has the given stroke and velocity. */
struct FilterVoice
{
    // The voice has no owner here; the tests drive it through its public fields and the overload
    // of updateFilterSteps that takes the inputs directly.
    cAEVoice voice{nullptr};
    cAEEnvelopeShape shape;
    cAEFilterInputs in;

    // Velocity 1 and stroke 0 leave the cutoff to the envelope and the cutoff knob as long as the
    // key and velocity amounts stay at 0.5. With the default inputs the cutoff is then note 72 +
    // 60 e.
    explicit FilterVoice(float type, float e = 0.0f)
    {
        in.fType = type;
        // The inputs point at this object's own shape, so a copied FilterVoice would still refer
        // to the shape of the object it was copied from.
        in.fEnvShape = &shape;
        // The value is written without starting the envelope, so it stays put through an update.
        // The tests move the cutoff between batches by writing this field again.
        voice.fFilterEnv.fValue = e;
        voice.fFilterEnvAmount = 1.0f;
        voice.fVelocity = 1.0f;
        voice.fStrokeIndex = 0;
    }
    // Runs one batch of 64 samples. The interval is the number of samples per step, so the call
    // fills 64 / interval step records.
    void update(int32_t interval, float xmod = 0.0f) { updateFilterSteps(voice, in, xmod, interval); }
};

} // namespace

TEST(AEVoiceFilterTest, CutoffFollowsTheSemitoneLaw)
{
    // One row of knob settings with the note it must give. Envelope amount and velocity are not
    // columns: both are passed as 1 for every row.
    struct Case
    {
        const char* what;
        float cutoff, depth, key, vel, xmodTo, xmod, e, rate;
        int stroke;
        double expectedNote; // < 0: compare with the reference formula only
    };
    // Rows where a term is switched on can be added up by hand. Key tracking 0 with stroke 24
    // gives -1 x (24 - 84) = 60, plus 60 from the cutoff and the base 12, which is 132. Velocity
    // tracking 0.25 gives -0.5 x 120 = -60, which cancels the cutoff's 60 and leaves 12.
    const Case cases[] = {
        {"cutoff 0, no envelope, tracking centred", 0.0f, 0.0f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 44100.0f, 0, 12.0},
        {"below note 12 holds note 12", 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 44100.0f, 200, 12.0},
        {"defaults, E = 0", 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 44100.0f, 0, 72.0},
        {"defaults, E = 0.5", 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.5f, 44100.0f, 0, 102.0},
        {"defaults, E = 1", 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 1.0f, 44100.0f, 0, 132.0},
        {"past note 132 holds 132", 1.0f, 1.0f, 0.5f, 0.5f, 0.5f, 0.0f, 1.0f, 44100.0f, 0, 132.0},
        {"note 132 capped at 0.4999 of a low rate", 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 1.0f, 22050.0f, 0, -1.0},
        {"key tracking 1, stroke 0: 84 semitones down", 0.5f, 0.5f, 1.0f, 0.5f, 0.5f, 0.0f, 1.0f, 44100.0f, 0, 48.0},
        {"key tracking 0.5 ignores the stroke", 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.5f, 44100.0f, 37, 102.0},
        {"key tracking 0, stroke 24", 0.5f, 0.5f, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 44100.0f, 24, 132.0},
        {"velocity tracking 1 at velocity 1 adds 120", 0.1f, 0.0f, 0.5f, 1.0f, 0.5f, 0.0f, 0.0f, 44100.0f, 0, 132.0},
        {"velocity tracking 0.25", 0.5f, 0.0f, 0.5f, 0.25f, 0.5f, 0.0f, 0.0f, 44100.0f, 0, 12.0},
        {"cross-modulation up", 0.5f, 0.0f, 0.5f, 0.5f, 1.0f, 0.5f, 0.0f, 44100.0f, 0, -1.0},
        {"cross-modulation down", 0.5f, 0.0f, 0.5f, 0.5f, 0.0f, 0.5f, 0.0f, 44100.0f, 0, -1.0},
        {"cross-modulation amount without source", 0.5f, 0.0f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 44100.0f, 0, 72.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        cAEFilterInputs in;
        in.fCutoff = c.cutoff;
        in.fEnvDepth = c.depth;
        in.fKeyToCutoff = c.key;
        in.fVelToCutoff = c.vel;
        in.fXModToCutoff = c.xmodTo;
        in.fSampleRate = c.rate;
        // Cross-modulation: x = 2 (amount - 0.5) x source; up: c + (1 - c) x, down: (x + 1) c.
        double x = 2.0 * (c.xmodTo - 0.5) * c.xmod;
        // Both branches keep a cutoff of 0..1 inside that range: x = 1 reaches 1, x = -1 reaches
        // 0. With cutoff 0.5 and source 0.5, amount 1 gives x = 0.5 and 0.75 (note 102), while
        // amount 0 gives x = -0.5 and 0.25 (note 42).
        const double modulated = x <= 0.0 ? (x + 1.0) * c.cutoff : c.cutoff + (1.0 - c.cutoff) * x;
        const float m = filterModulatedCutoff(in, c.xmod);
        EXPECT_NEAR(m, modulated, 1e-6);
        // The cutoff passed on is the modulated one computed just before, so this checks the two
        // functions in the order in which they build on each other.
        const float f = filterCutoffAt(in, m, c.e, 1.0f, c.stroke, 1.0f);
        const double expected =
            c.expectedNote >= 0.0 ? noteToNormalised(c.expectedNote, c.rate)
                                  : referenceCutoff(in, modulated, c.e, 1.0, c.stroke, 1.0);
        // The tolerance is relative because the expected values run from about 0.0004 to 0.4999; a
        // fixed one would be too loose for the low notes or too strict for the high ones.
        EXPECT_NEAR(f, expected, expected * 2e-6);
    }
    // The named frequencies.
    cAEFilterInputs in;
    in.fCutoff = 0.0f;
    in.fEnvDepth = 0.0f;
    EXPECT_NEAR(filterCutoffAt(in, 0.0f, 0.0f, 0.0f, 0, 1.0f) * 44100.0f, 16.35, 0.01);
    in.fCutoff = 0.5f;
    in.fEnvDepth = 0.5f;
    // The next three values are notes 72, 102 and 132 in hertz, reached by envelope values 0, 0.5
    // and 1 at half depth.
    EXPECT_NEAR(filterCutoffAt(in, 0.5f, 0.0f, 1.0f, 0, 1.0f) * 44100.0f, 523.25, 0.01);
    EXPECT_NEAR(filterCutoffAt(in, 0.5f, 0.5f, 1.0f, 0, 1.0f) * 44100.0f, 2959.96, 0.05);
    EXPECT_NEAR(filterCutoffAt(in, 0.5f, 1.0f, 1.0f, 0, 1.0f) * 44100.0f, 16744.04, 0.2);
}

TEST(AEVoiceFilterTest, ResonanceMaps)
{
    // Types 0, 2 and 3 share a straight line from 1.4142136 at resonance 0 down to 0.065 at
    // resonance 1. The result acts as damping, so a smaller number means a stronger peak.
    EXPECT_FLOAT_EQ(filterTunedResonance(0, 0.0f), 1.4142136f);
    EXPECT_FLOAT_EQ(filterTunedResonance(2, 1.0f), 0.065f);
    EXPECT_NEAR(filterTunedResonance(3, 0.5f), 1.3492136 * 0.5 + 0.065, 1e-6);
    // Map B: 0.6666 r / (0.3332 r + 0.3334) x 1.2142135 + 0.2.
    for (double res : {0.0, 0.3, 0.8, 1.0})
    {
        // The curve works on the complement of the knob. Resonance 0.3 gives r = 0.7, then 0.46662
        // / 0.56664 = 0.8235, and 0.8235 x 1.2142 + 0.2 is about 1.2.
        const double r = 1.0 - res;
        const double expected = 0.6666 * r / (0.33319998 * r + (1.0 - 0.6666)) * 1.2142135 + 0.2;
        EXPECT_NEAR(filterTunedResonance(1, static_cast<float>(res)), expected, 1e-6) << res;
    }
    EXPECT_NEAR(filterTunedResonance(1, 0.0f), 1.4142135, 1e-5);
    EXPECT_NEAR(filterTunedResonance(1, 1.0f), 0.2, 1e-7);
}

TEST(AEVoiceFilterTest, TunedResonanceSlewsPerBatchAndJumpsOnTypeChange)
{
    FilterVoice v(0.0f, 0.0f);
    v.in.fResonance = 0.0f;
    // The first batch of a new voice already stands at the target; the limited slope applies to
    // later changes under the same type.
    v.update(64);
    EXPECT_FLOAT_EQ(v.voice.fSmoothedQ, 1.4142136f);
    EXPECT_EQ(v.voice.fSmoothedQType, 0);

    v.in.fResonance = 1.0f; // target 0.065
    for (int batch = 1; batch <= 5; ++batch)
    {
        v.update(64);
        // The term moves by 0.015 per update call, whatever the distance to the target, so after
        // five batches it has come down by 0.075 to about 1.3392.
        EXPECT_NEAR(v.voice.fSmoothedQ, 1.4142136 - 0.015 * batch, 1e-5) << batch;
        EXPECT_FLOAT_EQ(v.voice.fResonantSteps[0].fResonance, v.voice.fSmoothedQ);
    }
    // Upwards too, and it stops at the target.
    v.in.fResonance = 0.0f;
    v.update(64);
    EXPECT_NEAR(v.voice.fSmoothedQ, 1.4142136 - 0.015 * 4, 1e-5);
    // Four of these ten batches cover the remaining 0.06. The other six show that the term neither
    // overshoots nor drifts once it has arrived.
    for (int batch = 0; batch < 10; ++batch)
        v.update(64);
    EXPECT_FLOAT_EQ(v.voice.fSmoothedQ, 1.4142136f);

    // Another tuned type takes its term at once.
    v.in.fType = 2.0f;
    // At 0.015 per batch the way from 1.4142 to 0.065 would take 90 batches, so reaching it in a
    // single update proves the jump.
    v.in.fResonance = 1.0f;
    v.update(64);
    EXPECT_FLOAT_EQ(v.voice.fSmoothedQ, 0.065f);
    EXPECT_EQ(v.voice.fSmoothedQType, 2);
}

TEST(AEVoiceFilterTest, EndDesignsAndTheirLimits)
{
    const float rate = 44100.0f;
    // Tuned: g from the previous damping (1.0 at construction), d below 2 - g.
    {
        FilterVoice v(0.0f, 0.0f); // defaults: note 72
        v.in.fResonance = 0.5f;
        v.update(64);
        const double f = noteToNormalised(72.0, rate);
        const double q = 1.3492136 * 0.5 + 0.065;
        const double s = std::sin(pi * f), cs = std::cos(pi * f);
        // The tuning depends on the damping in use before this batch, here the initial 1.0, and
        // not on the one being designed. For note 72 this gives g of about 0.0369 and then d of
        // about 0.733, well below the limit 2 - g.
        const double g = std::sqrt(2.0 * (1.0 - cs) * s / ((1.0 - cs) * 1.0 + s));
        const double d = std::min(q * g / s, 2.0 - g);
        const cAEResonantStep& step = v.voice.fResonantSteps[0];
        EXPECT_NEAR(step.fCutoff, f, 1e-7);
        EXPECT_NEAR(step.fFrequency, g, 2e-6);
        EXPECT_NEAR(step.fDamping, d, 2e-5);
        EXPECT_NEAR(step.fStability, 2.0 - g, 2e-6);
        // A new cutoff corrects with the damping just designed.
        const double designedDamping = step.fDamping;
        v.voice.fFilterEnv.fValue = 0.5f;
        v.update(64);
        // Envelope 0.5 at half depth adds 30 semitones to note 72.
        const double f2 = noteToNormalised(102.0, rate);
        const double s2 = std::sin(pi * f2), cs2 = std::cos(pi * f2);
        const double g2 = std::sqrt(2.0 * (1.0 - cs2) * s2 / ((1.0 - cs2) * designedDamping + s2));
        EXPECT_NEAR(v.voice.fResonantSteps[0].fFrequency, g2, 2e-6);
        // High cutoff and resonance: the damping is held at 2 - g.
        v.in.fResonance = 0.0f;
        v.voice.fFilterEnv.fValue = 1.0f;
        // Envelope 1 asks for note 132, 16744 Hz, which is 0.759 of this rate, so the cutoff has
        // to land on the cap of 0.4999.
        v.in.fSampleRate = 22050.0f;
        v.voice.fSmoothedQ = -1.0f;
        v.update(64);
        EXPECT_FLOAT_EQ(v.voice.fResonantSteps[0].fCutoff, 0.4999f);
        EXPECT_LE(v.voice.fResonantSteps[0].fDamping, 2.0f - v.voice.fResonantSteps[0].fFrequency);
    }
    // Plain: never above 0.45; g = 2 sin(pi f), d = 2 r^2.
    {
        // Type 22 with the envelope at 1 asks for note 132, far above what this rate allows, so
        // the plain design's own lower cap applies.
        FilterVoice v(22.0f, 1.0f);
        v.in.fSampleRate = 22050.0f;
        v.in.fResonance = 0.25f;
        v.update(64);
        const cAEResonantStep& step = v.voice.fResonantSteps[0];
        EXPECT_FLOAT_EQ(step.fCutoff, 0.45f);
        EXPECT_NEAR(step.fFrequency, 2.0 * std::sin(pi * 0.45), 1e-6);
        // At the cap g is about 1.975, which leaves only 0.025 for the damping although the
        // resonance asks for 2 x 0.75 x 0.75 = 1.125. The record's fResonance keeps the unlimited
        // 1.125.
        EXPECT_NEAR(step.fDamping, std::min(2.0 * 0.75 * 0.75, 2.0 - step.fFrequency), 1e-6);
        EXPECT_FLOAT_EQ(step.fResonance, 2.0f * 0.75f * 0.75f);
        v.voice.fFilterEnv.fValue = 0.0f;
        v.in.fSampleRate = rate;
        v.update(64);
        EXPECT_NEAR(v.voice.fResonantSteps[0].fFrequency, 2.0 * std::sin(pi * noteToNormalised(72.0, rate)), 1e-6);
        // Back at note 72, g is about 0.075 and the limit about 1.925, so the requested damping
        // passes unchanged.
        EXPECT_FLOAT_EQ(v.voice.fResonantSteps[0].fDamping, 1.125f);
    }
    // One-pole: e = exp(-2 pi f), never above 0.5 of the rate.
    {
        FilterVoice v(30.0f, 1.0f);
        v.in.fSampleRate = 22050.0f;
        v.update(64);
        const cAEOnePoleStep& step = v.voice.fOnePoleSteps[0];
        EXPECT_LE(step.fCutoff, 0.5f);
        // The expected pole is computed from the cutoff the record reports, so the checks below
        // tie the three coefficients to that cutoff and to each other.
        const double e = std::exp(-2.0 * pi * step.fCutoff);
        EXPECT_NEAR(step.fPole, e, 1e-6);
        // The input gain 1 - e gives the low-pass a gain of 1 at zero frequency, and (1 + e) / 2
        // gives the high-pass a gain of 1 at half the sample rate.
        EXPECT_NEAR(step.fInputGain, 1.0 - e, 1e-6);
        EXPECT_NEAR(step.fHighGain, (1.0 + e) / 2.0, 1e-6);
        v.voice.fFilterEnv.fValue = 0.0f;
        v.in.fSampleRate = rate;
        v.update(64);
        EXPECT_NEAR(v.voice.fOnePoleSteps[0].fPole, std::exp(-2.0 * pi * noteToNormalised(72.0, rate)), 1e-6);
    }
}

TEST(AEVoiceFilterTest, StepsRampLinearlyFromThePreviousBatch)
{
    for (int32_t interval : {2, 4, 8, 16, 32})
    {
        SCOPED_TRACE(interval);
        const int32_t n = 64 / interval;
        FilterVoice v(20.0f, 0.0f);
        // With the new-note flag cleared, no update derives a separate ramp start from the
        // envelope; each ramp begins at the coefficients the voice already holds.
        v.voice.fFilterFirstBatch = false;
        v.update(interval);
        // The last record of a batch holds the end design exactly, and that is where the next
        // batch's ramp starts.
        const float g0 = v.voice.fResonantSteps[n - 1].fFrequency;
        const float d0 = v.voice.fResonantSteps[n - 1].fDamping;
        v.voice.fFilterEnv.fValue = 0.5f;
        v.in.fResonance = 0.5f;
        v.update(interval);
        const float g1 = v.voice.fResonantSteps[n - 1].fFrequency;
        const float d1 = v.voice.fResonantSteps[n - 1].fDamping;
        EXPECT_NEAR(g1, 2.0 * std::sin(pi * noteToNormalised(102.0, 44100.0)), 1e-6);
        // Resonance 0.5 gives 2 x 0.5 x 0.5 = 0.5, which is below 2 - g at note 102, so the limit
        // does not interfere with the ramp.
        EXPECT_FLOAT_EQ(d1, 0.5f);
        for (int32_t k = 0; k < n - 1; ++k)
        {
            // Step k already stands k + 1 parts of the way along, so no step repeats the old
            // design. With interval 16 there are four steps, at 1/4, 1/2, 3/4 and the end.
            const double t = static_cast<double>(k + 1) / n;
            EXPECT_NEAR(v.voice.fResonantSteps[k].fFrequency, g0 + (g1 - g0) * t, 1e-6) << k;
            EXPECT_NEAR(v.voice.fResonantSteps[k].fDamping, d0 + (d1 - d0) * t, 1e-6) << k;
        }
        // Interval 2 uses all 32 records, so there is no record n to look at. For the others a
        // cutoff of -1 marks a record no update has written.
        if (n < 32)
        {
            EXPECT_EQ(v.voice.fResonantSteps[n].fCutoff, -1.0f) << "records past the last step stay untouched";
        }
    }
    // One step: the whole batch uses the end design, nothing else is written.
    FilterVoice v(31.0f, 0.5f);
    v.update(64);
    EXPECT_NE(v.voice.fOnePoleSteps[0].fCutoff, -1.0f);
    // Pole 0 and input gain 1 are the values a one-pole record has before any update writes it.
    EXPECT_EQ(v.voice.fOnePoleSteps[1].fPole, 0.0f);
    EXPECT_EQ(v.voice.fOnePoleSteps[1].fInputGain, 1.0f);
    // Intervals that are no power of two of 2..64 map down to one.
    EXPECT_EQ(filterStepShift(1), 1);
    EXPECT_EQ(filterStepShift(3), 1);
    EXPECT_EQ(filterStepShift(48), 5);
    EXPECT_EQ(filterStepShift(64), 6);
    EXPECT_EQ(filterStepShift(1000), 6);
}

// A new note must not glide in from the old note's cutoff. The previous note is parked at note 132
// so that a ramp starting from it would put the first step far from the expected value.
TEST(AEVoiceFilterTest, FirstBatchRampsFromTheNewNotesFirstEnvelopeValue)
{
    for (float type : {0.0f, 20.0f, 30.0f})
    {
        SCOPED_TRACE(type);
        FilterVoice v(type, 1.0f);
        v.update(16); // the previous note, at note 132
        // New note: the envelope rises from 0 to 1 over the batch's four steps (rate 0.25 per step).
        v.shape.fStageCount = 2;
        v.shape.fLevels[0] = 0.0f;
        v.shape.fLevels[1] = 1.0f;
        v.shape.fRates[0] = 0.0f;
        // The voice carries its own attack rate, which stands in for the shape's first rate. That
        // one is 0 here and would keep the envelope at its start.
        v.voice.fFilterAttackRate = 0.25f;
        v.voice.fFilterEnv.start(0.0f);
        v.voice.fFilterEnv.fLoop = false; // released: no hold at the loop
        // Raised by hand since no note-on code runs in this test; the update consumes it and
        // clears it again.
        v.voice.fFilterFirstBatch = true;
        v.update(16);
        EXPECT_FALSE(v.voice.fFilterFirstBatch);
        // The envelope's value after one step is 0.25, which at half depth adds 15 semitones: the
        // ramp starts from note 87 and ends at note 132.
        const double fFirst = noteToNormalised(72.0 + 60.0 * 0.25, 44100.0);
        if (type == 30.0f)
        {
            const double e0 = std::exp(-2.0 * pi * fFirst);
            const double e1 = v.voice.fOnePoleSteps[3].fPole;
            EXPECT_NEAR(e1, std::exp(-2.0 * pi * noteToNormalised(132.0, 44100.0)), 1e-6);
            // The ramp interpolates the pole itself, not the frequency. The first of four steps is
            // a quarter of the way from the start design to the end design.
            EXPECT_NEAR(v.voice.fOnePoleSteps[0].fPole, e0 + (e1 - e0) * 0.25, 2e-5);
        }
        else
        {
            // Plain types need nothing but the cutoff for the start value; the tuned type below
            // replaces it with one that also depends on the old damping.
            double g0 = 2.0 * std::sin(pi * fFirst);
            if (type == 0.0f)
            {
                const double s = std::sin(pi * fFirst), cs = std::cos(pi * fFirst);
                // The previous note's damping (before this batch's design) corrects the tuning.
                const double q = 1.4142136;
                const double dOld = v.voice.fResonantSteps[3].fDamping; // unchanged: end design equals old
                g0 = std::sqrt(2.0 * (1.0 - cs) * s / ((1.0 - cs) * dOld + s));
                (void)q;
            }
            const double g1 = v.voice.fResonantSteps[3].fFrequency;
            EXPECT_NEAR(v.voice.fResonantSteps[0].fFrequency, g0 + (g1 - g0) * 0.25, 2e-5);
        }
        // The shape's own rate is left as it was.
        EXPECT_EQ(v.shape.fRates[0], 0.0f);
    }
}

TEST(AEVoiceFilterTest, TheVoicesAttackRateDrivesTheEnvelope)
{
    FilterVoice v(20.0f);
    v.shape.fStageCount = 2;
    v.shape.fLevels[0] = 0.0f;
    v.shape.fLevels[1] = 1.0f;
    v.shape.fRates[0] = 0.0f; // would never move
    // A rate of 100 passes the top level of 1 within the first step, so the envelope must stop at
    // that level. Had the shape's rate of 0 been used, the cutoff would have stayed at note 72.
    v.voice.fFilterAttackRate = 100.0f;
    v.voice.fFilterEnv.start(0.0f);
        v.voice.fFilterEnv.fLoop = false; // released: no hold at the loop
    v.update(64);
    EXPECT_NEAR(v.voice.fResonantSteps[0].fCutoff, noteToNormalised(132.0, 44100.0), 1e-6) << "the envelope at 1";
    EXPECT_EQ(v.shape.fRates[0], 0.0f);
}

TEST(AEVoiceFilterTest, UnknownTypesPassTheSignal)
{
    // The values lie below, between and above the known groups of types. NaN is among them because
    // converting it straight to an integer has no defined result in C++.
    for (float type : {-1.0f, 5.0f, 19.0f, 26.0f, 29.0f, 32.0f, 1e9f, NAN})
    {
        FilterVoice v(type, 0.0f);
        v.update(2);
        // An interval of 2 would fill all 32 records of either array, so an untouched last record
        // shows that no steps were designed.
        EXPECT_EQ(v.voice.fResonantSteps[31].fCutoff, -1.0f);
        EXPECT_EQ(v.voice.fOnePoleSteps[31].fCutoff, -1.0f);
        float signal[64];
        for (int i = 0; i < 64; ++i)
            signal[i] = std::sin(0.3f * i);
        cAEFilterState state;
        // Flushing is on, yet the samples must come back bit for bit, which the exact comparison
        // below checks.
        runVoiceFilter(filterTypeOf(type), v.voice, 1, signal, state, true);
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(signal[i], std::sin(0.3f * i));
    }
    // The fraction is dropped towards zero, so -0.5 selects type 0, while -1 above counts as
    // unknown.
    EXPECT_EQ(filterTypeOf(20.9f), 20);
    EXPECT_EQ(filterTypeOf(-0.5f), 0);
}

namespace
{

using cplx = std::complex<double>;

/**
 * The steady-state response at angular frequency w of the state-variable section, from its difference
 * equations: per pass, with state s = (low, band),
 *   low' = low + g band, high = x - d band - low', band' = band + g high,
 * i.e. s' = A s + B x. With P passes the state advances by M = A^P, N = (A^(P-1) + ... + I) B per sample, and
 * the outputs are those of the last pass.
 */
cplx svfResponse(int kind, double g, double d, int passes, double w)
{
    // The second row comes from putting low' and high into band': band + g (x - d band - low - g
    // band) = -g low + (1 - g (d + g)) band + g x.
    const double A[2][2] = {{1.0, g}, {-g, 1.0 - g * (d + g)}};
    const double B[2] = {0.0, g};
    // Output rows over the state before the last pass, and the direct term.
    double C[2], D;
    switch (kind)
    {
    case 0: C[0] = 1.0, C[1] = g, D = 0.0; break;                  // low' = low + g band
    case 2: C[0] = -1.0, C[1] = -(d + g), D = 1.0; break;          // high
    case 3: C[0] = -g, C[1] = 1.0 - g * (d + g), D = g; break;     // band'
    // In high + low' the low' cancels, leaving x - d band, so the notch does not read the low
    // state at all.
    default: C[0] = 0.0, C[1] = -d, D = 1.0; break;                // notch = high + low'
    }
    double M[2][2] = {{A[0][0], A[0][1]}, {A[1][0], A[1][1]}};
    double N[2] = {B[0], B[1]};
    double Cl[2] = {C[0], C[1]}, Dl = D;
    // With two passes the same input sample is fed to both, which is why N gathers B twice, once
    // carried through A. The output row is moved back by one pass in the same way, so that it
    // reads the state from before the sample.
    if (passes == 2)
    {
        // M = A^2, N = A B + B; last pass from s1 = A s + B x: y = C A s + (C B + D) x.
        M[0][0] = A[0][0] * A[0][0] + A[0][1] * A[1][0];
        M[0][1] = A[0][0] * A[0][1] + A[0][1] * A[1][1];
        M[1][0] = A[1][0] * A[0][0] + A[1][1] * A[1][0];
        M[1][1] = A[1][0] * A[0][1] + A[1][1] * A[1][1];
        N[0] = A[0][0] * B[0] + A[0][1] * B[1] + B[0];
        N[1] = A[1][0] * B[0] + A[1][1] * B[1] + B[1];
        Cl[0] = C[0] * A[0][0] + C[1] * A[1][0];
        Cl[1] = C[0] * A[0][1] + C[1] * A[1][1];
        Dl = C[0] * B[0] + C[1] * B[1] + D;
    }
    const cplx z = std::polar(1.0, w);
    // s = (zI - M)^-1 N.
    const cplx a = z - M[0][0], b = -M[0][1], c = -M[1][0], e = z - M[1][1];
    const cplx det = a * e - b * c;
    const cplx s0 = (e * N[0] - b * N[1]) / det;
    const cplx s1 = (-c * N[0] + a * N[1]) / det;
    return Cl[0] * s0 + Cl[1] * s1 + Dl;
}

/** Runs a unit sine at w through the filter for long enough and measures its gain over whole cycles. */
double measuredGain(int32_t type, const cAEVoice& voice, int32_t shift, bool flush, double w)
{
    cAEFilterState state;
    // The first 400 batches, 25600 samples, let the start-up transient die away before the 6400
    // measured samples begin.
    const int settleBatches = 400;
    const int measureBatches = 100;
    double sumSin = 0.0, sumCos = 0.0;
    int n = 0;
    float buffer[64];
    for (int batch = 0; batch < settleBatches + measureBatches; ++batch)
    {
        for (int i = 0; i < 64; ++i)
            buffer[i] = static_cast<float>(std::sin(w * (n + i)));
        runVoiceFilter(type, voice, shift, buffer, state, flush);
        if (batch >= settleBatches)
            for (int i = 0; i < 64; ++i)
            {
                // Correlating with both sine and cosine catches the output whatever its phase
                // shift. This separates cleanly when w makes a whole number of cycles in the
                // measured span, so callers must choose w accordingly.
                sumSin += buffer[i] * std::sin(w * (n + i));
                sumCos += buffer[i] * std::cos(w * (n + i));
            }
        // The sample count runs on across batches, keeping the sine's phase continuous at the
        // buffer edges.
        n += 64;
    }
    const double count = 64.0 * measureBatches;
    // A sine of amplitude a correlated with itself sums to a x count / 2, hence the factor 2 /
    // count.
    return 2.0 * std::hypot(sumSin, sumCos) / count;
}

} // namespace

TEST(AEVoiceFilterTest, MeasuredResponsesMatchTheTransferFunctions)
{
    // Frequencies with a whole number of cycles in the measured 6400 samples.
    const double ws[] = {2.0 * pi * 64 / 6400.0, 2.0 * pi * 320 / 6400.0, 2.0 * pi * 1000 / 6400.0,
                         2.0 * pi * 2500 / 6400.0};
    const double tolerance = 2e-3; // absolute, on gains of order 1
    for (int32_t type : {0, 2, 3, 4, 20, 22, 23, 24})
    {
        FilterVoice v(static_cast<float>(type), 0.3f); // note 90, about 1.5 kHz
        v.in.fResonance = 0.4f;
        v.update(64);
        const float g = v.voice.fResonantSteps[0].fFrequency;
        const float d = v.voice.fResonantSteps[0].fDamping;
        // The update with interval 64 wrote record 0 alone, while the measurement runs with shift
        // 2, that is 16 steps of 4 samples. Copying the record gives every step the same
        // coefficients.
        for (int k = 1; k < 32; ++k)
            v.voice.fResonantSteps[k] = v.voice.fResonantSteps[0];
        for (double w : ws)
        {
            // The remainder by 20 maps tuned and plain types onto the same output kind, 22 onto 2
            // for example. Types below 20 run the section twice per sample.
            const double expected = std::abs(svfResponse(type % 20, g, d, type < 20 ? 2 : 1, w));
            // Both settings must give the same gain, since flushing concerns tiny states and not a
            // signal of this level.
            for (bool flush : {false, true})
                EXPECT_NEAR(measuredGain(type, v.voice, 2, flush, w), expected, tolerance)
                    << "type " << type << " w " << w << " flush " << flush;
        }
    }
    // The tuned low-pass is tuned: at its cutoff the gain is about 1 / q (the design's purpose).
    {
        FilterVoice v(0.0f, 0.3f);
        v.in.fResonance = 0.4f;
        v.update(64);
        const double f = v.voice.fResonantSteps[0].fCutoff;
        // Resonance 0.4 gives q = 1.3492136 x 0.6 + 0.065 = 0.8745, so the gain expected at the
        // cutoff is about 1.14, within five percent.
        const double q = filterTunedResonance(0, 0.4f);
        EXPECT_NEAR(std::abs(svfResponse(0, v.voice.fResonantSteps[0].fFrequency,
                                         v.voice.fResonantSteps[0].fDamping, 2, 2.0 * pi * f)),
                    1.0 / q, 0.05 / q);
    }
    // One-pole: (1 - e) / (1 - e z^-1) and (1 + e) / 2 (1 - z^-1) / (1 - e z^-1).
    for (int32_t type : {30, 31})
    {
        FilterVoice v(static_cast<float>(type), 0.3f);
        v.update(64);
        const double e = v.voice.fOnePoleSteps[0].fPole;
        for (int k = 1; k < 32; ++k)
            v.voice.fOnePoleSteps[k] = v.voice.fOnePoleSteps[0];
        for (double w : ws)
        {
            // This is z to the power -1, the one-sample delay, hence the negative angle.
            const cplx zi = std::polar(1.0, -w);
            const cplx h = type == 30 ? (1.0 - e) / (1.0 - e * zi) : (1.0 + e) / 2.0 * (1.0 - zi) / (1.0 - e * zi);
            EXPECT_NEAR(measuredGain(type, v.voice, 3, true, w), std::abs(h), tolerance) << type << " " << w;
        }
    }
}

TEST(AEVoiceFilterTest, CascadedTypesRunTwoSections)
{
    // Types 1, 21 and 25: the first section's low (high for 25) feeds an identical second section.
    for (int32_t type : {1, 21, 25})
    {
        FilterVoice v(static_cast<float>(type), 0.3f);
        v.in.fResonance = 0.2f;
        v.update(64);
        for (int k = 1; k < 32; ++k)
            v.voice.fResonantSteps[k] = v.voice.fResonantSteps[0];
        const float g = v.voice.fResonantSteps[0].fFrequency;
        const float d = v.voice.fResonantSteps[0].fDamping;
        const int kind = type == 25 ? 2 : 0;
        const int passes = type == 1 ? 2 : 1;
        for (double w : {2.0 * pi * 64 / 6400.0, 2.0 * pi * 640 / 6400.0})
        {
            // Two identical sections in series multiply their responses, so the gain of the pair
            // is the square of one section's gain.
            const double single = std::abs(svfResponse(kind, g, d, passes, w));
            EXPECT_NEAR(measuredGain(type, v.voice, 6, false, w), single * single, 2e-3) << type << " " << w;
        }
    }
}

TEST(AEVoiceFilterTest, MonoFlushSendsTinyStatesToZero)
{
    for (int32_t type : {20, 30})
    {
        FilterVoice v(static_cast<float>(type), 0.3f);
        v.update(64);
        cAEFilterState flushed, plain;
        // The value is tiny but still an ordinary float, so it does not vanish by itself in one
        // batch of silence. For type 30 the pole is about 0.81, and 64 samples bring 1e-20 down to
        // roughly 1e-26, which is still not zero.
        flushed.fBand1 = plain.fBand1 = 1e-20f;
        flushed.fLow1 = plain.fLow1 = 1e-20f;
        flushed.fPrevOut = plain.fPrevOut = 1e-20f;
        float a[64] = {}, b[64] = {};
        runVoiceFilter(type, v.voice, 6, a, flushed, true);
        runVoiceFilter(type, v.voice, 6, b, plain, false);
        if (type == 20)
        {
            EXPECT_EQ(flushed.fBand1, 0.0f);
            EXPECT_EQ(flushed.fLow1, 0.0f);
        }
        else
        {
            EXPECT_EQ(flushed.fPrevOut, 0.0f);
        }
        if (type == 20)
            EXPECT_NE(plain.fLow1, 0.0f);
        else
            EXPECT_NE(plain.fPrevOut, 0.0f);
    }
}

TEST(AEVoiceFilterTest, FourSignalsAtOnceEqualOneByOne)
{
    for (int32_t type : {0, 1, 2, 3, 4, 20, 21, 22, 23, 24, 25, 30, 31})
    {
        FilterVoice v(static_cast<float>(type), 0.0f);
        v.in.fResonance = 0.6f;
        v.update(8);
        // The second update ramps from note 72 to note 114, so the four-signal run must also
        // switch coefficients at the same samples as the single one.
        v.voice.fFilterEnv.fValue = 0.7f;
        v.update(8); // a ramp across the steps
        float four[4][64], one[4][64];
        for (int s = 0; s < 4; ++s)
            for (int n = 0; n < 64; ++n)
                four[s][n] = one[s][n] = std::sin(0.05f * (s + 1) * n) * (s + 1) * 0.3f;
        cAEFilterState fourStates[4], oneStates[4];
        float* const signals[4] = {four[0], four[1], four[2], four[3]};
        // The buffers are filtered in place and each batch takes the previous output as its input.
        // Several batches show that the states carry over equally.
        for (int batch = 0; batch < 3; ++batch)
        {
            runVoiceFilter4(type, v.voice, 3, signals, fourStates);
            // The single runs leave flushing off, because the comparison is exact and the
            // four-signal call has no flush argument.
            for (int s = 0; s < 4; ++s)
                runVoiceFilter(type, v.voice, 3, one[s], oneStates[s], false);
            for (int s = 0; s < 4; ++s)
                for (int n = 0; n < 64; ++n)
                    ASSERT_EQ(four[s][n], one[s][n]) << type << " " << s << " " << n;
        }
    }
}

// The filter reads the slot's own fields: each key reaches its input.
namespace
{
class AEVoiceFilterSlotTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        // The factory has to be in place before the sample sets are scanned further down.
        setSampleSetScannerFactory(factory);
        store = Model::createStore(8192);
        // 48000 differs from the 44100 the inputs start with, so finding it later proves that the
        // rate was read from the store.
        store->setFloat(store->create("SampleRate", Model::kTypeFloat), 48000.0f);
        slot.fName = "Kick";
        slot.fStrokeTypeIds = {127};
        slot.fNumStrokeTypes = 1;
        for (int32_t i = 0; i < Block::kKPSlotChannels; ++i)
            slot.fChannelMap[i] = 40 + i;
        services = getTamberGlobals();
        services->scanSampleSets({"app"});
        owner = std::make_unique<KPSlotTest::cSlotOwner>(store, "DS_", services);
    }
    void TearDown() override
    {
        // The slot parameters were built with a raw pointer to the owner, so they are released
        // before it.
        params.reset();
        owner.reset();
        setSampleSetScannerFactory(nullptr);
        TamberGlobalsFixture::TearDown();
    }
    // Writes a key of the slot "Kick", creating it on first use. Later calls find the same id
    // again, so parameters already observing the key can be told of the change.
    void set(const std::string& name, float value)
    {
        const std::string full = "DS_Kick_" + name;
        int32_t id = store->find(full.c_str());
        if (id < 0)
            id = store->create(full.c_str(), Model::kTypeFloat);
        store->setFloat(id, value);
    }

    std::shared_ptr<KPSlotTest::cGivenStacksFactory> factory = std::make_shared<KPSlotTest::cGivenStacksFactory>();
    pTamberGlobals services;
    Model::pStore store;
    Block::cAEKPSlot slot;
    std::unique_ptr<KPSlotTest::cSlotOwner> owner;
    // SetUp leaves this empty; the test builds it after storing its keys, so that the starting
    // values are already there to be read.
    std::shared_ptr<Block::cAEKPSlotParams> params;
};
} // namespace

TEST_F(AEVoiceFilterSlotTest, InputsComeFromTheirKeys)
{
    set("Filter_Type", 23.0f);
    set("Filter_Cutoff", 0.11f);
    set("Filter_XMod2Cutoff", 0.22f);
    set("Filter_Key2Cutoff", 0.33f);
    set("Filter_Vel2Cutoff", 0.44f);
    set("Filter_Resonance", 0.55f);
    set("FilterEnv_Amount", 0.66f);
    const auto handle = store->createObserverHandle(nullptr, true, -1);
    const Block::cCreateArguments args{.fStore = store,
                                       .fObserverHandle = handle,
                                       .fPrefix = "DS_",
                                       .fGlobals = services};
    // No queued changes are delivered before the inputs are checked, so the values must be picked
    // up during construction. Every key holds a different number, which would expose two swapped
    // inputs.
    params = std::make_shared<Block::cAEKPSlotParams>(slot, args, owner.get(), std::vector<std::string>{"Close"});
    const cAEFilterInputs in = filterInputsOf(*params);
    EXPECT_EQ(in.fType, 23.0f);
    EXPECT_FLOAT_EQ(in.fCutoff, 0.11f);
    EXPECT_FLOAT_EQ(in.fXModToCutoff, 0.22f);
    EXPECT_FLOAT_EQ(in.fKeyToCutoff, 0.33f);
    EXPECT_FLOAT_EQ(in.fVelToCutoff, 0.44f);
    EXPECT_FLOAT_EQ(in.fResonance, 0.55f);
    EXPECT_FLOAT_EQ(in.fEnvDepth, 0.66f);
    EXPECT_EQ(in.fSampleRate, 48000.0f);
    // The inputs refer to the slot's own envelope shape and hold no copy, so the slot parameters
    // must outlive them.
    EXPECT_EQ(in.fEnvShape, &params->fFilterEnvShape);

    // The voice-level update does nothing while the slot's filter is off, and designs once it is on.
    cAEVoice voice(nullptr);
    // This overload finds its inputs through the voice's slot parameters, so the pointer must be
    // set before the call.
    voice.fSlotParams = params.get();
    updateFilterSteps(voice, 0.0f, 64);
    EXPECT_EQ(voice.fResonantSteps[0].fCutoff, -1.0f);
    // The flag has to survive while the filter is off; otherwise the first batch after switching
    // on would not be treated as the start of a note.
    EXPECT_TRUE(voice.fFilterFirstBatch);
    set("Filter_Enable", 1.0f);
    // Key changes reach the slot through the store's queued observers.
    store->deliverQueued(handle);
    ASSERT_TRUE(params->fFilterEnable);
    updateFilterSteps(voice, 0.0f, 64);
    EXPECT_NE(voice.fResonantSteps[0].fCutoff, -1.0f);
}
