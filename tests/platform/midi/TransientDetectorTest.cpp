// The transient trigger's detection on its own: threshold, hold and note
// length, retrigger decay, floor, rising edges, velocity, sample offset,
// high-pass, both envelope algorithms against reference followers
// written out here, and a prepare starting the detection from rest.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "platform/midi/TransientDetector.h"

namespace
{

constexpr int kBatch = 64;

/** A sharp broadband hit: decaying noise from sample start on, silence before. */
std::vector<float> burst(size_t length, size_t start, float level, uint32_t seed = 7, float decay = 800.0f)
{
    std::vector<float> samples(length, 0.0f);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (size_t n = start; n < length; ++n)
        samples[n] = level * std::exp(-static_cast<float>(n - start) / decay) * noise(random);
    return samples;
}

/** Runs the detector over mono samples (both channels equal when stereo) and keeps each batch's candidate. */
std::vector<cTransientCandidate> detect(cTransientDetector& detector, const cTransientDetectorSettings& settings,
                                        const std::vector<float>& samples, int32_t channels = 2)
{
    std::vector<cTransientCandidate> out;
    std::vector<float> left(kBatch), right(kBatch);
    for (size_t start = 0; start + kBatch <= samples.size(); start += kBatch)
    {
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), kBatch, left.begin());
        right = left;
        float* pointers[] = {left.data(), right.data()};
        out.push_back(detector.process(settings, pointers, channels));
    }
    return out;
}

std::vector<size_t> hitBatches(const std::vector<cTransientCandidate>& candidates)
{
    std::vector<size_t> hits;
    for (size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i].hit)
            hits.push_back(i);
    return hits;
}

/** Settings without the high-pass and gain, so the detector signal is |x|. */
cTransientDetectorSettings plain()
{
    cTransientDetectorSettings settings;
    settings.highPass = false;
    return settings;
}

/** Reference first-algorithm curve peaks per batch of |x| (no high-pass, gain 1). */
std::vector<double> referenceFirstCurvePeaks(const std::vector<float>& samples, double rate)
{
    const double a = std::exp(-1250.0 / rate);
    const double b = std::exp(-30.0 / rate);
    double fast = 0.0, slow = 0.0;
    std::vector<double> peaks;
    for (size_t start = 0; start + kBatch <= samples.size(); start += kBatch)
    {
        double peak = 0.0;
        for (int i = 0; i < kBatch; ++i)
        {
            const double x = std::fabs(samples[start + i]) + 1e-5;
            fast = a * fast + (1.0 - a) * x;
            slow = b * slow + (1.0 - b) * x;
            const double c = std::sqrt(fast / slow) - 1.0;
            if (i == 0 || std::fabs(c) > std::fabs(peak))
                peak = c;
        }
        peaks.push_back(peak);
    }
    return peaks;
}

/** Reference second-algorithm curve peaks: attack/release followers with peak holds. */
std::vector<double> referenceSecondCurvePeaks(const std::vector<float>& samples, double rate)
{
    const double twoPi = 2.0 * M_PI;
    const double slowUp = 1.0 - std::exp(-twoPi * 8.712 / rate);
    const double fastUp = 1.0 - std::exp(-twoPi * 348.48 / rate);
    const double down = 1.0 - std::exp(-twoPi * 2.6136 / rate);
    double slow = 1e-5, fast = 1e-5, slowHeld = 1e-5, fastHeld = 1e-5;
    std::vector<double> peaks;
    for (size_t start = 0; start + kBatch <= samples.size(); start += kBatch)
    {
        double peak = 0.0;
        for (int i = 0; i < kBatch; ++i)
        {
            const double x = std::fabs(samples[start + i]) + 1e-5;
            slow += (x > slow ? slowUp : down) * (x - slow);
            fast += (x > fast ? fastUp : down) * (x - fast);
            slowHeld = slow > slowHeld ? slow : slowHeld + down * (slow - slowHeld);
            fastHeld = fast > fastHeld ? fast : fastHeld + down * (fast - fastHeld);
            const double c = std::sqrt(fastHeld / slowHeld) - 1.0;
            if (i == 0 || std::fabs(c) > std::fabs(peak))
                peak = c;
        }
        peaks.push_back(peak);
    }
    return peaks;
}

