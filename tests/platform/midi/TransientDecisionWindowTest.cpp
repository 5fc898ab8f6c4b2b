// The transient trigger's decision window on hand-written slots: onset move,
// double detections, the velocity window, collapse, retrigger decay, split
// note; and the output velocity curve.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "platform/midi/TransientDecisionWindow.h"

namespace
{

constexpr double kRate = 44100.0;

/** A window of delay d at 44.1 kHz with every slot empty. */
cTransientDecisionWindow makeWindow(int32_t d)
{
    cTransientDecisionWindow window;
    window.setMaxDelay(69);
    window.setDelay(d);
    return window;
}

/** Puts a hit into slot k. */
void putHit(cTransientDecisionWindow& window, int32_t k, int32_t offset, uint8_t velocity = 100, float curve = 1.0f,
            float input = 0.5f, uint8_t status = 0x90)
{
    window.event(k) = PlugWrap::cMidiEvent{offset, status, 38, velocity, 0};
    window.curvePeak(k) = curve;
    window.inputPeak(k) = input;
    window.hitPeak(k) = input;
    window.stamp(k) = 1000 * k;
}

cTransientDecisionSettings settings()
{
    cTransientDecisionSettings s;
    s.batchesPerSecond = kRate / 64.0;
    s.decaySuppression = false;
    return s;
}

TEST(TransientDecisionWindowTest, SlotsCountBackFromTheNewest)
{
    cTransientDecisionWindow window = makeWindow(5);
    for (int32_t b = 1; b <= 7; ++b)
        window.exchange(PlugWrap::cMidiEvent{b, 0, 0, 0, 0}, b * 64, 0.0f);
    EXPECT_EQ(window.event(1).fSampleOffset, 7);
    EXPECT_EQ(window.event(5).fSampleOffset, 3);
    EXPECT_EQ(window.event(0).fSampleOffset, 3); // 0 and D both name the oldest
    EXPECT_EQ(window.stamp(2), 6 * 64);
    // The oldest is read out next, and the newest takes its place.
    EXPECT_EQ(window.exchange(PlugWrap::cMidiEvent{8, 0, 0, 0, 0}, 8 * 64, 0.0f).fSampleOffset, 3);
    EXPECT_EQ(window.event(1).fSampleOffset, 8);
}

TEST(TransientDecisionWindowTest, OnsetMovesToTheBatchItBeganIn)
{
    cTransientDecisionWindow window = makeWindow(69); // m = 34
    putHit(window, 34, -70, 90, 1.0f, 0.6f);
    const int32_t stamp = window.stamp(34);
    window.decide(settings());
    EXPECT_EQ(window.event(34).fStatus, 0);
    EXPECT_EQ(window.event(34).fData2, 0);
    EXPECT_EQ(window.stamp(34), 0);
    EXPECT_EQ(window.event(36).fStatus, 0x90);
    EXPECT_EQ(window.event(36).fSampleOffset, 58);
    EXPECT_EQ(window.event(36).fData2, 90);
    EXPECT_EQ(window.stamp(36), stamp);
    EXPECT_FLOAT_EQ(window.hitPeak(36), 0.6f);

    // A non-negative offset stays.
    cTransientDecisionWindow still = makeWindow(69);
    putHit(still, 34, 12);
    still.decide(settings());
    EXPECT_EQ(still.event(34).fSampleOffset, 12);
    EXPECT_EQ(still.event(34).fStatus, 0x90);

    // An onset beyond the window lands in the oldest slot.
    cTransientDecisionWindow far = makeWindow(10); // m = 5
    putHit(far, 5, -64 * 9);
    far.decide(settings());
    EXPECT_EQ(far.event(10).fStatus, 0x90);
    EXPECT_EQ(far.event(10).fSampleOffset, 0);
}

TEST(TransientDecisionWindowTest, LaterDetectionsOfTheSameOnsetGo)
{
    for (const int32_t later : {-70, -69})
    {
        cTransientDecisionWindow window = makeWindow(69);
        putHit(window, 34, 58);
        putHit(window, 32, later); // two batches newer: -70 + 128 = 58 is the same onset
        window.decide(settings());
        EXPECT_EQ(window.event(32).fStatus, later == -70 ? 0 : 0x90) << later;
        EXPECT_EQ(window.event(34).fStatus, 0x90);
    }
}

TEST(TransientDecisionWindowTest, HitTakesTheLoudestVelocityWithin20ms)
{
    // w = (int)(0.02 * 689.06 + 0.5) = 14 batches either side.
    cTransientDecisionWindow window = makeWindow(69);
    putHit(window, 34, 5, 60, 1.0f, 0.3f);
    window.event(40).fData2 = 110; // no hit, but a louder batch inside the window
    window.inputPeak(45) = 0.9f;
    window.event(49).fData2 = 127; // outside (q < 48)
    window.decide(settings());
    EXPECT_EQ(window.event(34).fData2, 110);
    EXPECT_FLOAT_EQ(window.hitPeak(34), 0.9f);

    cTransientDecisionWindow quiet = makeWindow(69);
    putHit(quiet, 34, 5, 60, 1.0f, 0.3f);
    quiet.inputPeak(40) = 0.9f;
    quiet.decide(settings());
    EXPECT_EQ(quiet.event(34).fData2, 60);
    EXPECT_FLOAT_EQ(quiet.hitPeak(34), 0.3f); // the velocity stayed, so the hit peak did too
}

TEST(TransientDecisionWindowTest, CollapseKeepsTheHitNearestTheLoudestInput)
{
    // H = 21 batches: hits at 34, 30 and 25 lie in one hold window; the loudest input is at 26.
    cTransientDecisionSettings s = settings();
    s.collapse = true;
    cTransientDecisionWindow window = makeWindow(69);
    putHit(window, 34, 5, 100, 1.0f, 0.2f);
    putHit(window, 30, 5, 100, 1.0f, 0.3f);
    putHit(window, 25, 5, 100, 1.0f, 0.4f);
    window.inputPeak(26) = 0.8f;
    window.decide(s);
    EXPECT_EQ(window.event(34).fStatus, 0);
    EXPECT_EQ(window.event(30).fStatus, 0);
    EXPECT_EQ(window.event(25).fStatus, 0x90);

    // Off: all three stay.
    cTransientDecisionWindow plain = makeWindow(69);
    putHit(plain, 34, 5);
    putHit(plain, 30, 5);
    putHit(plain, 25, 5);
    plain.decide(settings());
    EXPECT_EQ(plain.event(30).fStatus, 0x90);
    EXPECT_EQ(plain.event(25).fStatus, 0x90);
}

TEST(TransientDecisionWindowTest, RetriggerDecaySuppressesWeakerTails)
{
    // n = 21 at 44.1 kHz; a hit 5 batches newer than one of curve peak 2.0 survives above 2 * 0.874^5.
    const double coefficient = std::pow(2.0, -1.0 / (172.0 * 0.03 + 1e-6));
    const double bound = 2.0 * std::pow(coefficient, 5);
    EXPECT_NEAR(bound, 1.02, 0.01);
    for (const double curve : {bound * 0.99, bound * 1.01})
    {
        cTransientDecisionSettings s = settings();
        s.decaySuppression = true;
        s.retrigDecay = static_cast<float>(coefficient);
        cTransientDecisionWindow window = makeWindow(69);
        putHit(window, 34, 5, 100, 2.0f);
        putHit(window, 29, 5, 100, static_cast<float>(curve));
        window.decide(s);
        EXPECT_EQ(window.event(29).fStatus, curve < bound ? 0x10 : 0x90) << curve;
        EXPECT_EQ(window.event(34).fStatus, 0x90);
        EXPECT_NE(window.event(34).fReserved & TransientFlags::kDecaySeen, 0);
    }

    // With the curve shown, the slots under the envelope take its values.
    cTransientDecisionSettings s = settings();
    s.decaySuppression = true;
    s.retrigDecay = static_cast<float>(coefficient);
    s.showDecayCurve = true;
    cTransientDecisionWindow window = makeWindow(69);
    putHit(window, 34, 5, 100, 2.0f);
    window.curvePeak(33) = 0.0f;
    window.decide(s);
    EXPECT_NEAR(window.curvePeak(33), 2.0 * coefficient, 1e-5);
    EXPECT_NEAR(window.curvePeak(37), 2.0 * std::pow(coefficient, 3), 1e-5);
}

TEST(TransientDecisionWindowTest, SplitSendsLoudHitsToTheSecondaryNote)
{
    for (const uint8_t velocity : {64, 63})
    {
        cTransientDecisionSettings s = settings();
        s.split = true;
        s.splitCrossing = 0.5f;
        s.secondaryNote = 40.0f;
        cTransientDecisionWindow window = makeWindow(69);
        putHit(window, 34, 5, velocity);
        window.decide(s);
        EXPECT_EQ(window.event(34).fData1, velocity > 63 ? 40 : 38) << int(velocity);
    }
    // A note chosen by a fingerprint target stays.
    cTransientDecisionSettings s = settings();
    s.split = true;
    s.secondaryNote = 40.0f;
    cTransientDecisionWindow window = makeWindow(69);
    putHit(window, 34, 5, 127);
    window.event(34).fReserved = TransientFlags::kNoteFromTarget;
    window.decide(s);
    EXPECT_EQ(window.event(34).fData1, 38);
}

TEST(TransientDecisionWindowTest, OutputVelocityCurve)
{
    EXPECT_EQ(transientNoteVelocity(127, 0.2f, 0.8f, 0.5f), 101);
    EXPECT_EQ(transientNoteVelocity(1, 0.2f, 0.8f, 0.5f), 26);
    EXPECT_EQ(transientNoteVelocity(64, 0.0f, 1.0f, 0.5f), 64); // the defaults leave it
    EXPECT_EQ(transientNoteVelocity(127, 0.0f, 1.0f, 0.25f), 127);
    // r = 0.25 bends the middle down: x = 0.5 gives 0.125 / 0.5 = 0.25 of the range.
    EXPECT_EQ(transientNoteVelocity(64, 0.0f, 1.0f, 0.25f), 32);
}

} // namespace
