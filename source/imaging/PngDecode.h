#pragma once
// sdPngDecode: the image decoder of the imaging library. It recognises PNG,
// and uncompressed 8, 24 and 32-bit BMP and TGA, by their first 12 bytes and
// turns them into an image record of 0xAARRGGBB words, top row first.
//
// Image bytes are outside input (resource folders, packs, downloads): every
// header field used as an offset or a length is checked against the data
// before it is read, an image above kMaxImageBytes is refused like a damaged
// one, and a PNG's image data is inflated into no more than the bytes the
// image needs before the pixel array is allocated. A PNG whose pixel array and
// inflated data together pass kMaxImageBytes is refused before either exists;
// a BMP or TGA whose file cannot hold the pixel data its header declares (or
// that declares a depth of 0) is refused before its pixel array exists.
//
// PNG: every colour type and bit depth of the format, palettes with tRNS,
// tRNS keys (compared with the raw samples, before any scaling), the five
// filters, Adam7; CRCs and the Adler-32 sum are not checked and chunk order is
// not enforced; an unknown critical chunk, a second IHDR, a palette index
// beyond the palette, a filter type above 4, bad DEFLATE data or data short
// of the image fail the whole decode.
//
// BMP and TGA: width, height and depth sit at fixed offsets (BMP 18, 22, 28;
// TGA 12, 14, 16). A TGA's pixel data starts at 18; a BMP's where the offset
// field at byte 10 says, or at 54 when that field is below 54 (a file too short
// for the rows from there is refused); width and height are signed 16-bit
// numbers, and a negative width (or a negative TGA height) is refused. A BMP
// with a negative height, or a TGA with bit 0x20 of byte 17, has its rows top
// first; otherwise the first file row is the bottom one. 8 bits give grey
// with alpha 0, 24 bits alpha 0xFF, 32 bits keep their alpha and mark the
// image alpha-aware. BMP rows are padded to 4 bytes, TGA rows not. Pixels of
// other depths stay transparent black.

#include <cstdint>

#include "imaging/File.h"
#include "imaging/Image.h"

/**
 * Decodes the image behind the stream.
 * - into null: a new record, flags kImageRecordOwned | kImagePixelsOwned (| kImageAlphaAware), to be freed by
 *   its owner (an sdBitmap takes it over).
 * - into given: that record is filled, its flags first set to 0; it gets kImagePixelsOwned
 *   (| kImageAlphaAware), never kImageRecordOwned.
 * Either way the clip is the whole image, the registers 0 and the scale 1.0; the alpha-aware bit is set when
 * some pixel's alpha is below 255 (a PNG) or the depth is 32 (a BMP or TGA).
 * Answers the record, or null: for data not recognised (or shorter than 12 bytes) the supplied record is
 * untouched; for any other failure everything decoded is freed and the supplied record has no pixels.
 */
sdImage* sdPngDecode(sdFile& in, sdImage* into);
