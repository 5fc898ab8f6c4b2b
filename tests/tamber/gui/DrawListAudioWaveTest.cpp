#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "../../platform/effects/EffectBlockTestSupport.h"
#include "DrawListDataFixture.h"
#include "imaging/Bitmap.h"
#include "platform/effects/AudioVizHistory.h"
#include "platform/model/ModelArray.h"
#include "tamber/gui/DrawListEnvelope.h"

namespace
{
/** Rows first … last. */
std::vector<int32_t> rowRange(int32_t first, int32_t last)
{
    std::vector<int32_t> rows;
    for (int32_t r = first; r <= last; ++r)
        rows.push_back(r);
    return rows;
}

/** Whether two colours differ by at most 3 in every channel (full coverage of a path blends at 254/255). */
bool nearColour(uint32_t a, uint32_t b)
{
    for (const int shift : {0, 8, 16})
        if (std::abs(int32_t((a >> shift) & 0xFF) - int32_t((b >> shift) & 0xFF)) > 3)
            return false;
    return true;
}

/** The columns of canvas whose ink reaches above row 5: where a trace of one loud value among silence rises. */
std::vector<int32_t> risingColumns(const cDataCanvas& canvas)
{
    std::vector<int32_t> high;
    for (int32_t x = 0; x < canvas.width; ++x)
        if (!canvas.inkRows(x).empty() && canvas.inkRows(x).front() < 5)
            high.push_back(x);
    return high;
}

/** A drawAudioWave record over {x, y, w, h} with the fields that the cases change; the rest at their defaults. */
struct cWaveRecord
{
    float x = 0, y = 0, w = 8, h = 20;
    float colourA = 0xFFFFFF, alpha = 1;
    float listA = -1, listB = -1;
    float mode = 0;
    float colourB = 0x00FF00;
    float listC = -1, gain = -1;
    float decibels = 0, floorDb = -60, k = 0.5f;
    float inset = 0, extra = 1;
    float traceSwitch = -1;

    std::vector<float> floats() const
    {
        return {1017,    x,        y,     w,       h, colourA, alpha, listA, listB, mode, colourB, listC,
                gain,    decibels, floorDb, k,     inset, extra, traceSwitch};
    }
};
} // namespace

class DrawListAudioWaveTest : public DrawListDataFixture
{
protected:
    /** Draws the history of id list `list` as a trace: one loud value among silence rises at the right edge when
        it is the newest, at the left edge when it is the oldest. */
    void expectLoudValueRises(int32_t list, bool loudIsNewest)
    {
        ASSERT_GE(list, 0);
        cWaveRecord record;
        record.listA = float(list);
        record.mode = 8;
        cDataCanvas canvas(8, 20);
        draw(canvas, record.floats());
        const std::vector<int32_t> high = risingColumns(canvas);
        ASSERT_FALSE(high.empty()) << loudIsNewest;
        if (loudIsNewest)
            EXPECT_GE(high.front(), 6);
        else
            EXPECT_LE(high.back(), 1);
    }
};

TEST_F(DrawListAudioWaveTest, NewestIsAtTheRightAndTheRingRunsBackwards)
{
    // Width 8 and one extra point: a ring of 9. With position 0 column c, at x 7 − c, shows ring index 0, 8, 7, …
    // (the newest at the rightmost pixel, the one extra point left of the rectangle): the loud value at index 3
    // lifts the columns whose pair (p − 1, p) holds it, x 1 and 2; every other column is one pixel on the centre
    // line. A position outside the ring is taken modulo its length.
    std::vector<float> values(9, 0.0f);
    values[3] = 1.0f;
    for (const float position : {0.0f, 9.0f, -9.0f, 18.0f})
    {
        cWaveRecord record;
        record.listA = float(history("a" + std::to_string(int(position)), values, position));
        cDataCanvas canvas(8, 20);
        draw(canvas, record.floats());
        for (int32_t x = 0; x < 8; ++x)
        {
            if (x == 1 || x == 2)
                EXPECT_GT(canvas.inkRows(x).size(), 10u) << x << " at position " << position;
            else
                EXPECT_EQ(canvas.inkRows(x), std::vector<int32_t>{10}) << x << " at position " << position;
        }
    }
    // The newest value alone shows, in the rightmost column.
    std::vector<float> newest(9, 0.0f);
    newest[0] = 1.0f;
    cWaveRecord record;
    record.listA = float(history("newest", newest, 0.0f));
    cDataCanvas canvas(8, 20);
    draw(canvas, record.floats());
    EXPECT_GT(canvas.inkRows(7).size(), 10u);
    for (int32_t x = 0; x < 7; ++x)
        EXPECT_EQ(canvas.inkRows(x), std::vector<int32_t>{10}) << x;
}

