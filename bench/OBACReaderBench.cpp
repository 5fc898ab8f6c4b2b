/*
 * Times block decoding of compressed audio held in memory. A synthetic file is built from one
 * repeated block, opened through a stream, and all its clusters are loaded before the clock
 * starts, so the loop measures decoding without loading. The argument selects stereo or mono, and
 * with it the codecs and the range of the codes.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "tamber/samples/OBACReader.h"
#include "../tests/tamber/samples/OBACTestFiles.h"

// decodeBlocks over one second of 44.1 kHz audio from resident clusters, in
// 64-frame blocks as the audio thread reads them: stereo at 8 and 8 bits
// (second-order mid, first-order side) and mono at 4 bits (direct).
static void BM_OBACDecodeSecond(benchmark::State& state)
{
    const bool stereo = state.range(0) != 0;
    const int midCodec = stereo ? 9 : 1;
    const int sideCodec = stereo ? 6 : 0;
    OBACTest::cChannelCodes mid, side;
    for (int k = 0; k < 64; ++k)
    {
        // Spreads the codes over the range the codec can hold: k = 10 gives 370, which becomes 114
        // in stereo (below 256) and 2 in mono (below 16).
        mid.codes[static_cast<size_t>(k)] = (k * 37) % (stereo ? 256 : 16);
        side.codes[static_cast<size_t>(k)] = (k * 11) % 256;
    }
    OBACTest::cFile file;
    file.version = 2;
    file.channels = stereo ? 2 : 1;
    // The division rounds down, so one more cluster is added to cover the full second.
    const int clusters = 44100 / kOBACFramesPerCluster + 1;
    file.frameCount = clusters * kOBACFramesPerCluster;
    for (int c = 0; c < clusters; ++c)
        file.clusters.push_back(OBACTest::repeatedCluster(midCodec, sideCodec, OBACTest::packBlock(midCodec, mid, sideCodec, side)));
    cOBACReader reader(OBACTest::streamOf(OBACTest::write(file)), nullptr);
    for (int c = 0; c < clusters; ++c)
        reader.loadCluster(c);

    // With 64-frame blocks this is 689 + 1 = 690 blocks, or 44160 frames, slightly over one
    // second. The item count below uses the same figure.
    const int blocks = 44100 / kOBACFramesPerBlock + 1;
    std::vector<float> left(kOBACFramesPerBlock), right(kOBACFramesPerBlock);
    for (auto _ : state)
    {
        for (int b = 0; b < blocks; ++b)
            reader.decodeBlocks(b / kOBACBlocksPerCluster, b % kOBACBlocksPerCluster, 1, left.data(), right.data());
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        // Together with the two pointers handed over above, this makes the compiler treat the
        // samples as read, so the decoding cannot be dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * blocks * kOBACFramesPerBlock);
}
BENCHMARK(BM_OBACDecodeSecond)->Arg(1)->Arg(0)->ArgNames({"stereo"})->Unit(benchmark::kMicrosecond);
