#pragma once
// Makes PNG files for the decoder's tests: whole images written by libpng, and
// single structures (chunks, zlib streams, hand-coded DEFLATE bits) built byte
// by byte for what libpng will not write. Reference pixels come from libpng
// reading the same file with its transforms to 8-bit RGBA.

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pngtest
{
using Bytes = std::vector<uint8_t>;

/** What libpng writes: raw rows (filter bytes not included) of a width × height image. */
struct PngSpec
{
    uint32_t width = 0, height = 0;
    int depth = 8, colourType = 0;
    bool interlaced = false;
    int level = 6;                 ///< zlib level
    int filters = PNG_ALL_FILTERS; ///< the filters libpng may choose from
    std::vector<png_color> palette; ///< colour type 3
    Bytes paletteAlpha;            ///< tRNS of a palette
    bool hasKey = false;
    png_color_16 key{};            ///< tRNS key of grey (gray) or RGB (red, green, blue)
    Bytes raw;                     ///< height rows of rowBytes() each

    int channels() const { return colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1; }
    size_t rowBytes() const { return (size_t(width) * size_t(channels() * depth) + 7) / 8; }
};

inline void appendTo(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

inline Bytes writePng(const PngSpec& s)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows(s.height);
    for (uint32_t y = 0; y < s.height; ++y)
        rows[y] = const_cast<png_bytep>(s.raw.data() + y * s.rowBytes());
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, appendTo, nullptr);
    png_set_compression_level(png, s.level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, s.filters);
    png_set_IHDR(png, info, s.width, s.height, s.depth, s.colourType,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (s.colourType == 3)
        png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
    if (!s.paletteAlpha.empty())
        png_set_tRNS(png, info, s.paletteAlpha.data(), int(s.paletteAlpha.size()), nullptr);
    if (s.hasKey)
        png_set_tRNS(png, info, nullptr, 0, &s.key);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct ReadCursor
{
    const Bytes* data;
    size_t position;
};

inline void readFrom(png_structp png, png_bytep data, png_size_t length)
{
    auto* c = static_cast<ReadCursor*>(png_get_io_ptr(png));
    if (c->position + length > c->data->size())
        png_error(png, "short");
    std::memcpy(data, c->data->data() + c->position, length);
    c->position += length;
}

/** libpng's reading of a file as 0xAARRGGBB words (expanded, tRNS to alpha, 16 bits stripped, grey to RGB). */
inline std::vector<uint32_t> referencePixels(const Bytes& file, uint32_t& width, uint32_t& height)
{
    std::vector<uint32_t> pixels;
    Bytes rgba;
    std::vector<png_bytep> rows;
    ReadCursor cursor{&file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_read_struct(&png, &info, nullptr);
        width = height = 0;
        return {};
    }
    png_set_read_fn(png, &cursor, readFrom);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    rgba.resize(size_t(width) * height * 4);
    rows.resize(height);
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = rgba.data() + size_t(y) * width * 4;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    for (size_t i = 0; i < rgba.size(); i += 4)
        pixels.push_back(uint32_t(rgba[i + 3]) << 24 | uint32_t(rgba[i]) << 16 | uint32_t(rgba[i + 1]) << 8
                         | rgba[i + 2]);
    return pixels;
}

// --- hand-built structures ---------------------------------------------------------------

inline void put32(Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

inline Bytes chunk(const std::string& type, const Bytes& data)
{
    Bytes out;
    out.reserve(data.size() + 12);
    put32(out, uint32_t(data.size()));
    for (const char c : type)
        out.push_back(uint8_t(c));
    for (const uint8_t b : data)
        out.push_back(b);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, data.data(), uInt(data.size()));
    put32(out, uint32_t(crc));
    return out;
}

inline Bytes ihdr(uint32_t width, uint32_t height, int depth, int colourType, int interlace = 0)
{
    Bytes d;
    put32(d, width);
    put32(d, height);
    d.push_back(uint8_t(depth));
    d.push_back(uint8_t(colourType));
    d.push_back(0);
    d.push_back(0);
    d.push_back(uint8_t(interlace));
    return chunk("IHDR", d);
}

/** The signature followed by the chunks in order. */
inline Bytes pngOf(std::initializer_list<Bytes> chunks)
{
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const Bytes& c : chunks)
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

inline Bytes iend()
{
    return chunk("IEND", {});
}

/** The zlib stream of the bytes, by zlib itself. */
inline Bytes zlibOf(const Bytes& raw, int level = 6)
{
    uLongf size = compressBound(uLong(raw.size()));
    Bytes out(size);
    compress2(out.data(), &size, raw.data(), uLong(raw.size()), level);
    out.resize(size);
    return out;
}

/** DEFLATE bits, least significant first; Huffman codes go most significant bit first. */
struct BitWriter
{
    Bytes bytes;
    int used = 8;

    void bits(uint32_t value, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            if (used == 8)
            {
                bytes.push_back(0);
                used = 0;
            }
            bytes.back() |= uint8_t(((value >> i) & 1) << used++);
        }
    }
    void code(uint32_t value, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            bits((value >> i) & 1, 1);
    }
    /** Fixed-code literal or length symbol. */
    void fixedSymbol(int s)
    {
        if (s < 144)
            code(0x30 + s, 8);
        else if (s < 256)
            code(0x190 + s - 144, 9);
        else if (s < 280)
            code(s - 256, 7);
        else
            code(0xC0 + s - 280, 8);
    }
    /** The zlib stream: header 0x78 0x01, these bits, and a (wrong, never checked) Adler-32. */
    Bytes zlib() const
    {
        Bytes out = {0x78, 0x01};
        out.insert(out.end(), bytes.begin(), bytes.end());
        put32(out, 0);
        return out;
    }
};
} // namespace pngtest
