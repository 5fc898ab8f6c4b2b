/*
 * Turns the bytes of a BMP, TGA or PNG into an sdImage, choosing the format by its first bytes.
 * BMP and TGA rows are read and converted one at a time; a PNG goes through header parsing, chunk
 * gathering, inflating, unfiltering and conversion, in that order, since each stage relies on
 * sizes the stage before has checked. Both paths compare the declared size with the data at hand
 * before they allocate the pixel array. They end in finish, which hands the pixels to a record, or
 * in fail, which leaves a supplied record without any.
 */
#include "imaging/PngDecode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Inflate.h"

namespace
{
/** A pixel array of width × height words, all 0, or null when the size is refused. */
std::unique_ptr<uint32_t[]> allocatePixels(int64_t width, int64_t height)
{
    if (!sdImageSizeAllowed(width, height))
        return nullptr;
    return std::unique_ptr<uint32_t[]>(new uint32_t[size_t(width * height)]());
}

/** Hands decoded pixels to the supplied record, or to a new owned one. */
sdImage* finish(sdImage* into, int64_t width, int64_t height, std::unique_ptr<uint32_t[]> pixels, bool alphaAware)
{
    // The record is reset as a whole, so a supplied one loses its old clip, scale and flags. Its
    // former pixel pointer is overwritten, not freed: whoever supplies the record has to have
    // dealt with those pixels before.
    sdImage* image = into;
    uint32_t flags = kImagePixelsOwned | (alphaAware ? kImageAlphaAware : 0u);
    if (!image)
    {
        // kImageRecordOwned goes to a record made here and not to a supplied one, whose memory
        // belongs to the caller.
        image = new sdImage;
        flags |= kImageRecordOwned;
    }
    *image = sdImage{};
    image->fWidth = uint32_t(width);
    image->fHeight = uint32_t(height);
    // Ownership passes from the smart pointer to the record; from here on kImagePixelsOwned is
    // what gets the array freed.
    image->fPixels = pixels.release();
    image->fFlags = flags;
    image->fClipX2 = int32_t(width);
    image->fClipY2 = int32_t(height);
    return image;
}

/** The null answer for data that was recognised: a supplied record is left without pixels. */
sdImage* fail(sdImage* into)
{
    if (into)
    {
        into->fFlags = 0;
        into->fPixels = nullptr;
    }
    return nullptr;
}

// --- BMP and TGA ------------------------------------------------------------------------

int32_t readInt16(sdFile& in, int32_t offset)
{
    // The value is sign-extended from 16 bits, which the top-down BMP test needs: bytes 0x9C 0xFF
    // give 0xFF9C, that is −100, a BMP of 100 rows stored top first.
    uint8_t b[2] = {};
    in.seek(offset);
    in.read(b, 2);
    return int16_t(uint16_t(b[0] | b[1] << 8));
}

// Stays unsigned, so a huge data offset remains a large positive number in 64 bits and fails the
// size check instead of turning negative.
uint32_t readUint32(sdFile& in, int32_t offset)
{
    uint8_t b[4] = {};
    in.seek(offset);
    in.read(b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint8_t readByte(sdFile& in, int32_t offset)
{
    uint8_t b = 0;
    in.seek(offset);
    in.read(&b, 1);
    return b;
}

sdImage* decodeUncompressed(sdFile& in, bool bmp, sdImage* into)
{
    // The highest header byte read below is 28 for a BMP (the depth) and 17 for a TGA. A file too
    // short for that answers null and leaves a supplied record as it was; later refusals go
    // through fail.
    if (in.getSize() < (bmp ? 29 : 18))
        return nullptr;
    // A BMP's rows start where its file header says: after an info header longer than the classic 40 bytes
    // (the 108 and 124-byte ones are common) or after a palette; read from 54 they would show header and
    // palette bytes as pixels and shift every row. An offset below 54 (0 from some writers) keeps 54.
    int64_t dataOffset = bmp ? 54 : 18;
    if (bmp)
        dataOffset = std::max<int64_t>(dataOffset, readUint32(in, 10));
    int64_t width = readInt16(in, bmp ? 18 : 12);
    int64_t height = readInt16(in, bmp ? 22 : 14);
    const int32_t depth = readByte(in, bmp ? 28 : 16);
    bool topDown = false;
    if (bmp)
    {
        // A negative BMP height marks rows stored top first. The negation is done in 64 bits, so
        // −32768 becomes 32768 without overflow.
        topDown = height < 0;
        if (topDown)
            height = -height;
    }
    else
        topDown = (readByte(in, 17) & 0x20) != 0;
    if (width < 0 || height < 0 || depth == 0)
        return fail(into);
    // BMP rows are padded to a multiple of 4 bytes, TGA rows are not. Ten pixels of 24 bits take
    // 30 bytes; 30 % 4 is 2, so 2 bytes of padding follow.
    const int64_t rowBytes = width * depth / 8;
    const int32_t pixelBytes = depth / 8;
    const int64_t remainder = int64_t(pixelBytes) * width % 4;
    const int32_t padding = bmp && remainder ? int32_t(4 - remainder) : 0;
    // The file must hold every row it declares (the last one's padding aside) before the pixel array exists:
    // a header alone must not cost the memory of its claimed size.
    const int64_t declaredBytes = height > 0 ? height * rowBytes + (height - 1) * padding : 0;
    // Ten such rows need 10 × 30 + 9 × 2 = 318 bytes. An offset past the end of the file makes the
    // right side negative, which refuses even an image of no rows.
    if (declaredBytes > int64_t(in.getSize()) - dataOffset)
        return fail(into);
    auto pixels = allocatePixels(width, height);
    if (!pixels)
        return fail(into);

    // The spare byte keeps the buffer from being empty when the width is 0.
    std::vector<uint8_t> row(size_t(rowBytes) + 1);
    in.seek(int32_t(dataOffset)); // within the data: the check above holds it
    for (int64_t y = 0; y < height; ++y)
    {
        const int32_t got = in.read(row.data(), int32_t(rowBytes));
        if (got <= 0 && rowBytes > 0)
            break; // the rest of the image stays transparent black
        // Rows stored bottom first are written from the last image row upwards: with a height of
        // 3, file row 0 lands in image row 2.
        uint32_t* out = pixels.get() + (topDown ? y : height - 1 - y) * width;
        // A row cut short gives just its complete pixels; what is left of it keeps the 0 from
        // allocation.
        const int64_t complete = pixelBytes ? got / pixelBytes : 0;
        const uint8_t* p = row.data();
        switch (depth)
        {
        // Grey is copied into the three colour bytes and alpha stays 0: 0x80 becomes 0x00808080.
        // That is why finish is told of a meaningful alpha channel at depth 32 alone.
        case 8:
            for (int64_t x = 0; x < complete; ++x)
                out[x] = p[x] * 0x010101u;
            break;
        case 24:
            for (int64_t x = 0; x < complete; ++x, p += 3)
                out[x] = 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
            break;
        case 32:
            for (int64_t x = 0; x < complete; ++x, p += 4)
                out[x] = uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
            break;
        default: break; // not converted: left 0
        }
        if (padding)
            in.skip(padding);
    }
    return finish(into, width, height, std::move(pixels), depth == 32);
}

// --- PNG -----------------------------------------------------------------------------------

uint32_t bigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

/** The most a DEFLATE stream can expand: two bits for every 258 bytes. */
constexpr uint64_t kMaxInflateRatio = 1032;

// The grid of pixels one pass covers: it starts at (x0, y0) and steps by dx and dy.
struct Pass
{
    int32_t x0, y0, dx, dy;
};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
// Lets an image without interlacing run through the same loops as a single pass over every pixel.
constexpr Pass kWhole = {0, 0, 1, 1};

struct PngHeader
{
    int64_t width = 0, height = 0;
    int32_t depth = 0, colourType = 0, bitsPerPixel = 0, channels = 0;
    bool interlaced = false;

    // Lines are padded to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2 bytes.
    int64_t lineBytes(int64_t pixels) const { return (pixels * bitsPerPixel + 7) / 8; }
    // Rounds up, and is 0 when the pass starts beyond the image. For the second pass (x0 4, dx 8)
    // a width of 5 gives (5 − 4 + 7) / 8 = 1, a width of 4 gives 0.
    int64_t passWidth(const Pass& p) const { return width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0; }
    int64_t passHeight(const Pass& p) const { return height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0; }
};

// Palette entries are 0xAARRGGBB words, opaque until tRNS lowers their alpha. The key holds
// samples at the file's own depth, not scaled to 8 bits.
struct PngExtras
{
    uint32_t palette[256] = {};
    int32_t paletteCount = 0;
    bool hasKey = false;
    uint16_t key[3] = {};
};

// Reads up to byte 28 without a check of its own, so the caller must make sure of 29 bytes. A
// width or height of 0 passes; one above INT32_MAX is refused by the size test at the end.
bool parseHeader(const uint8_t* data, PngHeader& h)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (std::memcmp(data, kSignature, 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return false;
    h.width = bigEndian32(data + 16);
    h.height = bigEndian32(data + 20);
    h.depth = data[24];
    h.colourType = data[25];
    if (data[26] != 0 || data[27] != 0 || data[28] > 1)
        return false;
    h.interlaced = data[28] == 1;
    const int32_t d = h.depth;
    switch (h.colourType)
    {
    case 0:
        if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16)
            return false;
        h.channels = 1;
        break;
    case 3:
        if (d != 1 && d != 2 && d != 4 && d != 8)
            return false;
        h.channels = 1;
        break;
    case 2: h.channels = 3; break;
    case 4: h.channels = 2; break;
    case 6: h.channels = 4; break;
    default: return false;
    }
    if (h.channels > 1 && d != 8 && d != 16)
        return false;
    h.bitsPerPixel = h.channels * d;
    return sdImageSizeAllowed(h.width, h.height);
}

/** Walks the chunks after IHDR up to IEND, gathering the image data, palette and tRNS. */
bool walkChunks(const uint8_t* data, uint64_t size, const PngHeader& h, PngExtras& x, std::vector<uint8_t>& idat)
{
    // 33 is the 8-byte signature plus the IHDR chunk: 4 bytes of length, 4 of type, 13 of body and
    // 4 of CRC.
    for (uint64_t pos = 33;;)
    {
        if (pos + 8 >= size)
            return false; // the data ends before an IEND
        const uint32_t length = bigEndian32(data + pos);
        const uint8_t* type = data + pos + 4;
        const uint8_t* body = data + pos + 8;
        // Computed in 64 bits, so the sum cannot wrap. Once it holds, the whole body lies inside
        // the data and the branches below may read it freely.
        if (length > 0x7FFFFFFFu || pos + 8 + length > size)
            return false;
        if (std::memcmp(type, "IEND", 4) == 0)
            return true;
        // The image data is one zlib stream that may be split between chunks at any byte, so the
        // pieces are joined before inflating.
        if (std::memcmp(type, "IDAT", 4) == 0)
            idat.insert(idat.end(), body, body + length);
        else if (std::memcmp(type, "PLTE", 4) == 0)
        {
            // Keeps the loop below within the 256 entries of the palette.
            if (length / 3 > 256)
                return false;
            x.paletteCount = int32_t(length / 3);
            for (int32_t i = 0; i < x.paletteCount; ++i)
                x.palette[i] = 0xFF000000u | uint32_t(body[3 * i]) << 16 | uint32_t(body[3 * i + 1]) << 8
                             | body[3 * i + 2];
        }
        else if (std::memcmp(type, "tRNS", 4) == 0)
        {
            // PLTE has to come first: until then paletteCount is 0 and a non-empty tRNS is
            // refused. A tRNS shorter than the palette leaves the remaining entries opaque.
            if (h.colourType == 3)
            {
                if (length > uint32_t(x.paletteCount))
                    return false;
                for (uint32_t i = 0; i < length; ++i)
                    x.palette[i] = (x.palette[i] & 0xFFFFFFu) | uint32_t(body[i]) << 24;
            }
            else if ((h.colourType == 0 && length == 2) || (h.colourType == 2 && length == 6))
            {
                x.hasKey = true;
                for (uint32_t i = 0; i < length / 2; ++i)
                    x.key[i] = uint16_t(body[2 * i] << 8 | body[2 * i + 1]);
            }
            else
                return false;
        }
        else if (!(type[0] & 0x20))
            return false; // a critical chunk we do not know, or a second IHDR
        // Ancillary chunks such as gAMA, whose lower-case first letter has bit 0x20 set, arrive
        // here unread. The 12 covers length, type and CRC; the CRC is stepped over, not compared.
        pos += uint64_t(length) + 12;
    }
}

/** The inflated size of the image: every non-empty pass's lines, each with its filter byte. */
uint64_t imageDataSize(const PngHeader& h)
{
    // Must count exactly the lines decodePng walks, as its cursor relies on this total. A 5 × 5
    // grey image of 8 bits needs 5 × 6 = 30 bytes, but 36 when interlaced: 25 pixels and 11 filter
    // bytes.
    uint64_t total = 0;
    for (int p = 0; p < (h.interlaced ? 7 : 1); ++p)
    {
        const Pass& pass = h.interlaced ? kAdam7[p] : kWhole;
        const int64_t w = h.passWidth(pass), rows = h.passHeight(pass);
        if (w > 0 && rows > 0)
            total += uint64_t(rows) * uint64_t(h.lineBytes(w) + 1);
    }
    return total;
}

// Picks the neighbour (left, above, above left) nearest to a + b − c, ties going to a, then b. For
// 10, 20 and 12 the estimate is 18, the distances are 8, 2 and 6, and the answer is 20.
uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc)
        return uint8_t(a);
    return uint8_t(pb <= pc ? b : c);
}

/** Undoes the filter of one line in place; prior is the line above (already reconstructed) or null. */
bool unfilter(uint8_t filter, uint8_t* line, const uint8_t* prior, int64_t n, int32_t bpp)
{
    // Sums wrap modulo 256, and neighbours outside the image count as 0. Bytes must be handled
    // left to right, because the left neighbour has to be reconstructed already.
    switch (filter)
    {
    case 0: break;
    case 1:
        for (int64_t i = bpp; i < n; ++i)
            line[i] = uint8_t(line[i] + line[i - bpp]);
        break;
    case 2:
        if (prior)
            for (int64_t i = 0; i < n; ++i)
                line[i] = uint8_t(line[i] + prior[i]);
        break;
    case 3:
        for (int64_t i = 0; i < n; ++i)
        {
            // The sum is kept in an int so that its ninth bit survives the halving: 200 and 100
            // give 150.
            const int left = i >= bpp ? line[i - bpp] : 0, up = prior ? prior[i] : 0;
            line[i] = uint8_t(line[i] + ((left + up) >> 1));
        }
        break;
    case 4:
        for (int64_t i = 0; i < n; ++i)
        {
            const int left = i >= bpp ? line[i - bpp] : 0, up = prior ? prior[i] : 0;
            const int upLeft = i >= bpp && prior ? prior[i - bpp] : 0;
            line[i] = uint8_t(line[i] + paeth(left, up, upLeft));
        }
        break;
    default: return false;
    }
    return true;
}

/** Converts one reconstructed line of w pixels into words; false for a palette index beyond the palette. */
bool convertLine(const PngHeader& h, const PngExtras& x, const uint8_t* line, int64_t w, uint32_t* out,
                 int64_t step, bool& translucent)
{
    const int32_t d = h.depth;
    for (int64_t i = 0; i < w; ++i, out += step)
    {
        uint32_t a = 255, r, g, b;
        switch (h.colourType)
        {
        case 0:
        {
            // raw is the sample as stored, for comparison with the key; grey is the same sample
            // brought to 8 bits.
            uint32_t raw, grey;
            if (d == 16)
            {
                raw = uint32_t(line[2 * i]) << 8 | line[2 * i + 1];
                grey = line[2 * i];
            }
            else if (d == 8)
                raw = grey = line[i];
            else
            {
                const int64_t bit = i * d;
                // Pixels are packed from the high bits down. At depth 2, pixel 1 of byte 0xB1 is
                // shifted right by 8 − 2 − 2 = 4 and masked with 3, giving 3, which scales to 255;
                // a sample of 1 would give 85.
                raw = (line[bit >> 3] >> (8 - d - (bit & 7))) & ((1u << d) - 1);
                grey = raw * 255 / ((1u << d) - 1);
            }
            if (x.hasKey && raw == x.key[0])
                a = 0;
            r = g = b = grey;
            break;
        }
        case 3:
        {
            const int64_t bit = i * d;
            const uint32_t index = d == 8 ? line[i] : (line[bit >> 3] >> (8 - d - (bit & 7))) & ((1u << d) - 1);
            // Without a PLTE the count is 0, so the first pixel is already refused here.
            if (index >= uint32_t(x.paletteCount))
                return false;
            const uint32_t entry = x.palette[index];
            a = entry >> 24;
            r = entry >> 16 & 0xFF;
            g = entry >> 8 & 0xFF;
            b = entry & 0xFF;
            break;
        }
        case 2:
            if (d == 16)
            {
                const uint8_t* p = line + 6 * i;
                r = p[0], g = p[2], b = p[4];
                // All 16 bits are compared although the low bytes are dropped from the output;
                // otherwise colours that merely round to the key would turn transparent too.
                if (x.hasKey && (uint32_t(p[0]) << 8 | p[1]) == x.key[0] && (uint32_t(p[2]) << 8 | p[3]) == x.key[1]
                    && (uint32_t(p[4]) << 8 | p[5]) == x.key[2])
                    a = 0;
            }
            else
            {
                const uint8_t* p = line + 3 * i;
                r = p[0], g = p[1], b = p[2];
                if (x.hasKey && r == x.key[0] && g == x.key[1] && b == x.key[2])
                    a = 0;
            }
            break;
        case 4:
        {
            // s is the bytes per sample, so p[s] is the next sample's first byte, which at depth
            // 16 is its high one.
            const int32_t s = d / 8;
            const uint8_t* p = line + 2 * s * i;
            r = g = b = p[0];
            a = p[s];
            break;
        }
        default: // 6
        {
            const int32_t s = d / 8;
            const uint8_t* p = line + 4 * s * i;
            r = p[0], g = p[s], b = p[2 * s];
            a = p[3 * s];
            break;
        }
        }
        // Set but never cleared, so one such pixel anywhere makes decodePng mark the whole image
        // as alpha-aware.
        if (a < 255)
            translucent = true;
        *out = a << 24 | r << 16 | g << 8 | b;
    }
    return true;
}

sdImage* decodePng(const uint8_t* data, int64_t size, sdImage* into)
{
    PngHeader h;
    if (!data || size < 29 || !parseHeader(data, h))
        return fail(into);
    PngExtras extras;
    std::vector<uint8_t> idat;
    if (!walkChunks(data, uint64_t(size), h, extras, idat))
        return fail(into);

    // Inflated first, into no more than the image needs; data that cannot expand to that much is refused
    // before anything of the image's size is allocated.
    const uint64_t needed = imageDataSize(h);
    // With 100 bytes of image data the limit is 101 × 1032 = 104232 bytes.
    if (needed > uint64_t(idat.size()) * kMaxInflateRatio + kMaxInflateRatio)
        return fail(into);
    // Both buffers live at once while the lines are converted: together they stay within the image limit.
    if (!sdImageSizeAllowed(h.width, h.height) || needed + uint64_t(h.width) * uint64_t(h.height) * 4u > kMaxImageBytes)
        return fail(into);
    std::vector<uint8_t> raw(static_cast<size_t>(needed));
    uint64_t produced = 0;
    // A stream that yields too little is refused, one that yields more is accepted: the inflater
    // counts the surplus without storing it.
    if (!sdZlibInflate(idat.data(), idat.size(), raw.data(), raw.size(), produced) || produced < needed)
        return fail(into);
    // Swapping with an empty vector gives the memory back before the pixel array is made; clear()
    // would keep the capacity.
    std::vector<uint8_t>().swap(idat);

    auto pixels = allocatePixels(h.width, h.height);
    if (!pixels)
        return fail(into);
    // Filters work on bytes, not pixels: the left neighbour is 6 bytes back for 16-bit RGB, and 1
    // byte back where several pixels share a byte.
    const int32_t filterBpp = h.bitsPerPixel >= 8 ? h.bitsPerPixel / 8 : 1;
    bool translucent = false;
    uint8_t* cursor = raw.data();
    for (int p = 0; p < (h.interlaced ? 7 : 1); ++p)
    {
        const Pass& pass = h.interlaced ? kAdam7[p] : kWhole;
        const int64_t w = h.passWidth(pass), rows = h.passHeight(pass);
        // An empty pass has no lines and no filter bytes in the data, so the cursor must not move
        // for it.
        if (w <= 0 || rows <= 0)
            continue;
        const int64_t n = h.lineBytes(w);
        // Each pass is filtered as an image of its own; its first line has nothing above it.
        const uint8_t* prior = nullptr;
        for (int64_t row = 0; row < rows; ++row)
        {
            uint8_t* line = cursor + 1;
            if (!unfilter(cursor[0], line, prior, n, filterBpp))
                return fail(into);
            // For the fourth pass (x0 2, dy 4) of an image 5 wide, row 1 starts at word 4 × 5 + 2
            // = 22, which is pixel (2, 4).
            uint32_t* out = pixels.get() + (pass.y0 + row * pass.dy) * h.width + pass.x0;
            if (!convertLine(h, extras, line, w, out, pass.dx, translucent))
                return fail(into);
            // The line was reconstructed in place and stays in raw, so the next one can refer to
            // it without a copy.
            prior = line;
            cursor += n + 1;
        }
    }
    return finish(into, h.width, h.height, std::move(pixels), translucent);
}
} // namespace

// Data of no known format answers null and leaves a supplied record untouched.
sdImage* sdPngDecode(sdFile& in, sdImage* into)
{
    uint8_t head[12];
    if (in.read(head, 12) < 12)
        return nullptr;
    if (head[0] == 'B' && head[1] == 'M')
        return decodeUncompressed(in, true, into);
    // TGA has no signature, so it is recognised by an image ID length of 0 and a colour map type
    // of 0 or 1.
    if (head[0] == 0 && head[1] <= 1)
        return decodeUncompressed(in, false, into);
    if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G')
    {
        if (into)
            into->fFlags = 0;
        // PNG is decoded from the whole data in memory, so the 12 bytes already read do not
        // matter. Four signature bytes were enough to choose the format; parseHeader compares all
        // eight.
        return decodePng(in.getData(), in.getSize(), into);
    }
    return nullptr;
}

bool sdBitmap::loadPNG(int32_t size, const void* data)
{
    // Released first, so a failed load leaves the bitmap without an image rather than with the old
    // one. BMP and TGA data load here as well.
    release();
    sdFileReadMemory in(size, data);
    fImage.reset(sdPngDecode(in, nullptr));
    return fImage != nullptr;
}
