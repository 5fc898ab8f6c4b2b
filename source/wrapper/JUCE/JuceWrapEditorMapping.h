#pragma once
// How the editor maps between its own pixels and the scripted window's units:
// the editor size for a window size and zoom, the editor area a window
// rectangle repaints, the names keys are sent to scripts by and the scale of
// wheel movements. The editor component applies them; they hold no state.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <string>

/** Wheel deltas reach the window multiplied by this (negated for a reversed wheel). */
constexpr float kEditorWheelFactor = 2.8444445f;

/** The editor's pixel size for a window and the zoom that maps between them. */
struct cEditorSize
{
    int32_t windowWidth = 1;
    int32_t windowHeight = 1;
    int32_t width = 1;
    int32_t height = 1;
    /** Editor width / window width: window units are editor pixels divided by it. */
    float effectiveZoom = 1.0f;
};

/** The editor size for a window w × h at zoom z: trunc(z × w) × trunc(z × h) in single precision. A side below 1
    counts as 1, and a zoom that is not a positive number as 1, so the effective zoom is never a division by 0. */
cEditorSize editorSizeFor(int32_t w, int32_t h, float zoom);

/** The editor area that repainting the window rectangle (x, y, w, h) covers at effective zoom z, inside an editor
    of editorWidth × editorHeight: unchanged at zoom 1, else widened by a pixel above and left and two below and
    right, and cut at the editor's edges. Empty when nothing is to be repainted. */
juce::Rectangle<int> editorRepaintArea(int32_t x, int32_t y, int32_t w, int32_t h, float zoom, int32_t editorWidth,
                                       int32_t editorHeight);

/** The name a key press is sent to scripts by: "Key_Escape", "Key_Return", "Key_Space", "Key_Up", "Key_Down",
    "Key_Left", "Key_Right"; else the typed character in UTF-8; else JUCE's description of the press. */
std::string editorKeyName(const juce::KeyPress& key);

/** The wheel's deltas as the window gets them. */
inline float editorWheelDelta(float delta, bool reversed)
{
    return delta * (reversed ? -kEditorWheelFactor : kEditorWheelFactor);
}
