/*
 * Times parsing a tab-separated table from a string and reading its value cells as numbers.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "utilities/RZTable.h"

// Reading a plug-chain-sized table: parse and read every cell as a number.
static void BM_RZTableParseAndRead(benchmark::State& state)
{
    std::string text = "plug\tparam\tvalue\tmin\tmax\tcurve\tcurveValue\r\n";
    for (int row = 0; row < 200; ++row)
        text += "gain\tgain" + std::to_string(row) + "\t0.5\t0\t1\tlin\t2\r\n";
    for (auto _ : state)
    {
        // Made anew in each iteration, so building and freeing the table is part of the time.
        cRZTable table(0, 0);
        cRZTable::parse(text, table);
        double sum = 0.0;
        // Row 0 holds the headings and columns 0 and 1 hold names, so reading starts after them:
        // 200 rows of five cells, 1000 reads. The text cell "lin" is among them and is asked for
        // as a number too.
        for (int32_t r = 1; r < table.getNumRows(); ++r)
            for (int32_t c = 2; c < table.getNumColumns(r); ++c)
                sum += table.getDouble(r, c, 0.0);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RZTableParseAndRead)->Unit(benchmark::kMicrosecond);
