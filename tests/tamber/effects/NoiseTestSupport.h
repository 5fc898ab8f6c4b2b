#pragma once
// The noise blocks' surroundings: a noise set of the noise kit piece written
// into the services' app domain (one stereo float WAV per type, whose values
// follow from type, frame and channel, each with its stack file) and scanned
// by the production sample-set scanners; and the effect bench with the
// services in its create arguments.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../platform/effects/EffectBlockTestSupport.h"
#include "../sampler/SamplerEngineFixture.h"
#include "../samples/StackTestSupport.h"
#include "tamber/effects/NoiseShared.h"

namespace NoiseTest
{

/** Sample frame of type's recording on channel: distinct per type, frame and channel, within ±0.5. */
inline float noiseValue(int32_t type, int64_t frame, int32_t channel)
{
    const int64_t n = frame + 7919 * type;
    return 0.5f * static_cast<float>(std::sin(0.37 * double(n) + 1.3 * channel) * std::cos(0.011 * double(n)));
}

/** An effect bench whose blocks get the services. */
struct cServicesBench : EffectTest::cEffectBench
{
    explicit cServicesBench(pTamberGlobals globals, float rate = 44100.0f)
        : cEffectBench(rate), globals(std::move(globals))
    {
    }
    Block::pBlock make(EffectTest::tBlockFactory create, const std::string& prefix, const std::string& argument,
                       std::function<float(int64_t, int32_t)> wave, int32_t channels = 2)
    {
        source = std::make_shared<ChainTest::cFunctionSource>(args("cSource", "Root/Source"), std::move(wave),
                                                              channels);
        Block::cCreateArguments arguments = args("cEffect", "Root/Effect", prefix, argument);
        arguments.fGlobals = globals;
        block = create(arguments);
        block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
        block->prepare(rate);
        output.setNumChannels(channels);
        return block;
    }
    /** Switches the source between silence and its wave, waking the block when it sounds again. */
    void setSilent(bool silent)
    {
        source->silent = silent;
        if (!silent)
            source->wake(0, timeStamp);
    }
    pTamberGlobals globals;
};

class NoiseFixture : public SamplerTest::SamplerEngineFixture
{
protected:
    /** Writes the noise kit piece with types recordings of length frames at rate, and scans. */
    void writeNoiseSet(int32_t types, int32_t length = 44100, int32_t rate = 44100)
    {
        StackTest::cSampleSetFolder folder;
        folder.kitPiece(Block::kNoiseKitPieceId);
        for (int32_t t = 0; t < types; ++t)
        {
            char stroke[8];
            std::snprintf(stroke, sizeof(stroke), "%03d", static_cast<int>(t));
            StackTest::cStackSpec spec;
            spec.headers = {"Key2Pitch 1"};
            spec.id = Block::kNoiseKitPieceId;
            spec.stroke = stroke;
            folder.stack(Block::kNoiseKitPieceId, stroke, StackTest::stackText(spec));
            std::vector<float> left, right;
            for (int32_t k = 0; k < length; ++k)
            {
                left.push_back(noiseValue(t, k, 0));
                right.push_back(noiseValue(t, k, 1));
            }
            folder.files["samples/" + StackTest::sampleName(Block::kNoiseKitPieceId, stroke, "CL", 1, 1) + ".wav"] =
                SamplerTest::floatWav(left, right, rate);
        }
        for (const auto& [path, content] : folder.files)
            write("app", path, content);
        scan();
    }
};

} // namespace NoiseTest
