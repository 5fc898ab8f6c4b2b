/*
 * Converts sizes, areas and keys between the window's terms and the editor's. editorSizeFor
 * settles the pixel size and the zoom that really results from it, and editorRepaintArea scales a
 * window rectangle by a zoom and cuts it to an editor size. The functions share no state, so the
 * caller passes in matching values.
 */
#include "wrapper/JUCE/JuceWrapEditorMapping.h"

#include <algorithm>
#include <cmath>

cEditorSize editorSizeFor(int32_t w, int32_t h, float zoom)
{
    cEditorSize size;
    size.windowWidth = std::max<int32_t>(w, 1);
    size.windowHeight = std::max<int32_t>(h, 1);
    // NaN or infinity would make the integer casts below undefined.
    const float z = std::isfinite(zoom) && zoom > 0.0f ? zoom : 1.0f;
    // A zoom so small that a side vanishes still leaves the editor one pixel.
    size.width = std::max<int32_t>(static_cast<int32_t>(z * static_cast<float>(size.windowWidth)), 1);
    size.height = std::max<int32_t>(static_cast<int32_t>(z * static_cast<float>(size.windowHeight)), 1);
    // Taken from the truncated width, so it can differ from zoom: 333 wide at 1.5 gives 499 pixels
    // and about 1.4985.
    size.effectiveZoom = static_cast<float>(size.width) / static_cast<float>(size.windowWidth);
    return size;
}

juce::Rectangle<int> editorRepaintArea(int32_t x, int32_t y, int32_t w, int32_t h, float zoom, int32_t editorWidth,
                                       int32_t editorHeight)
{
    int32_t left = x;
    int32_t top = y;
    int32_t width = w;
    int32_t height = h;
    if (zoom != 1.0f)
    {
        // Neighbouring pixels share window pixels once scaled: a pixel more on every side keeps seams clean.
        const auto floorLess1 = [zoom](int32_t v) {
            const auto scaled = static_cast<int32_t>(std::floor(static_cast<float>(v) * zoom));
            return scaled < 1 ? 0 : scaled - 1;
        };
        left = floorLess1(x);
        top = floorLess1(y);
        // One of the 2 makes up for left having moved back, the other reaches past the far edge: x
        // 10 and w 20 at zoom 1.5 give 14 to 46 around the exact 15 to 45.
        width = std::min(static_cast<int32_t>(std::ceil(static_cast<float>(w) * zoom)) + 2, editorWidth - left);
        height = std::min(static_cast<int32_t>(std::ceil(static_cast<float>(h) * zoom)) + 2, editorHeight - top);
    }
    if (left < 0 || height < 0)
        return {};
    return juce::Rectangle<int>(left, top, width, height).getIntersection({0, 0, editorWidth, editorHeight});
}

std::string editorKeyName(const juce::KeyPress& key)
{
    // Named keys are tested before the text character, because Return or Space carries a character
    // too and would be sent as that.
    const int code = key.getKeyCode();
    if (code == juce::KeyPress::escapeKey)
        return "Key_Escape";
    if (code == juce::KeyPress::returnKey)
        return "Key_Return";
    if (code == juce::KeyPress::spaceKey)
        return "Key_Space";
    if (code == juce::KeyPress::upKey)
        return "Key_Up";
    if (code == juce::KeyPress::downKey)
        return "Key_Down";
    if (code == juce::KeyPress::leftKey)
        return "Key_Left";
    if (code == juce::KeyPress::rightKey)
        return "Key_Right";
    if (const juce::juce_wchar character = key.getTextCharacter(); character != 0)
        return juce::String::charToString(character).toStdString();
    return key.getTextDescription().toStdString();
}
