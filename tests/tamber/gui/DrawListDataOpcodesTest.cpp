#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "DrawListDataFixture.h"
#include "imaging/Bitmap.h"
#include "tamber/gui/DrawListStoreData.h"
#include "tamber/samples/TransientRecord.h"

namespace
{
const float kDataNaN = std::numeric_limits<float>::quiet_NaN();

/** A filled marker rectangle that a record's successor draws: shows where the walk went on. */
const std::vector<float> kSentinel = {1002, 62, 30, 2, 2, 0xFF0000, 1, 0, 0};

std::vector<float> joined(std::vector<float> a, const std::vector<float>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

cDrawListMidiEvent noteEvent(int32_t time, uint8_t status, uint8_t note, uint8_t velocity)
{
    return cDrawListMidiEvent{time, status, note, velocity, 0};
}

cTransientRecord transient(double frac, float transVal, float peakVal, float fpEnergy, float centroid)
{
    cTransientRecord t{};
    t.samplePosFrac = frac;
    t.transVal = transVal;
    t.peakVal = peakVal;
    t.fpEnergy = fpEnergy;
    t.spectralCentroid = centroid;
    for (int j = 0; j < 9; ++j)
        t.fingerPrint[j] = 0.1f * float(j + 1);
    return t;
}
} // namespace

using DrawListDataOpcodesTest = DrawListDataFixture;

TEST_F(DrawListDataOpcodesTest, StoreReaderTakesWholeUnitsAndAnswersEmptyForWhatIsNotThere)
{
    const int32_t bytes = bytesObject<uint8_t>("ten", {1, 0, 0, 0, 2, 0, 0, 0, 3, 0});
    std::vector<int32_t> ids;
    readStoreArray(resources.store.get(), bytes, ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2}));

    const int32_t number = floatObject("number", 4.5f);
    EXPECT_EQ(readStoreFloat(resources.store.get(), number), 4.5f);
    for (const int32_t missing : {-1, store().getObjectCount(), 1 << 30})
    {
        readStoreArray(resources.store.get(), missing, ids);
        EXPECT_TRUE(ids.empty()) << missing;
        EXPECT_EQ(readStoreFloat(resources.store.get(), missing), 0.0f) << missing;
    }
    readStoreArray(resources.store.get(), number, ids); // a float object holds no bytes
    EXPECT_TRUE(ids.empty());
    readStoreArray(nullptr, bytes, ids);
    EXPECT_TRUE(ids.empty());
}