TEST_F(DrawListAudioWaveTest, TheOldestColumnShowsOnlyTheOldestValue)
{
    // A ring of 8 (no extra point, so the oldest value has the leftmost column): a fresh hit as the newest value,
    // the tail of an earlier one decaying behind it, silence as the oldest. Wherever the ring stands, the oldest
    // column is silent (one pixel or none), the newest full height, in every mode that draws levels.
    const float byAge[8] = {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.0f};
    for (const float mode : {0.0f, 1.0f, 2.0f, 7.0f, 6.0f})
        for (int32_t pos = 0; pos < 8; ++pos)
        {
            SCOPED_TRACE("mode " + std::to_string(int(mode)) + ", position " + std::to_string(pos));
            std::vector<float> values(8, 0.0f);
            for (int32_t age = 0; age < 8; ++age)
                values[size_t((pos - age + 8) % 8)] = byAge[age];
            cWaveRecord record;
            record.listA = float(history("decay" + std::to_string(int(mode)) + "-" + std::to_string(pos), values,
                                         float(pos)));
            record.mode = mode, record.extra = 0;
            cDataCanvas canvas(8, 20);
            draw(canvas, record.floats());
            // The faded bars run oldest first from the left; the envelope newest first from the right.
            const int32_t oldestX = 0;
            const int32_t newestX = 7;
            EXPECT_LE(canvas.inkRows(oldestX).size(), 1u);
            EXPECT_GE(canvas.inkRows(newestX).size(), 16u);
            EXPECT_GT(canvas.inkRows(1).size(), 1u) << "the next column shows the tail";
        }
}

TEST_F(DrawListAudioWaveTest, AHistoryLooksTheSameWhereverItsRingStarts)
{
    // One history by age (newest first) with hits behind quieter values, so that a column's older neighbour is
    // often the louder one. Where the ring's storage starts is no part of what the user sees: with every ring
    // position the picture is the one drawn when the ring starts at the oldest value (position 7).
    const float byAge[8] = {0.2f, 1.0f, 0.2f, 0.6f, 0.1f, 0.9f, 0.3f, 0.8f};
    const auto picture = [&](float mode, int32_t pos) {
        std::vector<float> values(8, 0.0f);
        for (int32_t age = 0; age < 8; ++age)
            values[size_t((pos - age + 8) % 8)] = byAge[age];
        cWaveRecord record;
        record.listA = float(history("ring" + std::to_string(int(mode)) + "-" + std::to_string(pos), values,
                                     float(pos)));
        record.mode = mode, record.extra = 0;
        cDataCanvas canvas(8, 20);
        draw(canvas, record.floats());
        return canvas.pixels();
    };
    for (const float mode : {0.0f, 7.0f, 6.0f})
    {
        const std::vector<uint32_t> reference = picture(mode, 7);
        for (int32_t pos = 0; pos < 7; ++pos)
        {
            const std::vector<uint32_t> shifted = picture(mode, pos);
            for (int32_t x = 0; x < 8; ++x)
                for (int32_t y = 0; y < 20; ++y)
                    ASSERT_EQ(reference[size_t(y * 8 + x)], shifted[size_t(y * 8 + x)])
                        << std::hex << "mode " << mode << ", ring position " << std::dec << pos << ", pixel " << x
                        << ", " << y;
        }
    }
}

TEST_F(DrawListAudioWaveTest, ARingShorterThanItsStripKeepsTheNewestAtTheRightEdge)
{
    // A strip widened past its ring (8 columns and one extra point, a ring of 4): the ring fills the rightmost
    // columns with its newest value at the right edge, as in a full ring, in every mode that draws levels; the
    // columns left of the ring stay empty. The newest value is loud, the rest silent; a marker rides on it.
    std::vector<float> values(4, 0.0f), markers(4, 0.0f);
    values[2] = 1.0f;
    markers[2] = 3.5f;
    for (const float mode : {0.0f, 7.0f, 6.0f})
    {
        cWaveRecord record;
        record.listA = float(history("short" + std::to_string(int(mode)), values, 2.0f));
        record.listC = float(history("shortMarks" + std::to_string(int(mode)), markers, 2.0f));
        record.mode = mode;
        cDataCanvas canvas(8, 20);
        draw(canvas, record.floats());
        EXPECT_GT(canvas.inkRows(7).size(), 10u) << "mode " << mode << ": the newest value is not at the right edge";
        for (int32_t x = 0; x < 4; ++x)
            EXPECT_TRUE(canvas.inkRows(x).empty()) << "mode " << mode << ", column " << x << " lies left of the ring";
    }
}

