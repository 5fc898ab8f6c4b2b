// The JPEG road of GUI bitmaps, over libjpeg-turbo. libjpeg reports errors by
// calling an exit routine; ours jumps back to the decode, which owns no C++
// object with a destructor between the jump point and the library calls.
#include <csetjmp>
#include <cstdint>
#include <cstdio> // before jpeglib.h, which uses FILE
#include <new>

#include <jpeglib.h>

#include "imaging/Image.h"
#include "tamber/gui/TamberGUIBitmap.h"

namespace
{
struct JpegErrors
{
    jpeg_error_mgr manager;
    jmp_buf jump;
};

void jumpBack(j_common_ptr info)
{
    longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

void ignoreMessage(j_common_ptr) {}

// The most pixels a file may declare per byte of its own. A Huffman-coded JPEG spends at least one bit on every
// 8 × 8 block of its most finely sampled component (a one-bit DC code in its only scan, every AC coefficient
// zero): at most 512 pixels a byte, headers aside. Flat colour at quality 75 with optimised tables packs about 170
// (colour) and 255 (grey). libjpeg makes up whatever data is missing, so without this a few hundred bytes of
// headers declaring 8192 × 8192 would cost the whole image limit. Twice the floor keeps every Huffman-coded image
// and arithmetic-coded ones of real content (only near-flat arithmetic-coded images pack more), while a header
// needs 64 KiB of file before it may ask for the largest image.
constexpr uint64_t kMaxPixelsPerByte = 1024;
} // namespace

bool decodeJpegBitmap(const uint8_t* data, size_t size, sdBitmap& out)
{
    out.release();
    if (!data || size == 0)
        return false;
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jumpBack;
    errors.manager.output_message = ignoreMessage;
    if (setjmp(errors.jump))
    {
        jpeg_destroy_decompress(&info);
        out.release();
        return false;
    }
    jpeg_create_decompress(&info);
    // libjpeg's own buffers (a progressive image keeps all its coefficients) stay within the image limit too:
    // asking for more fails through the error exit above.
    info.mem->max_memory_to_use = static_cast<long>(kMaxImageBytes);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || info.jpeg_color_space == JCS_CMYK
        || info.jpeg_color_space == JCS_YCCK || !sdImageSizeAllowed(info.image_width, info.image_height)
        || uint64_t(info.image_width) * uint64_t(info.image_height) > uint64_t(size) * kMaxPixelsPerByte)
    {
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = JCS_EXT_BGRA; // one 0xAARRGGBB word per pixel on little-endian machines
    info.scale_num = info.scale_denom = 1;
    jpeg_start_decompress(&info);
    const JDIMENSION width = info.output_width, height = info.output_height;
    bool made = true;
    try
    {
        out.create(width, height, 0, nullptr, -1, 0);
    }
    catch (const std::bad_alloc&)
    {
        made = false;
    }
    if (!made || !out.getPixels() || info.output_components != 4)
    {
        jpeg_destroy_decompress(&info);
        out.release();
        return false;
    }
    uint32_t* pixels = out.getPixels();
    while (info.output_scanline < height)
    {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(pixels + size_t(info.output_scanline) * width);
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}
