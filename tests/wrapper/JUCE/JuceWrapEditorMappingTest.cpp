// The editor's mapping between its pixels and the window's units, checked against values worked out by hand.

#include "wrapper/JUCE/JuceWrapEditorMapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

// Checks the free functions that translate between editor pixels and window units: editor size,
// repaint area, key names and wheel deltas. They are called with plain values and keep nothing
// between calls, so the cases are independent and need no display. The size cases matter to the
// others, since the effective zoom they establish is what turns a mouse position into a window
// point.
TEST(JuceWrapEditorMappingTest, EditorSizeIsTheTruncatedZoomedWindow)
{
    struct cCase
    {
        int32_t w, h;
        float zoom;
        int32_t windowWidth, windowHeight, width, height;
        // Editor width over window width after truncation, not the zoom asked for: 301 at 1.33
        // gives 400 pixels, and 400 / (400 / 301) leads back to exactly 301, where 400 / 1.33
        // would stop near 300.75.
        float effectiveZoom;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Window sides below 1 become 1 before scaling, so a height of -5 at zoom 2 gives 2 pixels. A
    // zoom that is zero, negative, NaN or infinite counts as 1. At 0.001 the width 0.4 truncates
    // to 0 and is raised to 1, hence the effective zoom of 1 / 400.
    const std::vector<cCase> cases = {
        {400, 300, 1.5f, 400, 300, 600, 450, 1.5f},
        {301, 200, 1.33f, 301, 200, 400, 266, 400.0f / 301.0f}, // 400.33 and 266.0 cut to whole pixels
        {400, 300, 1.0f, 400, 300, 400, 300, 1.0f},
        {400, 300, 2.0f, 400, 300, 800, 600, 2.0f},
        // No size or no usable zoom: never a division by 0.
        {0, 300, 1.0f, 1, 300, 1, 300, 1.0f},
        {400, -5, 2.0f, 400, 1, 800, 2, 2.0f},
        {400, 300, 0.0f, 400, 300, 400, 300, 1.0f},
        {400, 300, -2.0f, 400, 300, 400, 300, 1.0f},
        {400, 300, nan, 400, 300, 400, 300, 1.0f},
        {400, 300, inf, 400, 300, 400, 300, 1.0f},
        {400, 300, 0.001f, 400, 300, 1, 1, 1.0f / 400.0f}, // a vanishing side keeps one pixel
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " at " << c.zoom);
        const cEditorSize size = editorSizeFor(c.w, c.h, c.zoom);
        EXPECT_EQ(c.windowWidth, size.windowWidth);
        EXPECT_EQ(c.windowHeight, size.windowHeight);
        EXPECT_EQ(c.width, size.width);
        EXPECT_EQ(c.height, size.height);
        EXPECT_FLOAT_EQ(c.effectiveZoom, size.effectiveZoom);
    }
    // A mouse at editor pixel (150, 75) at zoom 1.5 is window point (100, 50).
    const cEditorSize zoomed = editorSizeFor(400, 300, 1.5f);
    EXPECT_FLOAT_EQ(100.0f, 150.0f / zoomed.effectiveZoom);
    EXPECT_FLOAT_EQ(50.0f, 75.0f / zoomed.effectiveZoom);
}

