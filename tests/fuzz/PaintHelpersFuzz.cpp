// Feeds arbitrary draw-list values to the paint helpers on a small bitmap: the
// delay-reverb graph with any sixteen controls, and the waveform drawer with any
// rectangle, range, mode, bar style and colours over a small record of any
// channels, frames and sample values (NaN and infinities included). Nothing may
// read or write outside the bitmap, the graph's tables, the samples or the
// pyramid, and every call must end.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/Bitmap.h"
#include "tamber/gui/DelayReverbGraph.h"
#include "tamber/gui/WaveFormDrawer.h"

#include "FuzzByteReader.h"

namespace
{
struct Reader : cFuzzByteReader
{
    /** Mostly values a script would send, sometimes any bit pattern. */
    float number()
    {
        const uint8_t kind = byte();
        if (kind < 232)
            return float(int16_t(uint16_t(byte()) | uint16_t(byte()) << 8)) / 256.0f;
        return anyFloat();
    }
};

/** A list value as an integer, the way a draw list's integer fields are read: finite values clamped. */
int32_t integer(float v)
{
    if (!std::isfinite(v))
        return 0;
    return int32_t(std::clamp(double(v), -2147483648.0, 2147483647.0));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{{data, size}};
    sdBitmap bitmap;
    bitmap.create(40, 32, 0, nullptr, -1, 0);
    bitmap.setScale(0.5f + float(in.byte()) / 128.0f);

    cDelayReverbGraph graph;
    cWaveFormDrawer record;
    record.channels = int32_t(in.byte() % 5) - 1;
    record.frames = in.byte() % 48;
    const size_t sampleCount = size_t(record.frames) * size_t(std::max(1, record.channels));
    // Now and then a record whose samples fall short of channels × frames.
    const size_t stored = in.byte() < 16 ? sampleCount / 2 : sampleCount;
    for (size_t i = 0; i < stored; ++i)
        record.samples.push_back(in.number());
    buildWaveformLevels(record);

    int calls = 0;
    while (!in.empty() && calls++ < 16)
    {
        if (in.byte() & 1)
        {
            float f[17];
            for (float& v : f)
                v = in.number();
            graph.draw(bitmap, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], integer(f[11]),
                       uint32_t(integer(f[12])), integer(f[13] * 255.0f), uint32_t(integer(f[14])),
                       integer(f[15] * 255.0f));
        }
        else
        {
            float f[13];
            for (float& v : f)
                v = in.number();
            const int32_t x = integer(f[0]), y = integer(f[1]), w = integer(f[2]), h = integer(f[3]);
            const float start = f[4], end = f[5], mode = f[6], expand = f[10];
            record.colours.clear();
            const int32_t n = in.byte() % 6;
            for (int32_t i = 0; i < n; ++i)
                record.colours.push_back(in.word());
            record.dotColour = record.colours.empty() ? 0xFFFFFF : record.colours.front();
            record.dotThreshold = 0.33f;
            record.dotRadius = 3.0f;
            record.barWidth = f[7];
            record.barGap = f[8];
            record.alpha = f[11];
            if (std::fabs(mode) < 0.01f)
            {
                record.drawPath(bitmap, x, y, w, h, start, end);
                record.drawDots(bitmap, x, y, w, h, start, end);
            }
            else
                record.drawBars(bitmap, x, y, w, h, std::fabs(mode - 2.0f) < 0.01f, start, end, expand);
        }
    }
    return 0;
}