/** A drum-like pattern: kicks and noise hits of several levels, with gaps of silence. */
std::vector<float> pattern(float rate, double seconds)
{
    const auto length = static_cast<size_t>(rate * seconds);
    std::vector<float> samples(length, 0.0f);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const auto step = static_cast<size_t>(rate * 0.21);
    for (size_t n = 0; n < length; ++n)
    {
        const size_t hit = n / step;
        const double t = static_cast<double>(n % step) / rate;
        const double level = 0.2 + 0.15 * static_cast<double>(hit % 4);
        const double kick = level * std::exp(-t * 18.0) * std::sin(2.0 * M_PI * 55.0 * t);
        const double snare = hit % 2 == 1 ? level * std::exp(-t * 40.0) * noise(random) : 0.0;
        samples[n] = t < 0.15 ? static_cast<float>(kick + snare) : 0.0f;
    }
    return samples;
}

TEST(TransientDetectorTest, ThresholdFollowsSense)
{
    EXPECT_FLOAT_EQ(cTransientDetector::threshold(0.5f), 0.8f);
    EXPECT_FLOAT_EQ(cTransientDetector::threshold(0.0f), 4.0f);
    EXPECT_NEAR(cTransientDetector::threshold(1.0f), 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(cTransientDetector::threshold(0.25f), 2.4f);  // (1 - 0.4) * 4
    EXPECT_FLOAT_EQ(cTransientDetector::threshold(0.75f), 0.4f);  // (1 - (0.1 + 0.8)) * 4
}

TEST(TransientDetectorTest, HoldNoteLengthAndRetriggerDecayAtAHit)
{
    const struct
    {
        bool collapse;
        float decayTime;
        int32_t hold;
        int32_t noteLength;
        double decay; // 2^(-1 / (172 t))
    } cases[] = {
        {false, 0.03f, 21, 20, std::pow(2.0, -1.0 / 5.16)},
        {true, 0.03f, 7, 6, std::pow(2.0, -1.0 / 5.16)},
        {false, 0.5f, 21, 20, std::pow(2.0, -1.0 / 17.2)},  // limited to 0.1 s
        {false, 0.0f, 21, 20, std::pow(2.0, -1.0 / 1.72)},  // raised to 0.01 s
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "collapse " << c.collapse << " decay time " << c.decayTime);
        cTransientDetector detector;
        detector.prepare(44100.0f, 0.11111111f);
        EXPECT_EQ(detector.getNoteLength(), 11); // (int)(689.0625 * 0.016) before any hit
        cTransientDetectorSettings settings;
        settings.collapse = c.collapse;
        settings.retrigDecayTime = c.decayTime;
        EXPECT_EQ(detector.holdBatches(settings), c.hold);
        const auto candidates = detect(detector, settings, burst(kBatch * 4, kBatch * 2, 0.8f));
        ASSERT_EQ(hitBatches(candidates), std::vector<size_t>{2});
        EXPECT_EQ(detector.getNoteLength(), c.noteLength);
        EXPECT_EQ(detector.getHoldCounter(), c.hold - 1); // one batch of the hold has passed
        EXPECT_NEAR(detector.getRetrigDecay(), c.decay, 1e-5);
    }
    EXPECT_NEAR(std::pow(2.0, -1.0 / 5.16), 0.874, 5e-4);
}

TEST(TransientDetectorTest, HoldBlocksNewHitsUntilItRunsOut)
{
    // Two hits 10 batches apart: inside the 21-batch hold the second is not taken, with the
    // shortest hold (7 batches) it is.
    std::vector<float> samples = burst(kBatch * 40, kBatch * 2, 0.8f, 1);
    std::fill(samples.begin() + kBatch * 4, samples.end(), 0.0f);
    const std::vector<float> second = burst(kBatch * 40, kBatch * 12, 0.8f, 2);
    for (size_t n = kBatch * 12; n < samples.size(); ++n)
        samples[n] = second[n];
    for (const bool collapse : {false, true})
    {
        cTransientDetector detector;
        detector.prepare(44100.0f, 0.11111111f);
        cTransientDetectorSettings settings;
        settings.collapse = collapse;
        const auto hits = hitBatches(detect(detector, settings, samples));
        EXPECT_EQ(hits, collapse ? (std::vector<size_t>{2, 12}) : (std::vector<size_t>{2})) << collapse;
    }
}

