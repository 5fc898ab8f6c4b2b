// Fuzz target for the JPEG road of GUI bitmaps: any bytes either decode into
// an image of their declared size or throw the bitmap's decoding error; the
// library's own error exit must never end the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "tamber/gui/TamberGUIBitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (size_t(1) << 20))
        return 0;
    // A header may claim no more than 1024 pixels a byte of the file, and libjpeg's own buffers are held to the
    // image limit: a few bytes cannot cost the image limit, and an input that does is a finding.
    try
    {
        cTamberGUIBitmap bitmap(int32_t(size), data, 1, false, 0, 0, true);
        if (!bitmap.image.getPixels() || bitmap.image.getWidth() <= 0 || bitmap.image.getHeight() <= 0)
            std::abort();
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