TEST_F(DrawListAudioWaveTest, SilenceIsOnePixelPerColumnOnTheCentreLine)
{
    // y 5, height 20, inset 2: the band is 7 … 22, its centre 7 + 8 = 15.
    cWaveRecord record;
    record.listA = float(history("silence", std::vector<float>(9, 0.0f), 4));
    record.y = 5, record.inset = 2;
    cDataCanvas canvas(8, 30);
    draw(canvas, record.floats());
    for (int32_t x = 0; x < 8; ++x)
        EXPECT_EQ(canvas.inkRows(x), std::vector<int32_t>{15}) << x;
    EXPECT_EQ(canvas.clip(), (std::array<int32_t, 4>{0, 0, 8, 30}));
}

TEST_F(DrawListAudioWaveTest, LevelsAreScaledAndShapedBeforeTheyAreDrawn)
{
    // Height 20, centre 10: a steady level v (after gain and shaping) is a column of 2 × trunc(v / 2 × 20) pixels.
    struct Case
    {
        const char* name;
        float level, gain, decibels, k;
        std::vector<int32_t> rows;
    };
    for (const Case& c : {
             Case{"as read", 0.25f, 1e30f, 0, 0.5f, rowRange(8, 11)},
             Case{"times the gain", 0.25f, 2, 0, 0.5f, rowRange(5, 14)},
             Case{"bent towards 0", 0.5f, 1e30f, 0, 0.25f, rowRange(8, 11)},
             Case{"bent towards 1", 0.5f, 1e30f, 0, 0.75f, rowRange(3, 16)},
             Case{"0 dB", 1.0f, 1e30f, 1, 0.5f, rowRange(0, 19)},
             Case{"-29 dB of a -60 dB floor", 0.0355f, 1e30f, 1, 0.5f, rowRange(5, 14)},
             Case{"the floor", 0.001f, 1e30f, 1, 0.5f, {10}},
             Case{"below the floor", 1e-6f, 1e30f, 1, 0.5f, {10}},
         })
    {
        cWaveRecord record;
        record.listA = float(history(std::string("level ") + c.name, std::vector<float>(9, c.level), 0));
        if (c.gain != 1e30f)
            record.gain = float(floatObject(std::string("gain ") + c.name, c.gain));
        record.decibels = c.decibels, record.k = c.k;
        cDataCanvas canvas(8, 20);
        draw(canvas, record.floats());
        for (int32_t x = 0; x < 7; ++x)
            EXPECT_EQ(canvas.inkRows(x), c.rows) << c.name << " at x " << x;
    }
}

TEST_F(DrawListAudioWaveTest, ShapingFunctionsMeetTheirReferencePoints)
{
    // The bend k·u / (u(2k − 1) + 1 − k) worked out by hand.
    EXPECT_FLOAT_EQ(drawListBend(0.3f, 0.5f), 0.3f);
    EXPECT_FLOAT_EQ(drawListBend(0.5f, 0.25f), 0.25f);
    EXPECT_FLOAT_EQ(drawListBend(0.5f, 0.75f), 0.75f);
    EXPECT_FLOAT_EQ(drawListBend(0.5f, 0.1f), 0.1f);
    EXPECT_FLOAT_EQ(drawListBend(1.0f, 0.1f), 1.0f);
    EXPECT_FLOAT_EQ(drawListBend(0.0f, 0.9f), 0.0f);
    // Decibels over a −60 dB floor: 0 dB is 1, the floor 0, +10 dB and above 7/6; nothing below the floor.
    EXPECT_FLOAT_EQ(drawListDbShape(1.0f, -60, 0.5f), 1.0f);
    EXPECT_NEAR(drawListDbShape(0.001f, -60, 0.5f), 0.0f, 1e-5f);
    EXPECT_NEAR(drawListDbShape(std::pow(10.0f, 0.5f), -60, 0.5f), 7.0f / 6.0f, 1e-5f);
    EXPECT_FLOAT_EQ(drawListDbShape(1000.0f, -60, 0.5f), 7.0f / 6.0f);
    for (const float silent : {0.0f, -0.5f, 1e-9f, std::numeric_limits<float>::quiet_NaN()})
        EXPECT_EQ(drawListDbShape(silent, -60, 0.5f), 0.0f) << silent;
    EXPECT_NEAR(drawListDbShape(0.0316228f, -60, 0.25f), 0.25f, 1e-5f) << "−30 dB is half way, then bent";
}