TEST_F(DrawListDataOpcodesTest, RectBarsDrawOneBarPerCountStartedAndAdvancePastThem)
{
    // Rectangle {3, 2, 50, 20}; count 2.5 draws bars 0, 1 and 2, starting at trunc(k × 50 / 2.5 + 3).
    cDataCanvas canvas(64, 32);
    const std::vector<float> record = {1014, 3, 2, 50, 20, 0xFFFFFF, 1, 2.5f, 12, 1.7f, 10, 1.7f, 10, 0, 22};
    draw(canvas, joined(record, kSentinel));
    EXPECT_EQ(canvas.rgb(62, 30), 0xFF0000u) << "the walk went on at i + 15";
    for (const int32_t left : {3, 23, 43})
    {
        EXPECT_EQ(canvas.rgb(left, 5), 0xFFFFFFu) << left;
        EXPECT_EQ(canvas.rgb(left - 1, 5), 0u) << left;
    }
    // Tops and bottoms are truncated then moved by y: rows 3 to 11 for (1.7, 10).
    EXPECT_EQ(canvas.inkRows(10), (std::vector<int32_t>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // The third bar reaches past the rectangle (43 + 12 > 53) and the clip cuts it; the clip is given back.
    EXPECT_EQ(canvas.inkRows(52).front(), 2);
    EXPECT_TRUE(canvas.inkRows(53).empty());
    EXPECT_EQ(canvas.clip(), (std::array<int32_t, 4>{0, 0, 64, 32}));

    cDataCanvas none(64, 32);
    draw(none, joined({1014, 3, 2, 50, 20, 0xFFFFFF, 1, 0, 12}, kSentinel));
    EXPECT_EQ(none.inkColumns(), (std::vector<int32_t>{62, 63}));
}

TEST_F(DrawListDataOpcodesTest, RectBarsPastTheStorageDrawWhatIsThereAndEndTheWalk)
{
    cDataCanvas canvas(64, 32);
    std::vector<float> list = {1014, 0, 0, 64, 32, 0xFFFFFF, 1, 4, 4, 0, 10, 0, 10};
    EXPECT_NO_THROW(drawFromFloatSpec(resources.context(), canvas.bitmap, int32_t(list.size()), list, {}));
    EXPECT_EQ(canvas.inkColumns().size(), 8u) << "two bars of 4 pixels: the pairs that are there";
    EXPECT_EQ(canvas.clip(), (std::array<int32_t, 4>{0, 0, 64, 32}));
}

TEST_F(DrawListDataOpcodesTest, MusicalGridPutsBeatLinesAndSwingsTheOddOnes)
{
    struct Case
    {
        float swing;
        std::vector<int32_t> columns;
    };
    // x 8, width 64, 16 steps over one bar: lines at 0, ¼, ½, ¾ and 1 of the width; the first is 3 wide, one to
    // the left. Swing 0.75 moves the odd lines by 1/16 of the width (4 pixels).
    for (const Case& c : {Case{0.5f, {7, 8, 9, 24, 40, 56, 72}}, Case{0.75f, {7, 8, 9, 28, 40, 60, 72}},
                          Case{0.25f, {7, 8, 9, 20, 40, 52, 72}}})
    {
        cDataCanvas canvas(80, 8);
        draw(canvas, {1016, 8, 0, 64, 8, 0xFFFFFF, 1, 1, c.swing, 16});
        EXPECT_EQ(canvas.inkColumns(), c.columns) << c.swing;
    }
    for (const float steps : {0.0f, 3.0f}) // no steps, or none in a beat: nothing
    {
        cDataCanvas canvas(80, 8);
        draw(canvas, {1016, 8, 0, 64, 8, 0xFFFFFF, 1, 1, 0.5f, steps});
        EXPECT_TRUE(canvas.inkColumns().empty()) << steps;
    }
}

TEST_F(DrawListDataOpcodesTest, MusicalGridEndsWhateverTheLength)
{
    // Lengths that would put billions of lines (or never reach the end) still finish, within the rectangle.
    for (const float length : {1e9f, -1.0f, INFINITY, -INFINITY, kDataNaN, 1e-30f})
        for (const float steps : {16.0f, -16.0f, 2147483520.0f})
        {
            cDataCanvas canvas(80, 8);
            draw(canvas,
                 joined({1016, 8, 0, 64, 8, 0xFFFFFF, 1, length, 0.5f, steps}, {1002, 79, 7, 1, 1, 0xFF, 1, 0, 0}));
            EXPECT_EQ(canvas.rgb(79, 7), 0xFFu) << length << " " << steps;
        }
}

TEST_F(DrawListDataOpcodesTest, MidiDataDrawsNoteOnsByLaneWithTheirVelocity)
{
    // Width 100, height 60, one bar (1920 ticks): lanes of 10 pixels; a note in the last 4 pixels (t ≥ 0.96) is a
    // 4-pixel block at x 96 in its lane. Note 36 lies in lane 5.
    struct Case
    {
        cDrawListMidiEvent event;
        float length;
        int32_t alpha; // −1: nothing drawn
    };
    for (const Case& c : {Case{noteEvent(1900, 0x90, 36, 0), 1, 127}, Case{noteEvent(1900, 0x93, 36, 127), 1, 255},
                          Case{noteEvent(1920, 0x90, 36, 64), 1, 191}, Case{noteEvent(1921, 0x90, 36, 127), 1, -1},
                          Case{noteEvent(1900, 0x80, 36, 127), 1, -1}, Case{noteEvent(1900, 0x90, 36, 127), 0, -1}})
    {
        const int32_t id = bytesObject("take", std::vector<cDrawListMidiEvent>{c.event});
        cDataCanvas canvas(100, 60), reference(100, 60);
        draw(canvas, {1015, 0, 0, 100, 60, 0xFFFFFF, 1, c.length, float(id), 0, 5});
        if (c.alpha >= 0)
        {
            const int32_t block[4] = {96, 50, 4, 10};
            reference.bitmap.fillRect(block, 0xFFFFFF, 5, c.alpha);
        }
        EXPECT_EQ(canvas.pixels(), reference.pixels()) << c.event.time << " " << int(c.event.velocity);
    }

    // Earlier notes are triangles pointing right from t × w, in their lane only.
    const int32_t id = bytesObject("take", std::vector<cDrawListMidiEvent>{noteEvent(960, 0x90, 36, 127),
                                                                           noteEvent(480, 0x90, 70, 127)});
    cDataCanvas canvas(100, 60);
    draw(canvas, {1015, 0, 0, 100, 60, 0xFFFFFF, 1, 1, float(id), 0, 5});
    EXPECT_FALSE(canvas.inkRows(50).empty());
    EXPECT_GE(canvas.inkRows(50).front(), 50) << "note 36: lane 5, rows 50 to 59";
    EXPECT_FALSE(canvas.inkRows(25).empty());
    EXPECT_GE(canvas.inkRows(25).front(), 20) << "note 70: lane 2, rows 20 to 29";
    EXPECT_LT(canvas.inkRows(25).back(), 30);
    EXPECT_TRUE(canvas.inkRows(49).empty());
    EXPECT_TRUE(canvas.inkRows(53).empty()) << "the triangle is 2 % of the width long";
}

TEST_F(DrawListDataOpcodesTest, MidiDataScatterStylesStayInsideTheirShapes)
{
    // Velocity 127 puts a note on the top line, velocity 0 on the bottom one; lane 5 is a ring with a black
    // centre, lane 4 a cross.
    const int32_t id = bytesObject("take", std::vector<cDrawListMidiEvent>{noteEvent(960, 0x90, 36, 64),
                                                                           noteEvent(480, 0x90, 38, 64)});
    cDataCanvas canvas(100, 60);
    draw(canvas, {1015, 0, 0, 100, 60, 0xFFFFFF, 1, 1, float(id), 1, 10});
    const float y = (64.0f / -127.0f + 1.0f) * 60.0f;
    EXPECT_LT(canvas.rgb(50, int32_t(y)) & 0xFF, 0x10u) << "the kick's centre is black";
    EXPECT_NE(canvas.rgb(50 + 6, int32_t(y)), 0u) << "inside the kick's ring";
    EXPECT_NE(canvas.rgb(25, int32_t(y)), 0u) << "the centre of the cross";
    EXPECT_EQ(canvas.rgb(25, int32_t(y) - 4), 0u) << "above the cross's centre, between its arms";
}

TEST_F(DrawListDataOpcodesTest, FFTHeatStripColoursEachBin)
{
    const int32_t id = binList("bins", {0.0f, 0.2f, 0.5f, 0.9f, 1.5f});
    const uint32_t background = 0x00406080;
    cDataCanvas canvas(60, 4, background), reference(60, 4, background);
    draw(canvas, {1018, 0, 0, 50, 4, float(id), 5, 0, 2, 0});
    const uint32_t heat[] = {0x000000, 0x0000FF, 0xFF007F, 0xFFFF7F, 0xFFFFFF};
    for (int32_t k = 0; k < 5; ++k)
    {
        const int32_t bar[4] = {k * 10, 0, 10, 4};
        reference.bitmap.fillRect(bar, heat[k], 0, 229);
    }
    EXPECT_EQ(canvas.pixels(), reference.pixels());

    // More bins asked than the list names: the bins it names, no more.
    cDataCanvas more(60, 4, background);
    draw(more, {1018, 0, 0, 100, 4, float(id), 10, 0, 2, 0});
    EXPECT_EQ(more.pixels(), reference.pixels());

    // A bin whose id names no store object reads as 0: black, as bin 0 above.
    const int32_t text = bytesObject("x", std::vector<int32_t>{});
    const int32_t partly = bytesObject("partly", std::vector<int32_t>{-1, -1, 99999, text});
    cDataCanvas missing(60, 4, background), missingReference(60, 4, background);
    draw(missing, {1018, 0, 0, 20, 4, float(partly), 2, 0, 2, 0});
    const int32_t firstBar[4] = {0, 0, 10, 4}, secondBar[4] = {10, 0, 10, 4};
    missingReference.bitmap.fillRect(firstBar, 0x000000, 0, 229);
    missingReference.bitmap.fillRect(secondBar, 0x000000, 0, 229);
    EXPECT_EQ(missing.pixels(), missingReference.pixels());

    // No bins, a short list, an id naming nothing, an unknown style: nothing.
    const int32_t shortList = bytesObject("short", std::vector<int32_t>{-1, -1});
    for (const std::vector<float>& record :
         {std::vector<float>{1018, 0, 0, 50, 4, float(id), 0, 0, 2, 0}, {1018, 0, 0, 50, 4, float(id), -5, 0, 2, 0},
          {1018, 0, 0, 50, 4, float(id), kDataNaN, 0, 2, 0}, {1018, 0, 0, 50, 4, float(shortList), 5, 0, 2, 0},
          {1018, 0, 0, 50, 4, 99999, 5, 0, 2, 0}, {1018, 0, 0, 50, 4, float(id), 5, 0, 3, 0}})
    {
        cDataCanvas empty(60, 4, background);
        draw(empty, record);
        EXPECT_EQ(empty.pixels(), std::vector<uint32_t>(240, background)) << record[6] << " " << record[8];
    }
}

TEST_F(DrawListDataOpcodesTest, FFTCentredBarsHaveEvenHeightsAndTheirValueAsAlpha)
{
    const std::vector<float> values = {0.2f, 0.3f, 0.5f, 1.0f};
    const int32_t id = binList("bins", values);
    cDataCanvas canvas(40, 20);
    draw(canvas, {1018, 0, 0, 40, 15, float(id), 4, 2, 1, 0xFFFFFF});
    for (size_t k = 0; k < values.size(); ++k)
    {
        const int32_t column = int32_t(k) * 10 + 1;
        const std::vector<int32_t> rows = canvas.inkRows(column);
        int32_t height = int32_t(values[k] * 15.0f);
        height += height & 1;
        ASSERT_EQ(int32_t(rows.size()), height) << k;
        EXPECT_EQ(rows.front(), int32_t((15.0f - values[k] * 15.0f) * 0.5f)) << k;
        const uint32_t grey = canvas.rgb(column, rows.front()) & 0xFF;
        EXPECT_NEAR(double(grey), double(int32_t(values[k] * 255.0f)), 1.0) << k;
        EXPECT_TRUE(canvas.inkRows(int32_t(k) * 10 + 6).empty()) << "the gap of 2 on each side: width 10 − 4";
    }
}

TEST_F(DrawListDataOpcodesTest, SpliceAudioPeaksTakeTheFullHeightWithoutDetails)
{
    const int32_t peaks = bytesObject("peaks", std::vector<float>(8, 1.0f));
    cDataCanvas plain(12, 40), detailed(12, 40);
    draw(plain, {1019, 2, 0, 8, 40, 0xFFFFFF, 1, 0xFF0000, 1, float(peaks), -1, 0, 0, 0, 0, 0, 0, 0});
    draw(detailed, {1019, 2, 0, 8, 40, 0xFFFFFF, 1, 0xFF0000, 1, float(peaks), -1, 0, 0, 0, 1, 0, 0, 0});
    std::vector<int32_t> all(40), top(20);
    for (int32_t k = 0; k < 40; ++k)
        all[size_t(k)] = k;
    for (int32_t k = 0; k < 20; ++k)
        top[size_t(k)] = k;
    EXPECT_EQ(plain.inkRows(5), all);
    EXPECT_EQ(detailed.inkRows(5), top) << "the details' band of 20 pixels below";
    EXPECT_EQ(plain.inkColumns(), (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 9}));

    // Fewer peaks than pixels: only the peaks there are, from the left; a width of 0 or below draws none.
    cDataCanvas fewer(12, 40);
    draw(fewer, {1019, 2, 0, 100, 40, 0xFFFFFF, 1, 0xFF0000, 1, float(peaks), -1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(fewer.inkColumns(), (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    for (const float w : {0.0f, -8.0f})
    {
        cDataCanvas none(12, 40);
        draw(none, {1019, 2, 0, w, 40, 0xFFFFFF, 1, 0xFF0000, 1, float(peaks), -1, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_TRUE(none.inkColumns().empty()) << w;
    }
}

TEST_F(DrawListDataOpcodesTest, SpliceAudioMarksTransientsAboveAllThreeThresholds)
{
    // Thresholds 0.5 each: only the record strictly above all three becomes a marker; without details it is one
    // line of the marker colour.
    const int32_t list = bytesObject("transients", std::vector<cTransientRecord>{
                                                        transient(0.1, 0.6f, 0.6f, 0.6f, 1), // marker
                                                        transient(0.3, 0.5f, 0.6f, 0.6f, 1),
                                                        transient(0.5, 0.6f, 0.5f, 0.6f, 1),
                                                        transient(0.7, 0.6f, 0.6f, 0.5f, 1),
                                                    });
    cDataCanvas canvas(100, 40), reference(100, 40);
    draw(canvas, {1019, 0, 0, 100, 40, 0xFFFFFF, 1, 0xFF0000, 1, -1, float(list), 0.5f, 0.5f, 0.5f, 0, 0, 0, 0});
    const int32_t line[4] = {10, 0, 1, 40};
    reference.bitmap.fillRect(line, 0xFF0000, 5, 255);
    EXPECT_EQ(canvas.pixels(), reference.pixels());
}

TEST_F(DrawListDataOpcodesTest, SpliceAudioDetailsShowFingerPrintAndTexts)
{
    // Two markers: centroids 2 and 4 print as 0.500 and 1.000 of the largest, energies with two decimals, with a
    // point whatever the host's locale.
    cCommaLocale commaLocale;
    ASSERT_COMMA_LOCALE(commaLocale);
    const int32_t list = bytesObject("transients", std::vector<cTransientRecord>{
                                                        transient(0.1, 1, 1, 1.25f, 2),
                                                        transient(0.6, 1, 1, 0.5f, 4),
                                                    });
    cDataCanvas canvas(200, 40), reference(200, 40);
    draw(canvas, {1019, 0, 0, 200, 40, 0x00FF00, 1, 0xFF0000, 0.5f, -1, float(list), 0, 0, 0, 1, 0, 0, 0});
    sdBitmap& r = reference.bitmap;
    const struct
    {
        int32_t column;
        const char* centroid;
        const char* energy;
    } markers[] = {{20, "0.500", "1.25"}, {120, "1.000", "0.50"}};
    for (const auto& m : markers)
    {
        const int32_t line[4] = {m.column, 0, 1, 40};
        r.fillRect(line, 0xFF0000, 5, 127);
        for (int32_t j = 0; j < 9; ++j)
        {
            const int32_t height = std::max(1, int32_t(0.1f * float(j + 1) * 40.0f * 0.25f));
            const int32_t bar[4] = {m.column + 1 + 2 * j, 40 - height, 1, height};
            r.fillRect(bar, 0x00FF00, 5, 127);
        }
        r.drawText(m.centroid, builtInFont->font, m.column + 20, 39, 0x00FF00, 0, 0, 5, 255);
        r.drawText(m.energy, builtInFont->font, m.column + 20, 30, 0x00FF00, 0, 0, 5, 255);
    }
    EXPECT_EQ(canvas.pixels(), reference.pixels());
}

TEST_F(DrawListDataOpcodesTest, GonioRingStrokesItsPointsRoundTheCentre)
{
    // Four points of value 1 in {0, 0, 100, 100}: the diamond through (50, 100), (100, 50), (50, 0), (0, 50).
    const int32_t a = pointList("a", {1, 1, 1, 1});
    const auto diamond = [](sdBitmap& b, float cx) {
        b.beginStroke(cx, 100, 2);
        b.strokeLineTo(cx + 50, 50);
        b.strokeLineTo(cx, 0);
        b.strokeLineTo(cx - 50, 50);
        b.strokeLineTo(cx, 100);
        b.strokePath(0xFFFFFF, 5, 255);
    };
    cDataCanvas reference(101, 101);
    diamond(reference.bitmap, 50);
    // The record's count, or more than the list names (the points named are drawn).
    for (const float count : {4.0f, 40.0f})
    {
        cDataCanvas canvas(101, 101);
        draw(canvas, {1020, 0, 0, 100, 100, 2, 0xFFFFFF, 1, float(a), -1, count, 0});
        EXPECT_EQ(canvas.pixels(), reference.pixels()) << count;
        EXPECT_EQ(canvas.rgb(50, 50), 0u);
        EXPECT_NE(canvas.rgb(75, 25), 0u);
    }
    for (const float count : {0.0f, -3.0f, kDataNaN})
    {
        cDataCanvas canvas(101, 101);
        draw(canvas, {1020, 0, 0, 100, 100, 2, 0xFFFFFF, 1, float(a), -1, count, 0});
        EXPECT_TRUE(canvas.inkColumns().empty()) << count;
    }

    // Two rings: A shifted left and B right by trunc((w + 4) / 8) = 13.
    const int32_t b = pointList("b", {1, 1, 1, 1});
    cDataCanvas two(101, 101), twoReference(101, 101);
    draw(two, {1020, 0, 0, 100, 100, 2, 0xFFFFFF, 1, float(a), float(b), 4, 1});
    diamond(twoReference.bitmap, 37);
    diamond(twoReference.bitmap, 63);
    EXPECT_EQ(two.pixels(), twoReference.pixels());
}
