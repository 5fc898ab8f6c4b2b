#pragma once
// What the user-resource cache loads for the GUI: bitmaps (type 0) and fonts
// (type 1) from resource files, and bitmaps derived from a cached bitmap by a
// command (the post-processor of all six derived kinds). The cache itself
// only knows keys and sizes; registerGUIResourceLoaders gives it these.

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/Font.h"
#include "tamber/globals/TamberGlobalsUserResources.h"

/** A font as the cache holds it, with the blend mode its name asks for (5, paint through the glyphs, unless named). */
class cTamberGUIFont : public iUserResourceBase
{
public:
    ~cTamberGUIFont() override;

    sdFont font;
    int32_t blendMode = 5;
};

/**
 * Loads a GUI bitmap: the name's attributes, JPEG exactly when the name ends in ".jpg" (any case), else
 * PNG, BMP or TGA; scale 2.0 for a retina name. Its pixel bytes are added to the pixel-data counter.
 */
void loadGUIBitmapResource(std::shared_ptr<iUserResourceBase>& out, pResourceInputStream stream, const char* path,
                           const std::string& extra, int32_t& size);
/** Loads a GUI font: scale 2.0 for a retina name, the name's blend mode; the built-in font for no bytes. */
void loadGUIFontResource(std::shared_ptr<iUserResourceBase>& out, pResourceInputStream stream, const char* path,
                         const std::string& extra, int32_t& size);
/**
 * Makes the bitmap of a derived key from its base (the key without its last "|||" part): a copy with the base's
 * attributes, then the command of index (a resize, b retina resize, c colour transform, d halve, e double,
 * f colour multiply). A resize or double whose result would pass kMaxImageBytes throws.
 */
void tamberProcessBitmap(std::shared_ptr<iUserResourceBase>& out, const std::string& key, int32_t index,
                         int32_t& size);

/** Gives the cache the GUI loaders (slots 0 and 1) and the post-processor, once per process, then refills its tables. */
void registerGUIResourceLoaders();

/** Pixel bytes of every GUI bitmap loaded from a file so far (derived bitmaps are not counted). */
uint64_t getPixelDataSize();
