/*
 * Builds a WAV file of noise in memory, with a 44-byte header and a minute of stereo 24-bit
 * frames, then times decoding it through a byte reader and a WAV reader. The file and its stream
 * are made once before the timed loop, while the readers and the decoded sample are rebuilt in
 * each iteration.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "../tests/tamber/samples/OBACTestFiles.h"
#include "tamber/samples/AERawSample.h"
#include "utilities/OrboAudioFiles.h"

// Decoding a one-minute stereo 24-bit WAV file from a resource stream into a
// resident sample, as the sample manager registers it: "seconds/audio-second"
// is the cost of one second of audio.
static void BM_RawSampleDecodeMinute(benchmark::State& state)
{
    constexpr int kRate = 44100;
    constexpr int kFrames = 60 * kRate;
    std::vector<uint8_t> bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                               1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0, 6, 0, 24, 0, 'd', 'a', 't', 'a'};
    // Two channels of three bytes make 6 bytes a frame, so the data chunk holds 2,646,000 * 6 =
    // 15,876,000 bytes, written low byte first as RIFF requires.
    const uint32_t dataSize = kFrames * 6;
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(dataSize >> (8 * i)));
    bytes.reserve(bytes.size() + dataSize);
    uint32_t noise = 1;
    for (uint32_t i = 0; i < dataSize; ++i)
    {
        noise = noise * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        bytes.push_back(static_cast<uint8_t>(noise >> 24));
    }
    // The RIFF size leaves out the first 8 bytes, so it can be patched in once the data is
    // complete.
    const uint32_t riffSize = static_cast<uint32_t>(bytes.size() - 8);
    for (int i = 0; i < 4; ++i)
        bytes[size_t(4 + i)] = static_cast<uint8_t>(riffSize >> (8 * i));
    auto stream = OBACTest::streamOf(bytes);

    for (auto _ : state)
    {
        cInputStreamByteReader byteReader(stream.get());
        OrboAudioFiles::WAVReader reader(&byteReader);
        std::unique_ptr<cAERawSample> sample(decodeWAVToRawSample(reader, stream->getSize()));
        benchmark::DoNotOptimize(sample.get());
    }
    state.counters["seconds/audio-second"] =
        benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RawSampleDecodeMinute)->Unit(benchmark::kMillisecond);
