#pragma once
// GUI bitmap resources: what a resource name says about drawing a bitmap
// (frames, nine-slice, border, blend mode, retina), the command specs that
// derive processed bitmaps from it, the bitmap object the cache holds, and
// the choice between the normal and the retina entry of a loaded pair.
//
// Name attributes follow the first "__" in groups separated by '_'; within a
// group the tokens fc<digits> (frames), xp<digits> (border), screen (mode 4),
// add (mode 2), mul (mode 3), tr (nine-slice) and 2x may each appear once, in
// that order; a '.' or the end stops. The retina marker counts only as the
// last thing before a three-letter extension ("knob_2x.png"). Malformed parts
// are logged ("Expected _ while parsing bitmap name: %s", "Expected . after
// _2x while parsing bitmap name: %s") and skipped, never fatal.
//
// A command spec is a resource name followed by '|'-separated commands:
// "resize W [H]", "color p0 … p8", "colorMul r g b", "halfRes n". Each
// becomes "|||" + a letter + its argument text in the derived key, which
// names a cached resource of its own: a (resize), b (resize for the retina
// entry), c (colour transform), d (halve), e (double; added by the window for
// retina entries), f (colour multiply).

#include <cstdint>
#include <string>

#include "imaging/Bitmap.h"
#include "tamber/globals/TamberGlobalsUserResources.h"

/** Parses the name's attributes; writes only those the name sets. */
void parseBitmapName(const char* name, int32_t* frameCount, bool* nineSlice, bool* retina, int32_t* border,
                     int32_t* blendMode);

/**
 * Splits a spec into its resource name (the text before the first '|') and the derived key of its commands;
 * halveFirst puts a halve step first. resized (may be null) tells whether the spec resizes.
 */
void parseBitmapCommandSpec(const std::string& spec, std::string& resourceName, std::string& derivedKey, bool retina,
                            bool* resized, bool halveFirst);

/** The table index of a bitmap or font id: −1 for −1, id + 1 for the retina entry; throws for an odd id. */
int32_t getPotentialRetinaResource(int32_t id, bool retina);

/** A bitmap as the cache holds it: the image and how to draw it. */
class cTamberGUIBitmap : public iUserResourceBase
{
public:
    /** No image, one frame, everything else 0. */
    cTamberGUIBitmap() = default;
    /**
     * Decodes size bytes at data: PNG, BMP or TGA, or JPEG when jpeg is set; throws "cTamberGUIBitmap could not
     * create bitmap from data" when they do not decode.
     */
    cTamberGUIBitmap(int32_t size, const void* data, int32_t frameCount, bool nineSlice, int32_t border,
                     int32_t blendMode, bool jpeg);
    ~cTamberGUIBitmap() override;

    sdBitmap image;
    int32_t frameCount = 1;
    uint8_t nineSlice = 0;
    int32_t border = 0;
    int32_t blendMode = 0;
};

/**
 * Decodes a JPEG into a new cleared image (0xAARRGGBB, alpha 0xFF); false for data that does not decode, a
 * colour space that cannot become RGB, an image above kMaxImageBytes, or one declaring more than 1024 pixels per
 * byte of data (more than any Huffman-coded image can hold), which are refused before the decoder allocates for
 * them; libjpeg's own buffers are held within kMaxImageBytes as well.
 */
bool decodeJpegBitmap(const uint8_t* data, size_t size, sdBitmap& out);
