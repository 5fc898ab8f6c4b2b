// Fuzz target for the image decoder (PNG, BMP, TGA): any bytes must decode or
// be refused without reading out of bounds, and both forms (a new record, and
// a supplied one) must agree. It sets its own allocation cap below the image
// size limit, so an input that makes the decoder allocate out of proportion to
// its size is reported.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/PngDecode.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // libFuzzer reads its flags after this call: add the cap unless the command line sets one.
    static std::vector<char*> args;
    bool capped = false;
    for (int i = 0; i < *argc; ++i)
    {
        args.push_back((*argv)[i]);
        capped = capped || std::strncmp((*argv)[i], "-malloc_limit_mb=", 17) == 0;
    }
    static char cap[] = "-malloc_limit_mb=200";
    if (!capped)
        args.push_back(cap);
    args.push_back(nullptr);
    *argc = int(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (size_t(1) << 20))
        return 0;
    sdBitmap bitmap;
    const bool loaded = bitmap.loadPNG(int32_t(size), data);

    sdImage record;
    sdFileReadMemory in(int32_t(size), data);
    sdImage* into = sdPngDecode(in, &record);
    if (loaded != (into != nullptr))
        std::abort();
    if (!into)
    {
        if (record.fPixels)
            std::abort(); // a failure must leave the record without pixels
        return 0;
    }
    if (into != &record || (record.fFlags & kImageRecordOwned) || !(record.fFlags & kImagePixelsOwned)
        || record.fWidth != uint32_t(bitmap.getWidth()) || record.fHeight != uint32_t(bitmap.getHeight()))
        std::abort();
    const size_t count = size_t(record.fWidth) * record.fHeight;
    if (count && std::memcmp(record.fPixels, bitmap.getPixels(), count * 4) != 0)
        std::abort();
    delete[] record.fPixels;
    return 0;
}