TEST(TransientDetectorTest, FloorBlocksHitsAndClearsTheTriggerState)
{
    EXPECT_NEAR(cTransientDetector::floorLevel(0.6f, -50.0f), 0.1, 1e-6); // 0.6f is not exactly 0.6
    EXPECT_NEAR(cTransientDetector::floorLevel(1.0f, -50.0f), 1.0, 1e-12);

    // A step out of silence makes a steep curve; at 0.1 it sits on the floor, just above it it hits.
    for (const float level : {0.0999f, 0.1001f})
    {
        cTransientDetector detector;
        detector.prepare(44100.0f, 0.11111111f);
        std::vector<float> samples(kBatch * 4, 0.0f);
        std::fill(samples.begin() + kBatch * 2, samples.end(), level);
        const auto candidates = detect(detector, plain(), samples);
        EXPECT_GT(candidates[2].curvePeak, 0.8f);
        EXPECT_EQ(candidates[2].hit, level > 0.1f) << level;
    }

    // A hit sets the trigger state; the next batch at the floor clears it (without the hold in the way).
    cTransientDetector detector;
    detector.prepare(3200.0f, 0.11111111f); // H = 1: no hold at this rate
    cTransientDetectorSettings settings = plain();
    settings.collapse = true;
    std::vector<float> samples(kBatch * 2, 0.0f);
    std::fill(samples.begin() + 10, samples.begin() + kBatch, 0.9f);
    std::fill(samples.begin() + kBatch, samples.end(), 0.0999f);
    const auto candidates = detect(detector, settings, std::vector<float>(samples.begin(), samples.begin() + kBatch));
    ASSERT_TRUE(candidates[0].hit);
    EXPECT_TRUE(detector.getTriggerState());
    detect(detector, settings, std::vector<float>(samples.begin() + kBatch, samples.end()));
    EXPECT_FALSE(detector.getTriggerState());
}

TEST(TransientDetectorTest, HitsComeOnRisingEdgesOfTheCurveOverTheThreshold)
{
    // At 3200 Hz the shortest hold is one batch, so it never blocks: every hit must be a batch whose
    // reference curve peak is above the threshold while the previous one was not (floor off).
    const float rate = 3200.0f;
    const std::vector<float> samples = pattern(rate, 4.0);
    const std::vector<double> reference = referenceFirstCurvePeaks(samples, rate);
    for (const float sense : {0.5f, 0.9f})
    {
        SCOPED_TRACE(sense);
        cTransientDetector detector;
        detector.prepare(rate, 0.11111111f);
        cTransientDetectorSettings settings = plain();
        settings.collapse = true;
        settings.floor = 0.0f;
        settings.sense = sense;
        const auto candidates = detect(detector, settings, samples);
        const double threshold = cTransientDetector::threshold(sense);
        std::vector<size_t> expected;
        int longestRun = 0;
        int run = 0;
        for (size_t i = 0; i < reference.size(); ++i)
        {
            const bool above = reference[i] > threshold;
            const bool before = i > 0 && reference[i - 1] > threshold;
            if (above && !before)
                expected.push_back(i);
            run = above ? run + 1 : 0;
            longestRun = std::max(longestRun, run);
        }
        EXPECT_GE(longestRun, 2); // the curve stays above for several batches and still gives one hit
        EXPECT_GT(expected.size(), 8u);
        EXPECT_EQ(hitBatches(candidates), expected);
    }
}

TEST(TransientDetectorTest, BothAlgorithmsFollowTheirReferenceEnvelopes)
{
    const float rate = 44100.0f;
    const std::vector<float> samples = pattern(rate, 1.0);
    const std::vector<double> first = referenceFirstCurvePeaks(samples, rate);
    const std::vector<double> second = referenceSecondCurvePeaks(samples, rate);
    for (const bool useSecond : {false, true})
    {
        cTransientDetector detector;
        detector.prepare(rate, 0.11111111f);
        cTransientDetectorSettings settings = plain();
        settings.secondAlgorithm = useSecond;
        const auto candidates = detect(detector, settings, samples);
        const std::vector<double>& reference = useSecond ? second : first;
        for (size_t i = 0; i < candidates.size(); ++i)
            ASSERT_NEAR(candidates[i].curvePeak, reference[i], 2e-3 * (1.0 + std::fabs(reference[i])))
                << (useSecond ? "second" : "first") << " batch " << i;
    }
}

