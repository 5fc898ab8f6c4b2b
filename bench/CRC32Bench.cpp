/*
 * Times crc32 over a 4096-byte and a 1 MiB buffer, filled before the loop with a pattern that
 * repeats every 256 bytes, and reports the speed in bytes per second.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "utilities/CRC32.h"

// Throughput of the table-driven CRC-32 over pack-sized blocks.
static void BM_CRC32(benchmark::State& bench)
{
    std::vector<uint8_t> data(static_cast<size_t>(bench.range(0)));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 31u);
    for (auto _ : bench)
        benchmark::DoNotOptimize(crc32(data.data(), data.data() + data.size(), 0));
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * bench.range(0));
}
BENCHMARK(BM_CRC32)->Arg(4096)->Arg(1 << 20);