TEST_F(DrawListAudioWaveTest, SecondHistoryIsReadOnlyWhereItIsDrawnAndModeFourTakesItRaw)
{
    // Mode 1 never reads list B: its floats see no read.
    const int32_t a = history("histA", std::vector<float>(9, 0.5f), 0);
    const int32_t b = history("histB", std::vector<float>(9, 0.5f), 0);
    const std::vector<std::string> watch = {"histB"};
    store().setMonitor(true, &watch);
    for (const float mode : {1.0f, 0.0f})
    {
        store().resetMonitorGetCount();
        cWaveRecord record;
        record.listA = float(a), record.listB = float(b), record.mode = mode;
        cDataCanvas canvas(8, 20);
        draw(canvas, record.floats());
        if (mode == 1.0f)
            EXPECT_EQ(store().getMonitorGetCount(), 0);
        else
            EXPECT_GT(store().getMonitorGetCount(), 0);
        EXPECT_EQ(canvas.inkRows(4), rowRange(5, 14)) << mode;
    }
    store().setMonitor(false, nullptr);

    // A of 0 draws nothing in modes 3 and 4; B of 0.5 with gain 2 and curve 0.75: mode 3 scales and bends it
    // (1, the full half height both ways), mode 4 takes 0.5 as read, from a quarter of the height down to the
    // centre.
    const int32_t silent = history("silentA", std::vector<float>(9, 0.0f), 0);
    const int32_t gain = floatObject("gain", 2);
    struct Case
    {
        float mode;
        int32_t top, bottom;
    };
    for (const Case& c : {Case{3, 0, 19}, Case{4, 5, 9}})
    {
        cWaveRecord record;
        record.listA = float(silent), record.listB = float(b), record.mode = c.mode, record.gain = float(gain);
        record.k = 0.75f;
        cDataCanvas canvas(8, 20);
        draw(canvas, record.floats());
        int32_t top = 99, bottom = -1;
        for (int32_t x = 0; x < 8; ++x)
            for (const int32_t row : canvas.inkRows(x))
                top = std::min(top, row), bottom = std::max(bottom, row);
        EXPECT_EQ(top, c.top) << c.mode;
        EXPECT_EQ(bottom, c.bottom) << c.mode;
    }
}

TEST_F(DrawListAudioWaveTest, ModeSevenMarksWithGreenBarsAndNoTriangles)
{
    // An invisible envelope (alpha 0); the marker at ring index 4 (column c 5 from position 0) becomes a bar at
    // x + w − 1 − c = 2 over the band, green at alpha 229.
    std::vector<float> markers(9, 0.0f);
    markers[4] = 3.5f;
    cWaveRecord record;
    record.listA = float(history("quietA", std::vector<float>(9, 0.0f), 0));
    record.listC = float(history("markers", markers, 0));
    record.mode = 7, record.alpha = 0;
    cDataCanvas canvas(8, 20), reference(8, 20);
    draw(canvas, record.floats());
    const int32_t bar[4] = {2, 0, 1, 20};
    reference.bitmap.fillRect(bar, 0x53CE3E, 5, 229);
    EXPECT_EQ(canvas.pixels(), reference.pixels());
}

