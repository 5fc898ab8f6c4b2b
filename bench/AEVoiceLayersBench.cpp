// One drum sampler voice's layers for a second of 44.1 kHz audio: the mono
// layer and four stereo layers (two players each) through the EQ, the drive,
// the resonant filter and the tone stage.

#include <benchmark/benchmark.h>

#include <memory>

#include "tamber/sampler/AELayerPlayer.h"
#include "tamber/sampler/AEVoiceFilter.h"
#include "tamber/sampler/TestSampleDataSupplier.h"

#include "BenchStereoWave.h"

using BenchSignals::kBatchesPerSecond44k;

namespace
{

// Set-up is done once outside the timed loop, and each iteration then renders the same second from
// the start, so iterations are comparable.
void BM_AEVoiceLayers_FilterAndEq(benchmark::State& state)
{
    using namespace Block;
    cTestSampleDataSupplier supplier("test");
    auto voice = std::make_unique<cAEVoice>(nullptr);
    voice->Prepare(44100.0f);
    cAEEqBank& bank = voice->fEqBanks[0];
    for (int32_t b = 0; b < 4; ++b)
    {
        bank.fBandOn[b] = true;
        bank.fBandGain[b] = 3.0f;
        biquadDesign(bank.fBands[b], kBiquadPeakingDb, 0.02f * static_cast<float>(b + 1), 1.0f, 3.0f);
    }
    cAEEnvelopeShape shape;
    cAEFilterInputs in;
    in.fType = 0.0f;
    in.fResonance = 0.5f;
    in.fEnvShape = &shape;
    const float ones[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                            1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // The arguments hold pointers to the ones array, the EQ bank and the voice, so all three have
    // to outlive the loop.
    cAELayerRenderArgs args;
    args.fRate = 1.0;
    args.fPitch = ones;
    args.fAmp = ones;
    // Has to agree with fAmp, which is all ones here.
    args.fAmpIsOne = true;
    args.fToneA = 0.6f;
    args.fToneB = 0.01f;
    args.fDrive = 0.3f;
    args.fFilterOn = true;
    args.fFilterType = 0;
    args.fVoice = voice.get();
    args.fInterval = 2;
    args.fEqOn = true;
    args.fEqBank = &bank;
    args.fEqEnv = ones;
    const float targets[4] = {0.7f, 0.1f, 0.1f, 0.7f};
    // Row 0 is the mono layer's output; the other 16 rows are four for each of the four stereo
    // layers.
    float channels[17][64] = {};
    for (auto _ : state)
    {
        // One mono layer and four stereo layers of two players make nine; each is rewound to frame
        // 0.
        for (int32_t p = 0; p < 9; ++p)
        {
            voice->Player(p).TakeSupplier(&supplier);
            voice->Player(p).fFrame = 0;
            voice->Player(p).fFrac = 0.0f;
        }
        for (int32_t batch = 0; batch < kBatchesPerSecond44k; ++batch)
        {
            // Runs once per batch, ahead of the five renders, with the same interval the render
            // arguments carry.
            updateFilterSteps(*voice, in, 0.0f, args.fInterval);
            voice->fMonoLayer.Render(args, 0.8f, 0.5f, channels[0]);
            for (int32_t k = 0; k < 4; ++k)
            {
                // Layer k takes rows 1 + 4k to 4 + 4k: layer 0 rows 1 to 4, layer 3 rows 13 to 16.
                float* const out[4] = {channels[1 + 4 * k], channels[2 + 4 * k], channels[3 + 4 * k],
                                       channels[4 + 4 * k]};
                voice->fStereoLayers[k].Render(args, targets, targets, 0.05f, out);
            }
        }
        benchmark::DoNotOptimize(channels);
    }
    // The supplier is a local of this function, so the players let go of it before it goes out of
    // scope.
    for (int32_t p = 0; p < 9; ++p)
        voice->Player(p).TakeSupplier(nullptr);
}
BENCHMARK(BM_AEVoiceLayers_FilterAndEq)->Unit(benchmark::kMillisecond);

} // namespace
