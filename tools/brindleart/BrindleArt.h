#pragma once
// Brindle's window art, drawn with the project's imaging library: the knob
// strip, the switch strip and the background panel, each at single and double
// density. The geometry below is what the window script's layout table
// ("BrindleLayout.lua": knob frame, pointer tip) and the tests rely on.

#include <cstdint>
#include <string>

#include "imaging/Bitmap.h"

namespace brindleart
{
/** Frames of the knob strip: frame i shows the value i / 63. */
constexpr int32_t kKnobFrames = 64;
/** One knob frame's side in window units. */
constexpr int32_t kKnobFrame = 64;
/** Radius of the knob's body; its one-pixel ring lies just inside it. */
constexpr float kKnobBodyRadius = 24.0f;
/** The value arc's outer radius and width. */
constexpr float kKnobArcRadius = 31.0f;
constexpr float kKnobArcWidth = 4.0f;
/** The pointer runs from the body's rim to this fraction of the way to the centre. */
constexpr float kKnobPointerReach = 0.6f;
constexpr float kKnobPointerWidth = 4.0f;
/** The value arc and the pointer sweep from −135° to +135° (clockwise from 12 o'clock). */
constexpr float kKnobStartDegrees = -135.0f;
constexpr float kKnobSweepDegrees = 270.0f;

/** One switch frame in window units; frame 0 is off, frame 1 on. */
constexpr int32_t kSwitchWidth = 48;
constexpr int32_t kSwitchHeight = 24;

/** The window's size in window units. */
constexpr int32_t kPanelWidth = 800;
constexpr int32_t kPanelHeight = 480;

/** The pointer's angle in degrees for knob frame i. */
constexpr float knobFrameDegrees(int32_t frame)
{
    return kKnobStartDegrees + kKnobSweepDegrees * float(frame) / float(kKnobFrames - 1);
}

/** The knob strip: 64 frames stacked vertically, at scale 1 or 2. */
void drawKnobStrip(sdBitmap& out, int32_t scale);
/** The switch strip: off above on, at scale 1 or 2. */
void drawSwitchStrip(sdBitmap& out, int32_t scale);
/** The background panel: a dark gradient with a frame, at scale 1 or 2. */
void drawPanel(sdBitmap& out, int32_t scale);

/**
 * Turns the colours of pixels drawn over transparent black (the rasteriser blends the colour towards the
 * destination's, which is black there) back into straight-alpha colours; pixels within a few steps of opaque
 * become opaque.
 */
void unpremultiply(sdBitmap& image);

/** Writes an image as an 8-bit RGBA PNG; false with error set on failure. */
bool writePng(const sdBitmap& image, const std::string& path, std::string& error);
} // namespace brindleart
