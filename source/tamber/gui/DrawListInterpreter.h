#pragma once
// The draw-list interpreter: renders a script's draw list onto a bitmap. A
// draw list is a flat array of floats holding numbered records one after the
// other (each starts with its opcode, then its fields) and an array of texts
// that the text records consume in order.
//
// Conventions: the opcode and "int" fields are floats truncated toward zero
// (saturated: NaN is 0, a value beyond the int32 range its nearest end);
// colours are 0xRRGGBB; an alpha field of 0..1 becomes trunc(alpha × 255)
// AND 0xFF. Records are read through one bounds-checked reader: a record whose
// fields reach past the list's storage ends the walk quietly, keeping what was
// drawn before it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tamber/gui/DrawListContext.h"

class sdBitmap;

enum eDrawingOpcode : int32_t
{
    eDrawingOpcode_drawBitmapTint = 1000,
    eDrawingOpcode_drawText = 1001,
    eDrawingOpcode_drawFilledRect = 1002,
    eDrawingOpcode_drawRect = 1003,
    eDrawingOpcode_drawLine = 1004,
    eDrawingOpcode_drawPolygon = 1005,
    eDrawingOpcode_drawCircle = 1006,
    eDrawingOpcode_pushClipRect = 1007,
    eDrawingOpcode_popClipRect = 1008,
    eDrawingOpcode_degradeRect = 1009,
    eDrawingOpcode_drawVectorKnob = 1010,
    eDrawingOpcode_drawVectorDial = 1011,
    eDrawingOpcode_drawDelerbGraph = 1012,
    eDrawingOpcode_drawTextBox = 1013,
    eDrawingOpcode_drawRectBars = 1014,
    eDrawingOpcode_drawMidiData = 1015,
    eDrawingOpcode_drawMusicalGrid = 1016,
    eDrawingOpcode_drawAudioWave = 1017,
    eDrawingOpcode_drawFFT = 1018,
    eDrawingOpcode_drawSpliceAudio = 1019,
    eDrawingOpcode_drawGonioRing = 1020,
    eDrawingOpcode_drawFilledCircle = 1022,
    eDrawingOpcode_setCircleAsState = 1023,
    eDrawingOpcode_clearCircleState = 1024,
    eDrawingOpcode_drawCircleState = 1025,
    eDrawingOpcode_drawWaveform = 1027,
};

/** The spare zero floats and empty texts stored after a draw list's own entries before it is interpreted: a record
    that starts near the end reads them, not the next list. */
constexpr size_t kSpareEntries = 20;

/** The deepest the clip stack grows: a push beyond it leaves the clip as it is and is not recorded, and the pop
    that matches it does nothing, so the pairs after it still match. */
constexpr size_t kMaxClipDepth = 256;

/**
 * Interprets the first count floats of a draw list (floats is the list's whole storage, spare floats included)
 * onto destination, reading the tables through context. Throws "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH
 * OPCODE!" for an opcode no handler serves, and the text, font and bitmap errors of the records; what was drawn
 * before stays. The clip stack carries over from walk to walk (a batch may pop what an earlier one pushed), but a
 * walk that ends early, by an error or a record cut off at the end, leaves it no deeper than it found it: a list
 * that fails the same way at every paint does not grow it.
 */
void drawFromFloatSpec(const cDrawListContext& context, sdBitmap& destination, int32_t count,
                       std::span<const float> floats, const std::vector<std::string>& strings);

/** A draw-list float as an int: truncated toward zero, NaN 0, out-of-range values the nearest int32. */
int32_t drawListInt(float value) noexcept;

/**
 * The first n bytes of text (at most its length) from UTF-8 to Latin-1 as the text records print them: a
 * two-byte sequence becomes its code when that is at most 0xFF, else 0x01; a three- or four-byte sequence
 * becomes 0x01. overrun tells whether such a longer sequence ran past the n bytes. A negative n throws
 * std::length_error.
 */
std::string drawListLatin1(const std::string& text, int32_t n, bool& overrun);
