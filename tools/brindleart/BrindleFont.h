#pragma once
// Brindle's product font, rendered with FreeType into the bitmap-font image
// the window scans for glyphs: the 192 codes of the character list in one
// band, white ink with the glyphs' coverage as alpha on a transparent
// background, at least one empty column between glyphs and none inside one.

#include <cstdint>
#include <string>

#include "imaging/Bitmap.h"

namespace brindleart
{
/** The font image's height in window units; its baseline lies at three quarters of it. */
constexpr int32_t kFontImageHeight = 16;
/** FreeType's pixel size at single density. */
constexpr int32_t kFontPixelSize = 11;
/** Pixels added to every glyph's advance at single density (doubled at double density). */
constexpr int32_t kFontLetterSpacing = 1;
/** The first glyph's column at single density less the letter spacing (the loader's convention). */
constexpr int32_t kFontMargin = 32;

/** Renders the font image at scale 1 or 2 from a TrueType file; false with error set on failure. */
bool renderFont(const std::string& ttfPath, int32_t scale, sdBitmap& out, std::string& error);
} // namespace brindleart