TEST_F(DrawListAudioWaveTest, MarkersAreTrianglesAtTheirLevel)
{
    // Width 20, height 40: half 20, centre 20; ring of 21, position 0; a marker at ring index 16 lies in column
    // c 5, x 15. Kind 3 is red and 4 high, kind 5 takes colour A, other kinds are green and 5 high. The tip of
    // the upper triangle lies level × half + size above the centre; a mirrored one points right below it (not
    // in mode 4).
    struct Case
    {
        float value, gain, mode;
        uint32_t colour;
        int32_t alpha;
        float level, size;
        bool mirrored;
    };
    for (const Case& c : {Case{3.5f, 1, 0, 0xC72A1A, 255, 0.5f, 4, true},
                          Case{3.5f, 0.5f, 0, 0xC72A1A, 255, 0.25f, 4, true},
                          Case{1.25f, 1, 2, 0x53CE3E, 206, 0.25f, 5, true},
                          Case{5.5f, 1, 0, 0x0000FF, 27, 0.5f, 4, true},
                          Case{3.5f, 1, 4, 0xC72A1A, 255, 0.5f, 4, false}})
    {
        std::vector<float> markers(21, 0.0f);
        markers[16] = c.value;
        cWaveRecord record;
        record.w = 20, record.h = 40, record.colourA = 0x0000FF, record.alpha = 0, record.mode = c.mode;
        record.listA = float(history("markA", std::vector<float>(21, 0.0f), 0));
        record.listC = float(history("mark", markers, 0));
        record.gain = float(floatObject("markGain", c.gain));
        cDataCanvas canvas(24, 48), reference(24, 48);
        draw(canvas, record.floats());
        sdBitmap& r = reference.bitmap;
        const float tip = 20.0f - (c.level * 20.0f + c.size);
        r.beginPath(15, tip - c.size / 2);
        r.lineTo(15, tip + c.size / 2);
        r.lineTo(15 + c.size, tip);
        r.fillPath(c.colour, 5, c.alpha);
        if (c.mirrored)
        {
            const float low = 20.0f + c.level * 20.0f + c.size;
            r.beginPath(14, low - 2.5f);
            r.lineTo(14, low + 2.5f);
            r.lineTo(19, low);
            r.fillPath(c.colour, 5, c.alpha);
        }
        EXPECT_EQ(canvas.pixels(), reference.pixels()) << c.value << " gain " << c.gain << " mode " << c.mode;
    }
    // The case the display is tuned on: kind 3 at level 0.5 has its tip 0.5 × 20 + 4 = 14 above the centre.
    std::vector<float> markers(21, 0.0f);
    markers[16] = 3.5f;
    cWaveRecord record;
    record.w = 20, record.h = 40, record.alpha = 0;
    record.listA = float(history("tipA", std::vector<float>(21, 0.0f), 0));
    record.listC = float(history("tip", markers, 0));
    record.gain = float(floatObject("tipGain", 1));
    cDataCanvas canvas(24, 48);
    draw(canvas, record.floats());
    // The upper triangle spans rows 4 to 8 at x 15, the mirrored one 31.5 to 36.5 at x 14.
    EXPECT_TRUE(nearColour(canvas.rgb(15, 5), 0xC72A1A));
    EXPECT_TRUE(nearColour(canvas.rgb(15, 6), 0xC72A1A));
    EXPECT_EQ(canvas.rgb(15, 3), 0u);
    EXPECT_EQ(canvas.rgb(15, 9), 0u);
    EXPECT_TRUE(nearColour(canvas.rgb(14, 33), 0xC72A1A));
    EXPECT_EQ(canvas.rgb(14, 30), 0u);
}

TEST_F(DrawListAudioWaveTest, StoreArrayHistoryDrawsNewestAtTheRight)
{
    // A history published as the audio side does: a model array with its id list, filled by pushes. One loud
    // value among silence: drawn as a trace, it rises at the right edge when it is the newest and at the left
    // when it is the oldest.
    for (const bool loudIsNewest : {true, false})
    {
        cModelArray meter;
        createModelArray(meter, resources.store, loudIsNewest ? "MeterNew" : "MeterOld", 9, true, 0.0f);
        for (int k = 0; k < 9; ++k)
            meter.push((loudIsNewest ? k == 8 : k == 0) ? 1.0f : 0.0f);
        expectLoudValueRises(store().find(loudIsNewest ? "MeterNewConf" : "MeterOldConf"), loudIsNewest);
    }
}

TEST_F(DrawListAudioWaveTest, RunningAudioHistoryDrawsNewestAtTheRight)
{
    // A history fed by audio batches (one point per batch at 64 kHz and 1 ms per point): a loud batch among
    // silent ones rises at the right when it came last, at the left when it came first.
    for (const bool loudIsNewest : {true, false})
    {
        EffectTest::cEffectBench bench(64000.0f);
        cAudioVizHistory history;
        history.init(bench.args("cEffect", "Root/Fx", "Fx_"), 9, "1", cAudioVizHistory::kModePeak, 1.0f);
        history.setSampleRate(64000.0f);
        Block::cAudioBatchBuffer batch{2};
        batch.fGain = 1.0f;
        for (int b = 0; b < 9; ++b)
        {
            const float level = (loudIsNewest ? b == 8 : b == 0) ? 1.0f : 0.0f;
            for (int32_t c = 0; c < 2; ++c)
                for (int32_t i = 0; i < Block::kBatchSize; ++i)
                    batch.fChannels[c][i] = level;
            history.process(batch);
        }
        resources.store = bench.store;
        expectLoudValueRises(bench.store->find("Fx_AudioVizHistory_1Conf"), loudIsNewest);
        resources.store.reset();
    }
}