TEST(TransientDetectorTest, BothAlgorithmsFindASharpHitAfterSilence)
{
    for (const float rate : {44100.0f, 96000.0f})
        for (const bool useSecond : {false, true})
        {
            cTransientDetector detector;
            detector.prepare(rate, 0.11111111f);
            cTransientDetectorSettings settings;
            settings.secondAlgorithm = useSecond;
            const auto candidates = detect(detector, settings, burst(kBatch * 60, kBatch * 20 + 5, 0.7f, 7, 300.0f));
            EXPECT_EQ(hitBatches(candidates), std::vector<size_t>{20}) << rate << " " << useSecond;
            EXPECT_EQ(candidates[20].event.fStatus, 0x90);
            EXPECT_EQ(candidates[20].hitPeak, candidates[20].rawPeak);
            EXPECT_EQ(candidates[21].hitPeak, 0.0f);
        }
}

TEST(TransientDetectorTest, VelocityCurve)
{
    const struct
    {
        bool db;
        float response;
        float peak;
        int32_t velocity;
    } cases[] = {
        {true, 0.23f, 0.1f, 39},   // -20 dB: u = 0.6, 127 * 0.138 / 0.446
        {true, 0.5f, 0.1f, 76},    // linear in u: (int)(127 * 0.6)
        {true, 0.5f, 1.0f, 127},   // 0 dB
        {true, 0.5f, 2.0f, 127},   // above 0 dB limited
        {true, 0.23f, 0.0f, 1},    // silence: log of 0 gives the noise floor, at least 1
        {false, 0.5f, 0.5f, 63},   // u is the peak itself
        {false, 0.23f, 0.5f, 29},  // 127 * 0.115 / 0.5
        {false, 0.5f, 3.0f, 127},
    };
    for (const auto& c : cases)
    {
        cTransientDetectorSettings settings;
        settings.dbVelocity = c.db;
        settings.curveResponse = c.response;
        EXPECT_EQ(cTransientDetector::velocity(settings, c.peak), c.velocity) << c.db << " " << c.response << " "
                                                                             << c.peak;
    }
    // A noise floor of 0 divides by zero: still a velocity in range.
    cTransientDetectorSettings settings;
    settings.noiseFloor = 0.0f;
    const int32_t v = cTransientDetector::velocity(settings, 0.3f);
    EXPECT_GE(v, 1);
    EXPECT_LE(v, 127);
}

