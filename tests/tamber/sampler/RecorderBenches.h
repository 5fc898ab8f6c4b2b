#pragma once
// The benches the recorder blocks' tests run on: the effect bench with a
// recorder (and a MIDI source on "inMidi") or a recorder with playback at
// "Root/Effect", fed by a function source whose wave the test sets.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "../../platform/blocks/BlockTestBlocks.h"
#include "../../platform/effects/EffectBlockTestSupport.h"
#include "tamber/sampler/AudioRecorderAndPlaybackBlock.h"
#include "tamber/sampler/AudioRecorderBlock.h"

namespace RecorderTest
{

using Block::cAudioRecorderAndPlaybackBlock;
using Block::cAudioRecorderBlock;

/** A bench with a recorder "Root/Effect" (prefix "Rec_") fed by a function source and an optional MIDI source. */
struct cRecorderBench : EffectTest::cEffectBench
{
    explicit cRecorderBench(float rate = 44100.0f, const std::string& argument = "") : cEffectBench(rate)
    {
        make(&Block::createAudioRecorderBlock, "Rec_", argument,
             [this](int64_t n, int32_t c) { return wave ? wave(n, c) : 0.0f; });
        midi = std::make_shared<BlockTest::cMidiScheduleSource>(args("cMidi", "Root/Midi"));
        BlockTest::connect(midi, "outMidi", block, "inMidi");
        BlockTest::prepareWithPorts(midi, rate);
    }

    cAudioRecorderBlock& recorder() { return static_cast<cAudioRecorderBlock&>(*block); }
    /** One batch; the MIDI source announces its events first, as a driven source does. */
    const Block::cAudioBatchBuffer& batch()
    {
        midi->announce(timeStamp);
        return step();
    }
    void batches(int n)
    {
        for (int i = 0; i < n; ++i)
            batch();
    }
    /** A note-on of velocity in the next batch. */
    void noteOn(uint8_t velocity) { midi->at(timeStamp, {BlockTest::midi(0, 0x90, 36, velocity)}); }
    int32_t frames() { return recorder().getNumFrames(); }

    std::function<float(int64_t, int32_t)> wave;
    std::shared_ptr<BlockTest::cMidiScheduleSource> midi;
};

/** Quiet but present: every left sample at or below the gate's threshold. */
inline float quiet(int64_t, int32_t)
{
    return 1.0e-6f;
}

/** Loud, distinct per frame and channel. */
inline float loud(int64_t n, int32_t c)
{
    return (c == 0 ? 0.25f : -0.125f) + 0.0001f * static_cast<float>(n % 1000);
}

/** A bench with a recorder-with-playback "Root/Effect" (prefix "Pb_") fed by a function source. */
struct cPlaybackBench : EffectTest::cEffectBench
{
    explicit cPlaybackBench(const std::string& argument = "size,1000,delay,0,enablewaveexport,1",
                            float rate = 44100.0f)
        : cEffectBench(rate)
    {
        make(&Block::createAudioRecorderAndPlaybackBlock, "Pb_", argument,
             [this](int64_t n, int32_t c) { return wave ? wave(n, c) : 0.0f; });
        drive->rebuild();
    }

    cAudioRecorderAndPlaybackBlock& pb() { return static_cast<cAudioRecorderAndPlaybackBlock&>(*block); }
    void batches(int n)
    {
        for (int i = 0; i < n; ++i)
            step();
    }
    /** Records n batches by hand. */
    void record(int n)
    {
        set("Pb_ManualRecMode", 1.0f);
        set("Pb_ManualRecActive", 1.0f);
        batches(n);
        set("Pb_ManualRecActive", 0.0f);
    }

    std::function<float(int64_t, int32_t)> wave;
};

/** A ramp of distinct values whose mid is never 0. */
inline float ramp(int64_t n, int32_t c)
{
    return (c == 0 ? 1.0f : -0.5f) * static_cast<float>(n % 997) / 1000.0f;
}

} // namespace RecorderTest