TEST(JuceWrapEditorMappingTest, RepaintAreaWidensScaledRectanglesAndStaysInTheEditor)
{
    struct cCase
    {
        const char* name;
        int32_t x, y, w, h;
        float zoom;
        int32_t editorWidth, editorHeight;
        juce::Rectangle<int> expected;
    };
    // At a zoom other than 1 the scaled rectangle grows by a pixel on each side: x 10 and width 5
    // at zoom 2 become 20 - 1 = 19 and 10 + 2 = 12. At the far edge, x 390 at 1.5 starts at 584,
    // so the width of 17 is cut to 600 - 584 = 16. Zoom 1 needs no margin, as no edge falls
    // between pixels.
    const std::vector<cCase> cases = {
        {"zoom 2", 10, 10, 5, 5, 2.0f, 800, 600, {19, 19, 12, 12}},
        {"zoom 1 unchanged", 10, 10, 5, 5, 1.0f, 400, 300, {10, 10, 5, 5}},
        {"at the origin", 0, 0, 5, 5, 2.0f, 800, 600, {0, 0, 12, 12}},
        {"half a pixel from the origin", 1, 1, 4, 4, 0.5f, 200, 150, {0, 0, 4, 4}},
        {"fractional zoom", 3, 7, 10, 10, 1.5f, 600, 450, {3, 9, 17, 17}},
        {"cut at the far edges", 390, 290, 10, 10, 1.5f, 600, 450, {584, 434, 16, 16}},
        {"beyond the editor", 500, 10, 5, 5, 2.0f, 800, 600, {}},
        {"left of the editor at zoom 1", -5, 0, 10, 10, 1.0f, 400, 300, {}},
        {"partly below at zoom 1", 390, 290, 20, 20, 1.0f, 400, 300, {390, 290, 10, 10}},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const juce::Rectangle<int> area = editorRepaintArea(c.x, c.y, c.w, c.h, c.zoom, c.editorWidth, c.editorHeight);
        // Rectangle equality also compares positions, so an empty result is tested for emptiness
        // alone; where it lies does not matter.
        if (c.expected.isEmpty())
            EXPECT_TRUE(area.isEmpty()) << area.toString();
        else
            EXPECT_EQ(c.expected, area) << area.toString();
    }
}

TEST(JuceWrapEditorMappingTest, KeysAreNamedByTheirRoleTheirTextOrTheirDescription)
{
    struct cCase
    {
        juce::KeyPress key;
        std::string name;
    };
    const juce::ModifierKeys none;
    // The order of the rules shows where several could apply: Return and Space carry a text
    // character but still get their role names. Other keys with text are named by it in UTF-8, and
    // F1, which has none, falls back to JUCE's description, modifiers included.
    const std::vector<cCase> cases = {
        {juce::KeyPress(juce::KeyPress::escapeKey), "Key_Escape"},
        {juce::KeyPress(juce::KeyPress::returnKey, none, '\r'), "Key_Return"},
        {juce::KeyPress(juce::KeyPress::spaceKey, none, ' '), "Key_Space"},
        {juce::KeyPress(juce::KeyPress::upKey), "Key_Up"},
        {juce::KeyPress(juce::KeyPress::downKey), "Key_Down"},
        {juce::KeyPress(juce::KeyPress::leftKey), "Key_Left"},
        {juce::KeyPress(juce::KeyPress::rightKey), "Key_Right"},
        {juce::KeyPress('a', none, 'a'), "a"},
        {juce::KeyPress('A', juce::ModifierKeys(juce::ModifierKeys::shiftModifier), 'A'), "A"},
        {juce::KeyPress(0xE9, none, 0xE9), "\xC3\xA9"},        // é in UTF-8
        {juce::KeyPress(0x20AC, none, 0x20AC), "\xE2\x82\xAC"}, // € in UTF-8
        {juce::KeyPress(juce::KeyPress::F1Key), "F1"},
        {juce::KeyPress(juce::KeyPress::F1Key, juce::ModifierKeys(juce::ModifierKeys::ctrlModifier), 0), "ctrl + F1"},
    };
    for (const cCase& c : cases)
        EXPECT_EQ(c.name, editorKeyName(c.key)) << c.key.getTextDescription();
}

TEST(JuceWrapEditorMappingTest, WheelDeltasAreScaledAndNegatedWhenReversed)
{
    EXPECT_FLOAT_EQ(2.8444445f, editorWheelDelta(1.0f, false));
    EXPECT_FLOAT_EQ(-2.8444445f, editorWheelDelta(1.0f, true));
    EXPECT_FLOAT_EQ(-0.5f * 2.8444445f, editorWheelDelta(-0.5f, false));
    // Reversal flips the sign whatever the direction, so a negative delta comes out positive: -0.5
    // gives about 1.4222.
    EXPECT_FLOAT_EQ(0.5f * 2.8444445f, editorWheelDelta(-0.5f, true));
    // The float comparison treats 0 and -0 as equal, so negating a zero delta passes too.
    EXPECT_FLOAT_EQ(0.0f, editorWheelDelta(0.0f, true));
}