TEST(TransientDetectorTest, SampleOffsetFollowsTheCrossing)
{
    // An impulse at sample 10 of batch 2 crosses -45 dB there.
    std::vector<float> samples(kBatch * 40, 0.0f);
    std::fill(samples.begin() + kBatch * 2 + 10, samples.begin() + kBatch * 2 + 14, 0.9f);
    const struct
    {
        const char* name;
        float offsetMs;
        bool noCorrection;
        size_t batch;
        int32_t offset;
    } cases[] = {
        {"at the hit", 0.0f, false, 2, 10},
        {"three batches later", 0.0f, false, 5, 10 - 192},
        {"1 ms earlier", 1.0f, false, 2, 10 - 44},
        {"older than 40 ms: curve maximum", 0.0f, false, 2 + 28, -1},
        {"correction off: curve maximum", 0.0f, true, 2, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        cTransientDetector detector;
        detector.prepare(44100.0f, 0.11111111f);
        cTransientDetectorSettings settings;
        settings.sampleOffsetMs = c.offsetMs;
        settings.noOffsetCorrection = c.noCorrection;
        const auto candidates = detect(detector, settings, samples);
        ASSERT_TRUE(candidates[2].hit);
        const cTransientCandidate& candidate = candidates[c.batch];
        if (c.offset >= 0 || c.batch == 5 || c.offsetMs != 0.0f)
            EXPECT_EQ(candidate.event.fSampleOffset, c.offset);
        else
        {
            // The offset is the index of the curve's largest magnitude in that batch.
            EXPECT_GE(candidate.event.fSampleOffset, 0);
            EXPECT_LT(candidate.event.fSampleOffset, kBatch);
        }
    }
    // -1764 samples (0.04 s) still count, the next batch's -1782 no longer does.
    cTransientDetector detector;
    detector.prepare(44100.0f, 0.11111111f);
    const auto candidates = detect(detector, cTransientDetectorSettings{}, samples);
    EXPECT_EQ(candidates[2 + 27].event.fSampleOffset, 10 - 27 * 64);
    EXPECT_GE(candidates[2 + 28].event.fSampleOffset, 0);
}

TEST(TransientDetectorTest, CandidateCarriesNoteAndVelocityEveryBatch)
{
    cTransientDetector detector;
    detector.prepare(44100.0f, 0.11111111f);
    cTransientDetectorSettings settings;
    settings.note = 42.7f;
    const auto candidates = detect(detector, settings, burst(kBatch * 6, kBatch * 2, 0.5f));
    for (const cTransientCandidate& c : candidates)
    {
        EXPECT_EQ(c.event.fData1, 42);
        EXPECT_GE(c.event.fData2, 1);
        EXPECT_EQ(c.event.fReserved, 0);
        EXPECT_EQ(c.event.fStatus, c.hit ? 0x90 : 0);
    }
}

TEST(TransientDetectorTest, HighPassCoefficientsAndResponse)
{
    cTransientDetector detector;
    detector.prepare(44100.0f, 0.11111111f);
    const double f = (100.0 + 900.0 * 0.11111111) / 44100.0;
    EXPECT_NEAR(detector.getHighPassF(), 2.0 * std::sin(M_PI * f), 1e-6);
    EXPECT_FLOAT_EQ(detector.getHighPassQ(), 1.0f);
    detector.setHighPass(1000.0f); // limited to 0.45 of the rate
    EXPECT_NEAR(detector.getHighPassF(), 2.0 * std::sin(M_PI * 0.45), 1e-6);
    EXPECT_NEAR(detector.getHighPassQ(), 2.0 - 2.0 * std::sin(M_PI * 0.45), 1e-6);

    // A steady DC level is removed by the high-pass and kept without it.
    std::vector<float> dc(kBatch * 200, 0.5f);
    for (const bool on : {false, true})
    {
        cTransientDetector d;
        d.prepare(44100.0f, 0.11111111f);
        cTransientDetectorSettings settings;
        settings.highPass = on;
        const auto candidates = detect(d, settings, dc);
        if (on)
            EXPECT_LT(candidates.back().rawPeak, 1e-3f);
        else
            EXPECT_FLOAT_EQ(candidates.back().rawPeak, 0.5f);
    }

    // The post boost is +2 dB on the filtered signal.
    float peaks[2];
    for (const bool boost : {false, true})
    {
        cTransientDetector d;
        d.prepare(44100.0f, 0.11111111f);
        cTransientDetectorSettings settings;
        settings.postBoost = boost;
        peaks[boost] = detect(d, settings, burst(kBatch * 2, 0, 0.5f)).front().rawPeak;
    }
    EXPECT_NEAR(peaks[1] / peaks[0], 1.2589254f, 1e-5f);
}

TEST(TransientDetectorTest, GainScalesTheDetectorButNotTheRawPeak)
{
    const std::vector<float> samples = burst(kBatch * 4, kBatch, 0.05f);
    cTransientDetector quiet, loud;
    quiet.prepare(44100.0f, 0.11111111f);
    loud.prepare(44100.0f, 0.11111111f);
    cTransientDetectorSettings settings;
    const auto q = detect(quiet, settings, samples);
    settings.inputGain = 7.943f;
    const auto l = detect(loud, settings, samples);
    EXPECT_FALSE(q[1].hit); // 0.05 is below the 0.1 floor
    EXPECT_TRUE(l[1].hit);  // the +18 dB detector gain lifts it over
    EXPECT_FLOAT_EQ(q[1].rawPeak, l[1].rawPeak);
    EXPECT_GT(l[1].event.fData2, q[1].event.fData2);
}

TEST(TransientDetectorTest, OneChannelAndCurvesIntoAudio)
{
    // Mono reads channel 0 only.
    std::vector<float> left(kBatch, 0.0f), right(kBatch, 0.0f);
    std::fill(right.begin() + 20, right.end(), 0.9f);
    float* pointers[] = {left.data(), right.data()};
    cTransientDetector mono;
    mono.prepare(44100.0f, 0.11111111f);
    EXPECT_FALSE(mono.process(cTransientDetectorSettings{}, pointers, 1).hit);
    EXPECT_EQ(mono.process(cTransientDetectorSettings{}, pointers, 1).rawPeak, 0.0f);

    // With the switch on, channel 0 carries the crossing curve's y and channel 1 marks the crossing with -1.
    cTransientDetector detector;
    detector.prepare(44100.0f, 0.11111111f);
    cTransientDetectorSettings settings = plain();
    settings.curvesIntoAudio = true;
    std::vector<float> l(kBatch, 0.0f), r(kBatch, 0.0f);
    std::fill(l.begin() + 10, l.end(), 0.9f);
    float* both[] = {l.data(), r.data()};
    ASSERT_TRUE(detector.process(settings, both, 2).hit);
    EXPECT_EQ(r[10], -1.0f);
    EXPECT_EQ(r[5], 0.0f);  // no crossing value while the peak follower sits at the floor
    EXPECT_GT(r[11], 0.0f);
    EXPECT_GT(l[10], 0.0f); // the curve rises at the step
}

TEST(TransientDetectorTest, DisableResetsTheEnvelopesAtTheNextBatch)
{
    const std::vector<float> samples = burst(kBatch * 8, kBatch * 2, 0.6f);
    cTransientDetector used, fresh;
    used.prepare(44100.0f, 0.11111111f);
    fresh.prepare(44100.0f, 0.11111111f);
    detect(used, cTransientDetectorSettings{}, samples);
    used.markDisabled();
    EXPECT_TRUE(used.isResetPending());
    EXPECT_FALSE(used.getTriggerState());
    const std::vector<float> next = burst(kBatch * 4, 0, 0.3f, 9);
    const auto a = detect(used, cTransientDetectorSettings{}, next);
    const auto b = detect(fresh, cTransientDetectorSettings{}, next);
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_FLOAT_EQ(a[i].curvePeak, b[i].curvePeak) << i;
}

// A prepare mid-sound (a host changing its rate or buffer size while playing) starts the detection from rest: the
// next hit gives the candidates a new detector gives it. Moments of the prepare: 200 batches into a steady tone, and
// in the batch where a hit over the tone starts. The tone keeps the crossing curve near or above its level, so an
// old crossing would place the next note in the sound before the prepare; an old trigger state or hold would
// swallow or block the next hit.
TEST(TransientDetectorTest, PrepareStartsTheDetectionFromRest)
{
    const struct
    {
        const char* moment;
        size_t hitAt; // where the hit of the earlier sound starts; its tone runs on to the prepare
        size_t length;
    } moments[] = {{"in a steady tone", 64 * 4, 64 * 200},
                   {"in the batch of a hit over the tone", 64 * 21 + 30, 64 * 22}};
    for (const auto& m : moments)
        for (const float rate : {44100.0f, 96000.0f})
        {
            SCOPED_TRACE(testing::Message() << m.moment << ", prepared again at " << rate);
            std::vector<float> earlier = burst(m.length, m.hitAt, 0.8f, 5);
            for (size_t n = 64 * 2; n < earlier.size(); ++n)
                earlier[n] += 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * double(n) / 44100.0));
            // The new sound: a hit from its first sample on, over the tone going on.
            std::vector<float> next = burst(64 * 40, 0, 0.5f, 11);
            for (size_t n = 0; n < next.size(); ++n)
                next[n] += 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * double(n + m.length) / 44100.0));

            cTransientDetector used, fresh;
            used.prepare(44100.0f, 0.11111111f);
            detect(used, cTransientDetectorSettings{}, earlier);
            used.prepare(rate, 0.11111111f);
            fresh.prepare(rate, 0.11111111f);
            const auto a = detect(used, cTransientDetectorSettings{}, next);
            const auto b = detect(fresh, cTransientDetectorSettings{}, next);

            // One hit, in the first batch, with its onset where the hit starts (within a few samples), not in the
            // sound before the prepare.
            const std::vector<size_t> hits = hitBatches(a);
            ASSERT_EQ(hits, std::vector<size_t>{0});
            EXPECT_GE(a[0].event.fSampleOffset, 0);
            EXPECT_LE(a[0].event.fSampleOffset, 3);
            // Every batch's candidate as a new detector's: the offsets of later batches tell the decision window
            // which detections belong to the same onset.
            auto summary = [](const std::vector<cTransientCandidate>& candidates) {
                std::vector<std::tuple<bool, int32_t, int, float>> rows;
                for (const cTransientCandidate& c : candidates)
                    rows.emplace_back(c.hit, c.event.fSampleOffset, c.event.fData2, c.curvePeak);
                return rows;
            };
            EXPECT_EQ(summary(a), summary(b));
        }
}

} // namespace
