#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CappedChild.h"
#include "PngTestSupport.h"
#include "imaging/Bitmap.h"
#include "imaging/PngDecode.h"

using namespace pngtest;

namespace
{
/** Decoded pixels and flags of the allocated form, or ok = false. */
struct Decoded
{
    bool ok = false;
    uint32_t width = 0, height = 0, flags = 0;
    std::vector<uint32_t> pixels;
};

Decoded decode(const Bytes& file)
{
    Decoded d;
    sdFileReadMemory in(int32_t(file.size()), file.data());
    sdImage* image = sdPngDecode(in, nullptr);
    if (!image)
        return d;
    d.ok = true;
    d.width = image->fWidth;
    d.height = image->fHeight;
    d.flags = image->fFlags;
    d.pixels.assign(image->fPixels, image->fPixels + size_t(image->fWidth) * image->fHeight);
    delete[] image->fPixels;
    delete image;
    return d;
}

/** Decodes into a supplied record that starts with stale flags; answers the result and leaves the record. */
sdImage* decodeInto(const Bytes& file, sdImage& record)
{
    record = sdImage{};
    record.fFlags = kImageRecordOwned | 0x40;
    sdFileReadMemory in(int32_t(file.size()), file.data());
    return sdPngDecode(in, &record);
}

uint32_t nextRandom(uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

Bytes randomBytes(size_t n, uint32_t seed)
{
    Bytes out(n);
    for (auto& b : out)
        b = uint8_t(nextRandom(seed));
    return out;
}

bool anyTranslucent(const std::vector<uint32_t>& pixels)
{
    for (uint32_t p : pixels)
        if ((p >> 24) < 255)
            return true;
    return false;
}

std::string describe(const PngSpec& s)
{
    return "type " + std::to_string(s.colourType) + " depth " + std::to_string(s.depth)
         + (s.interlaced ? " Adam7" : "") + (s.hasKey ? " key" : "")
         + (s.paletteAlpha.empty() ? "" : " palette alpha");
}

/** Decodes the file both ways and checks them against libpng's pixels and the alpha-aware rule. */
void expectMatchesLibpng(const Bytes& file, const std::string& what)
{
    SCOPED_TRACE(what);
    ASSERT_FALSE(file.empty());
    uint32_t w = 0, h = 0;
    const auto reference = referencePixels(file, w, h);
    ASSERT_EQ(reference.size(), size_t(w) * h);

    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.pixels, reference);
    const bool translucent = anyTranslucent(reference);
    EXPECT_EQ(d.flags, kImageRecordOwned | kImagePixelsOwned | (translucent ? kImageAlphaAware : 0u));

    sdImage record;
    ASSERT_EQ(decodeInto(file, record), &record);
    EXPECT_EQ(record.fFlags, kImagePixelsOwned | (translucent ? kImageAlphaAware : 0u)) << "never record-owned";
    EXPECT_EQ(record.fClipX2, int32_t(w));
    EXPECT_EQ(record.fClipY2, int32_t(h));
    EXPECT_EQ(record.fScale1024, 1024);
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), record.fPixels));
    delete[] record.fPixels;
}

PngSpec randomSpec(int colourType, int depth, uint32_t seed, uint32_t width = 13, uint32_t height = 7)
{
    PngSpec s;
    s.width = width;
    s.height = height;
    s.colourType = colourType;
    s.depth = depth;
    s.raw = randomBytes(s.rowBytes() * height, seed);
    if (colourType == 3)
    {
        const int entries = 1 << depth;
        const Bytes colours = randomBytes(size_t(entries) * 3, seed + 1);
        for (int i = 0; i < entries; ++i)
            s.palette.push_back({colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]});
    }
    return s;
}

/** A file with the given raw image data (filter bytes included) compressed by zlib. */
Bytes withRawData(uint32_t w, uint32_t h, int depth, int type, const Bytes& raw, std::initializer_list<Bytes> extra = {})
{
    Bytes out = pngOf({ihdr(w, h, depth, type)});
    for (const Bytes& c : extra)
        out.insert(out.end(), c.begin(), c.end());
    const Bytes body = chunk("IDAT", zlibOf(raw));
    out.insert(out.end(), body.begin(), body.end());
    const Bytes end = iend();
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kFixtures = std::string(TAMBER_SOURCE_DIR) + "/tests/imaging/fixtures/";
} // namespace

TEST(PngDecodeTest, EveryColourTypeAndDepthDecodesToLibpngsPixels)
{
    struct Case
    {
        int type, depth;
        bool key;
    };
    const Case cases[] = {{0, 1, false},  {0, 2, false}, {0, 4, false},  {0, 8, false}, {0, 16, false},
                          {0, 1, true},   {0, 2, true},  {0, 4, true},   {0, 8, true},  {0, 16, true},
                          {3, 1, false},  {3, 2, false}, {3, 4, false},  {3, 8, false}, {2, 8, false},
                          {2, 16, false}, {2, 8, true},  {2, 16, true},  {4, 8, false}, {4, 16, false},
                          {6, 8, false},  {6, 16, false}};
    uint32_t seed = 1;
    for (const Case& c : cases)
        for (const bool interlaced : {false, true})
        {
            PngSpec s = randomSpec(c.type, c.depth, ++seed);
            s.interlaced = interlaced;
            if (c.key)
            {
                // The first pixel's raw samples are the key, so some pixels (at least that one) match it.
                s.hasKey = true;
                if (c.type == 0)
                {
                    const uint32_t bits = uint32_t(s.raw[0]) << 8 | s.raw[1];
                    s.key.gray = uint16_t(c.depth == 16 ? bits : bits >> (16 - c.depth));
                    // Make a few more pixels of the first row match.
                    if (c.depth >= 8)
                        for (size_t x = 3; x < s.width; x += 4)
                            std::memcpy(&s.raw[x * size_t(c.depth / 8)], &s.raw[0], size_t(c.depth / 8));
                }
                else
                {
                    const size_t bytes = size_t(c.depth / 8);
                    auto sample = [&](int i) {
                        return uint16_t(bytes == 2 ? s.raw[2 * i] << 8 | s.raw[2 * i + 1] : s.raw[i]);
                    };
                    s.key.red = sample(0);
                    s.key.green = sample(1);
                    s.key.blue = sample(2);
                    for (size_t x = 2; x < s.width; x += 3)
                        std::memcpy(&s.raw[x * 3 * bytes], &s.raw[0], 3 * bytes);
                }
            }
            if (c.type == 3)
                s.paletteAlpha = randomBytes(s.palette.size() / 2 + 1, seed + 7);
            const Bytes file = writePng(s);
            expectMatchesLibpng(file, describe(s));
            if (c.key)
            {
                const Decoded d = decode(file);
                EXPECT_EQ(d.pixels[0] >> 24, 0u) << describe(s) << ": the key pixel is transparent";
                EXPECT_TRUE(d.flags & kImageAlphaAware);
            }
        }
}

TEST(PngDecodeTest, EachFilterTypeReconstructsTheImage)
{
    for (const int filter : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH})
        for (const int depth : {8, 16})
        {
            PngSpec s = randomSpec(6, depth, uint32_t(filter + depth));
            s.filters = filter;
            expectMatchesLibpng(writePng(s), "filter " + std::to_string(filter) + " depth " + std::to_string(depth));
        }
}

TEST(PngDecodeTest, PaethTiesPreferLeftThenAboveThenUpperLeft)
{
    // 2 × 2 grey, the second line Paeth-filtered. With left a, above b and upper-left c the distances are
    // |b − c|, |a − c| and |a + b − 2c|. Its first byte has left 0, above c and upper-left 0, so the
    // predictor is c and the residual a − c; its second byte has residual 0, so it shows the predictor.
    struct Case
    {
        uint8_t a, b, c, expected;
        const char* what;
    };
    const Case cases[] = {
        {4, 7, 6, 4, "left and upper-left tie (1, 1; above 2): left"},
        {7, 4, 6, 4, "above and upper-left tie (1, 1; left 2): above"},
        {5, 9, 7, 7, "left and above both 2, upper-left 0: upper-left"},
        {9, 9, 3, 9, "all of a kind: left"},
    };
    for (const Case& c : cases)
    {
        const Bytes raw = {0, c.c, c.b, 4, uint8_t(c.a - c.c), 0};
        const Decoded d = decode(withRawData(2, 2, 8, 0, raw));
        ASSERT_TRUE(d.ok) << c.what;
        EXPECT_EQ(d.pixels[2] & 0xFF, c.a) << c.what;
        EXPECT_EQ(d.pixels[3] & 0xFF, c.expected) << c.what;
    }
}

TEST(PngDecodeTest, Adam7DecodesLikeItsNonInterlacedTwin)
{
    for (const uint32_t size : {1u, 2u, 9u})
        for (const int type : {0, 6})
        {
            PngSpec s = randomSpec(type, 8, size * 10 + uint32_t(type), size, size);
            const Decoded plain = decode(writePng(s));
            s.interlaced = true;
            const Bytes interlacedFile = writePng(s);
            ASSERT_EQ(interlacedFile[28], 1);
            const Decoded interlaced = decode(interlacedFile);
            ASSERT_TRUE(plain.ok && interlaced.ok) << size;
            EXPECT_EQ(interlaced.pixels, plain.pixels) << size << " × " << size;
        }
}

TEST(PngDecodeTest, ZeroByZeroImageWithAnEmptyStreamHasNoPixels)
{
    // The empty stream as a compressor writes it, and as one empty stored block (zlib header, final stored block of
    // length 0, the Adler-32 of nothing): inflated into an output of no bytes.
    const Bytes storedEmpty = {0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01};
    for (const Bytes& stream : {zlibOf({}), storedEmpty})
    {
        const Decoded d = decode(pngOf({ihdr(0, 0, 8, 6), chunk("IDAT", stream), iend()}));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, 0u);
        EXPECT_EQ(d.height, 0u);
        EXPECT_TRUE(d.pixels.empty());
        EXPECT_FALSE(d.flags & kImageAlphaAware);
    }
}

TEST(PngDecodeTest, AlphaAwareExactlyWhenSomeAlphaIsBelowOpaque)
{
    PngSpec s;
    s.width = 4;
    s.height = 3;
    s.colourType = 6;
    s.raw.assign(4 * 4 * 3, 0x80);
    for (size_t i = 3; i < s.raw.size(); i += 4)
        s.raw[i] = 255;
    EXPECT_EQ(decode(writePng(s)).flags & kImageAlphaAware, 0u);
    s.raw[4 * 5 + 3] = 254;
    const Decoded d = decode(writePng(s));
    EXPECT_EQ(d.flags & kImageAlphaAware, uint32_t(kImageAlphaAware));
    EXPECT_EQ(d.pixels[5], 0xFE808080u);
}

TEST(PngDecodeTest, StructuresOtherDecodersRefuseStillDecode)
{
    const Bytes raw = {0, 1, 2, 3, 0, 4, 5, 6};
    // Palette after the image data, unknown ancillary chunk, CRCs never checked, a 286 symbol ignored.
    const Bytes paletteLate = concat({pngOf({ihdr(3, 2, 8, 3)}), chunk("IDAT", zlibOf(raw)),
                                      chunk("PLTE", randomBytes(7 * 3, 5)), chunk("tEXt", {'a', 0, 'b'}),
                                      chunk("zzZz", {1, 2, 3}), iend()});
    const Decoded late = decode(paletteLate);
    ASSERT_TRUE(late.ok);
    const Bytes colours = randomBytes(7 * 3, 5);
    EXPECT_EQ(late.pixels[0], 0xFF000000u | colours[3] << 16 | colours[4] << 8 | colours[5]);

    Bytes badCrc = withRawData(3, 2, 8, 0, raw);
    badCrc[29] ^= 0xFF; // IHDR's CRC
    EXPECT_TRUE(decode(badCrc).ok);

    // A 1 × 1 grey image (filter byte 0, value 9) in a fixed block with symbols 286 and 287 between them.
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    w.fixedSymbol(0);
    w.fixedSymbol(286);
    w.fixedSymbol(287);
    w.fixedSymbol(9);
    w.fixedSymbol(256);
    const Decoded ignored = decode(pngOf({ihdr(1, 1, 8, 0), chunk("IDAT", w.zlib()), iend()}));
    ASSERT_TRUE(ignored.ok);
    EXPECT_EQ(ignored.pixels[0], 0xFF090909u);

    // Image data split over several IDAT chunks.
    const Bytes z = zlibOf(raw);
    const Bytes split = concat({pngOf({ihdr(3, 2, 8, 0)}), chunk("IDAT", Bytes(z.begin(), z.begin() + 3)),
                                chunk("IDAT", Bytes(z.begin() + 3, z.end())), iend()});
    const Decoded parts = decode(split);
    ASSERT_TRUE(parts.ok);
    EXPECT_EQ(parts.pixels[5], 0xFF060606u);
}

TEST(PngDecodeTest, DamagedOrHostileDataIsRefusedAndTheRecordLeftWithoutPixels)
{
    const Bytes raw = {0, 1, 2, 3, 0, 4, 5, 6}; // 3 × 2 grey 8-bit
    const Bytes good = withRawData(3, 2, 8, 0, raw);

    BitWriter storedBad;
    storedBad.bits(1, 1);
    storedBad.bits(0, 2);
    Bytes storedBits = storedBad.bytes;
    for (uint8_t b : {uint8_t(8), uint8_t(0), uint8_t(0xF7), uint8_t(0xFE)}) // LEN 8, NLEN not ~8
        storedBits.push_back(b);
    storedBits.insert(storedBits.end(), raw.begin(), raw.end());
    Bytes storedStream = {0x78, 0x01};
    storedStream.insert(storedStream.end(), storedBits.begin(), storedBits.end());

    BitWriter type3;
    type3.bits(1, 1);
    type3.bits(3, 2);

    BitWriter distance30;
    distance30.bits(1, 1);
    distance30.bits(1, 2);
    for (int i = 0; i < 4; ++i)
        distance30.fixedSymbol(0);
    distance30.fixedSymbol(257);
    distance30.code(30, 5);
    distance30.fixedSymbol(256);

    BitWriter beforeStart;
    beforeStart.bits(1, 1);
    beforeStart.bits(1, 2);
    beforeStart.fixedSymbol(0);
    beforeStart.fixedSymbol(258); // length 4
    beforeStart.code(1, 5);       // distance 2, one byte before the start
    beforeStart.fixedSymbol(256);

    // Dynamic blocks: 257 literal/length and 1 distance lengths, code-length code given for 4 + n symbols.
    auto dynamicHeader = [](BitWriter& w, int codeLengthCount) {
        w.bits(1, 1);
        w.bits(2, 2);
        w.bits(0, 5);                              // 257 literal/length codes
        w.bits(0, 5);                              // 1 distance code
        w.bits(uint32_t(codeLengthCount - 4), 4);
    };
    BitWriter repeatFirst;
    dynamicHeader(repeatFirst, 4);
    repeatFirst.bits(1, 3); // 16: length 1
    repeatFirst.bits(0, 3); // 17: 0
    repeatFirst.bits(0, 3); // 18: 0
    repeatFirst.bits(1, 3); // 0: length 1
    repeatFirst.code(1, 1); // symbol 16 (codes: 0 -> symbol 0, 1 -> symbol 16)
    repeatFirst.bits(0, 2);

    BitWriter overSubscribed;
    dynamicHeader(overSubscribed, 4);
    for (int i = 0; i < 3; ++i)
        overSubscribed.bits(1, 3); // three codes of length 1
    overSubscribed.bits(0, 3);
    overSubscribed.bits(0, 16);

    BitWriter noEnd;
    dynamicHeader(noEnd, 18); // order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
    for (int i = 0; i < 18; ++i)
        noEnd.bits(i == 3 || i == 17 ? 1 : 0, 3); // symbols 0 and 1 of length 1: code 0 = 0, code 1 = 1
    for (int i = 0; i < 258; ++i)
        noEnd.code(i < 2 || i == 257 ? 1 : 0, 1); // literals 0 and 1, distance 0; symbol 256 length 0
    noEnd.bits(0, 8);

    const Bytes shortData = withRawData(3, 2, 8, 0, Bytes(raw.begin(), raw.end() - 1));
    Bytes badZlib = good; // 0x78 0x9C becomes 0x78 0x9D: no multiple of 31
    for (size_t i = 33; i + 6 < badZlib.size(); ++i)
        if (std::memcmp(&badZlib[i + 4], "IDAT", 4) == 0)
        {
            badZlib[i + 9] ^= 1; // the IDAT's second byte
            break;
        }

    struct Case
    {
        const char* what;
        Bytes file;
    };
    const Case cases[] = {
        {"29 bytes: IHDR and nothing after", pngOf({ihdr(3, 2, 8, 0)})},
        {"IHDR, IDAT, no IEND", concat({pngOf({ihdr(3, 2, 8, 0)}), chunk("IDAT", zlibOf(raw))})},
        {"IEND without its CRC", Bytes(good.begin(), good.end() - 4)},
        {"stored block with a bad NLEN", pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", storedStream), iend()})},
        {"unknown critical chunk", withRawData(3, 2, 8, 0, raw, {chunk("ZZZZ", {1})})},
        {"a second IHDR", withRawData(3, 2, 8, 0, raw, {ihdr(3, 2, 8, 0)})},
        {"palette index beyond the palette",
         withRawData(3, 2, 8, 3, raw, {chunk("PLTE", randomBytes(6 * 3, 3))})},
        {"palette image without a palette", withRawData(3, 2, 8, 3, raw)},
        {"filter byte 5", withRawData(3, 2, 8, 0, {0, 1, 2, 3, 5, 4, 5, 6})},
        {"image data one byte short", shortData},
        {"block type 3", pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", type3.zlib()), iend()})},
        {"distance code 30", pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", distance30.zlib()), iend()})},
        {"back-reference before the start", pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", beforeStart.zlib()), iend()})},
        {"repeat code 16 first", pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", repeatFirst.zlib()), iend()})},
        {"over-subscribed code lengths", pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", overSubscribed.zlib()), iend()})},
        {"end-of-block code of length 0", pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", noEnd.zlib()), iend()})},
        {"zlib header no multiple of 31", badZlib},
        {"zlib preset dictionary", pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", {0x78, 0xBB, 3, 0}), iend()})},
        {"colour type 5", withRawData(3, 2, 8, 5, raw)},
        {"colour type 1", withRawData(3, 2, 8, 1, raw)},
        {"grey at 3 bits", withRawData(3, 2, 3, 0, raw)},
        {"RGB at 4 bits", withRawData(3, 2, 4, 2, raw)},
        {"interlace method 2", [&] { Bytes b = good; b[28] = 2; return b; }()},
        {"tRNS for RGBA", withRawData(1, 1, 8, 6, {0, 1, 2, 3, 4}, {chunk("tRNS", {0, 1})})},
        {"grey tRNS of 6 bytes", withRawData(3, 2, 8, 0, raw, {chunk("tRNS", {0, 1, 0, 1, 0, 1})})},
        {"PLTE of 257 entries", withRawData(3, 2, 8, 3, raw, {chunk("PLTE", Bytes(257 * 3, 1))})},
        {"chunk length past the data", [&] { Bytes b = good; b[33] = 0x7F; return b; }()},
        {"chunk length above 2^31 - 1", [&] { Bytes b = good; b[33] = 0x80; return b; }()},
        {"bad signature", [&] { Bytes b = good; b[5] = 0; return b; }()},
        {"first chunk not IHDR", [&] { Bytes b = good; b[12] = 'J'; return b; }()},
        {"60000 × 60000 with a tiny IDAT", pngOf({ihdr(60000, 60000, 8, 6), chunk("IDAT", zlibOf({0})), iend()})},
        {"width 2^31", pngOf({ihdr(0x80000000u, 1, 8, 0), chunk("IDAT", zlibOf({0})), iend()})},
    };
    ASSERT_TRUE(decode(good).ok);
    for (const Case& c : cases)
    {
        EXPECT_FALSE(decode(c.file).ok) << c.what;
        sdImage record;
        EXPECT_EQ(decodeInto(c.file, record), nullptr) << c.what;
        EXPECT_EQ(record.fPixels, nullptr) << c.what;
        EXPECT_EQ(record.fFlags, 0u) << c.what;
        sdBitmap bitmap;
        EXPECT_FALSE(bitmap.loadPNG(int32_t(c.file.size()), c.file.data())) << c.what;
        EXPECT_EQ(bitmap.getImage(), nullptr);
    }
}

TEST(PngDecodeTest, AnUnknownLowerCaseChunkIsSkipped)
{
    const Bytes raw = {0, 1, 2, 3, 0, 4, 5, 6};
    EXPECT_TRUE(decode(withRawData(3, 2, 8, 0, raw, {chunk("zZZZ", {1})})).ok);
    EXPECT_FALSE(decode(withRawData(3, 2, 8, 0, raw, {chunk("ZzZZ", {1})})).ok);
}

TEST(PngDecodeTest, UnrecognisedOrShortDataLeavesTheRecordUntouched)
{
    const Bytes cases[] = {
        {},
        {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0}, // 11 bytes
        Bytes(40, 'x'),
        {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0},
        [] { Bytes b(28, 0); b[0] = 'B'; b[1] = 'M'; return b; }(), // a 28-byte BMP
        Bytes(17, 0),                                                // a 17-byte TGA
    };
    for (const Bytes& file : cases)
    {
        sdImage record;
        record.fFlags = 0x1234;
        uint32_t sentinel = 0;
        record.fPixels = &sentinel;
        sdFileReadMemory in(int32_t(file.size()), file.data());
        EXPECT_EQ(sdPngDecode(in, &record), nullptr) << file.size();
        EXPECT_EQ(record.fFlags, 0x1234u);
        EXPECT_EQ(record.fPixels, &sentinel);
    }
}

namespace
{
/** A BMP of the fixed layout: 54-byte header, then the rows as given. */
Bytes bmp(int16_t width, int16_t height, uint8_t depth, const Bytes& rows)
{
    Bytes b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    b[18] = uint8_t(width);
    b[19] = uint8_t(uint16_t(width) >> 8);
    b[22] = uint8_t(height);
    b[23] = uint8_t(uint16_t(height) >> 8);
    b[28] = depth;
    return concat({b, rows});
}

Bytes tga(int16_t width, int16_t height, uint8_t depth, bool topDown, const Bytes& rows)
{
    Bytes b(18, 0);
    b[2] = 2;
    b[12] = uint8_t(width);
    b[13] = uint8_t(uint16_t(width) >> 8);
    b[14] = uint8_t(height);
    b[15] = uint8_t(uint16_t(height) >> 8);
    b[16] = depth;
    b[17] = topDown ? 0x20 : 0;
    return concat({b, rows});
}
} // namespace

TEST(PngDecodeTest, BmpRowsArePaddedToFourBytesAndTgaRowsAreNot)
{
    // 3 × 2 at 24 bits: 9 bytes per row; the BMP adds 3 padding bytes (0xEE) that must not show.
    const Bytes row0 = {1, 2, 3, 4, 5, 6, 7, 8, 9}, row1 = {11, 12, 13, 14, 15, 16, 17, 18, 19};
    const Bytes pad = {0xEE, 0xEE, 0xEE};
    const Decoded b = decode(bmp(3, 2, 24, concat({row0, pad, row1, pad})));
    ASSERT_TRUE(b.ok);
    // Bottom-up: the first file row is the bottom image row.
    EXPECT_EQ(b.pixels, (std::vector<uint32_t>{0xFF0D0C0B, 0xFF100F0E, 0xFF131211, 0xFF030201, 0xFF060504,
                                               0xFF090807}));
    EXPECT_EQ(b.flags, kImageRecordOwned | kImagePixelsOwned);

    const Decoded t = decode(tga(3, 2, 24, false, concat({row0, row1})));
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.pixels, b.pixels);
}

TEST(PngDecodeTest, TopDownMarksPutTheFirstFileRowOnTop)
{
    const Bytes rows = {1, 2, 3, 4, 5, 6, 7, 8}; // 1 × 2 at 32 bits
    const std::vector<uint32_t> topFirst = {0x04030201, 0x08070605}, bottomFirst = {0x08070605, 0x04030201};
    EXPECT_EQ(decode(bmp(1, -2, 32, rows)).pixels, topFirst);
    EXPECT_EQ(decode(bmp(1, 2, 32, rows)).pixels, bottomFirst);
    EXPECT_EQ(decode(tga(1, 2, 32, true, rows)).pixels, topFirst);
    EXPECT_EQ(decode(tga(1, 2, 32, false, rows)).pixels, bottomFirst);
    EXPECT_EQ(decode(tga(1, 2, 32, true, rows)).flags & kImageAlphaAware, uint32_t(kImageAlphaAware));
}

// Most writers put more than the classic 40-byte info header, or a palette, before a BMP's rows, and say where
// the rows start at byte 10: read from 54, such a file showed header and palette bytes as pixels and every row
// shifted.
TEST(PngDecodeTest, BmpRowsStartWhereTheFileHeaderSays)
{
    /** A BMP whose rows start at `offset` (stored at byte 10), the bytes between 54 and there filled with 0xAB. */
    auto bmpAt = [](uint32_t offset, int16_t width, int16_t height, uint8_t depth, const Bytes& rows) {
        Bytes b = bmp(width, height, depth, {});
        b[10] = uint8_t(offset);
        b[11] = uint8_t(offset >> 8);
        b[12] = uint8_t(offset >> 16);
        b[13] = uint8_t(offset >> 24);
        if (offset > 54)
            b.resize(offset, 0xAB);
        return concat({b, rows});
    };
    // 2 × 2 at 24 bits, bottom-up: 6 bytes per row and 2 of padding.
    const Bytes rows24 = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    const std::vector<uint32_t> pixels24 = {0xFF090807, 0xFF0C0B0A, 0xFF030201, 0xFF060504};
    // 3 × 1 at 8 bits after a palette of 256 entries: the indices, as grey.
    const Bytes rows8 = {10, 20, 30, 0};
    const std::vector<uint32_t> pixels8 = {0x0A0A0A, 0x141414, 0x1E1E1E};
    struct Case
    {
        const char* what;
        Bytes file;
        std::vector<uint32_t> pixels;
    };
    const Case cases[] = {
        {"a 124-byte info header", bmpAt(14 + 124, 2, 2, 24, rows24), pixels24},
        {"a 108-byte info header", bmpAt(14 + 108, 2, 2, 24, rows24), pixels24},
        {"a palette of 256 entries", bmpAt(14 + 40 + 1024, 3, 1, 8, rows8), pixels8},
        {"the classic layout", bmpAt(54, 2, 2, 24, rows24), pixels24},
        {"an offset field of 0", bmpAt(0, 2, 2, 24, rows24), pixels24},
        {"an offset field inside the header", bmpAt(30, 2, 2, 24, rows24), pixels24},
    };
    for (const Case& c : cases)
    {
        const Decoded d = decode(c.file);
        ASSERT_TRUE(d.ok) << c.what;
        EXPECT_EQ(d.pixels, c.pixels) << c.what;
    }

    // Rows said to start where the file cannot hold them (3 bytes short, or beyond its end) are refused like a
    // short file.
    for (const uint32_t offset : {uint32_t(14 + 124 + 3), 100000u, 0xFFFFFFF0u})
    {
        Bytes file = bmpAt(14 + 124, 2, 2, 24, rows24);
        file[10] = uint8_t(offset);
        file[11] = uint8_t(offset >> 8);
        file[12] = uint8_t(offset >> 16);
        file[13] = uint8_t(offset >> 24);
        EXPECT_FALSE(decode(file).ok) << offset;
    }
}

TEST(PngDecodeTest, EightBitBmpAndTgaAreGreyWithAlphaZero)
{
    // 5 × 1 at 8 bits: 5 bytes, the BMP row padded by 3.
    const Bytes row = {0, 1, 0x80, 0xFE, 0xFF};
    for (const Bytes& file : {bmp(5, 1, 8, concat({row, {9, 9, 9}})), tga(5, 1, 8, false, row)})
    {
        const Decoded d = decode(file);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.pixels, (std::vector<uint32_t>{0, 0x010101, 0x808080, 0xFEFEFE, 0xFFFFFF}));
        EXPECT_EQ(d.flags & kImageAlphaAware, 0u);
    }
}

TEST(PngDecodeTest, UnusualBmpAndTgaDepthsLeaveTheirPixelsTransparentBlack)
{
    // 16 bits is read but not converted.
    const Decoded sixteen = decode(tga(2, 1, 16, false, {1, 2, 3, 4}));
    ASSERT_TRUE(sixteen.ok);
    EXPECT_EQ(sixteen.pixels, (std::vector<uint32_t>{0, 0}));
    // A BMP whose last row lacks only its padding is whole.
    const Decoded unpadded = decode(bmp(2, 2, 24, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12}));
    ASSERT_TRUE(unpadded.ok);
    EXPECT_EQ(unpadded.pixels, (std::vector<uint32_t>{0xFF090807, 0xFF0C0B0A, 0xFF030201, 0xFF060504}));
}

TEST(PngDecodeTest, NegativeOrHugeBmpAndTgaSizesAreRefused)
{
    const Bytes some(64, 7);
    struct Case
    {
        const char* what;
        Bytes file;
    };
    const Case cases[] = {
        {"BMP with a negative width", bmp(-2, 2, 24, some)},
        {"TGA with a negative width", tga(-2, 2, 24, false, some)},
        {"TGA with a negative height", tga(2, -2, 24, false, some)},
        {"54-byte BMP of 32767 × 32767", bmp(32767, 32767, 24, {})},
        {"TGA of 32767 × 32767", tga(32767, 32767, 32, false, {})},
        {"54-byte BMP of 8000 × 8000", bmp(8000, 8000, 24, {})},
        {"18-byte TGA of 8000 × 8000", tga(8000, 8000, 32, false, {})},
        {"BMP one byte short of its rows", bmp(2, 3, 24, Bytes(8 + 8 + 5, 1))},
        {"TGA one byte short of its rows", tga(3, 2, 24, false, Bytes(17, 1))},
        {"BMP of depth 0", bmp(8000, 8000, 0, some)},
        {"TGA of depth 0", tga(8000, 8000, 0, false, some)},
    };
    for (const Case& c : cases)
    {
        EXPECT_FALSE(decode(c.file).ok) << c.what;
        sdImage record;
        EXPECT_EQ(decodeInto(c.file, record), nullptr);
        EXPECT_EQ(record.fPixels, nullptr) << c.what;
    }
}

TEST(PngDecodeTest, FixturesFromImageToolsDecodeToTheirReferencePixels)
{
    for (const char* name : {"grey-pnmtopng.png", "palette-convert.png", "rgb-interlaced-pnmtopng.png",
                             "rgb-pnmtopng.png", "rgb16-convert.png", "rgba-convert.png"})
        expectMatchesLibpng(readFile(kFixtures + name), name);

    for (const std::string name : {"rgb24-convert.bmp", "rgb24-ppmtobmp.bmp", "rgb24-pamtotga.tga",
                                   "rgba32-convert.tga"})
    {
        SCOPED_TRACE(name);
        const Bytes file = readFile(kFixtures + name);
        const Bytes rgba = readFile(kFixtures + name.substr(0, name.size() - 3) + "rgba");
        const Decoded d = decode(file);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(rgba.size(), d.pixels.size() * 4);
        std::vector<uint32_t> expected;
        for (size_t i = 0; i < rgba.size(); i += 4)
            expected.push_back(uint32_t(rgba[i + 3]) << 24 | uint32_t(rgba[i]) << 16 | uint32_t(rgba[i + 1]) << 8
                               | rgba[i + 2]);
        EXPECT_EQ(d.pixels, expected);
        const bool tgaFile = name.ends_with(".tga");
        EXPECT_EQ((d.flags & kImageAlphaAware) != 0, file[tgaFile ? 16 : 28] == 32);
    }
}

namespace
{
enum CappedResult
{
    kRefused = 0,
    kDecoded = 1,
    kOutOfMemory = imagingtest::kCappedOutOfMemory,
    kCrashed = imagingtest::kCappedCrashed,
};

/**
 * Runs the decode in a child whose address space is capped at its present size plus `headroom` bytes, so
 * that an allocation beyond that fails there.
 */
CappedResult decodeCapped(const Bytes& file, size_t headroom)
{
    return CappedResult(imagingtest::runCapped(headroom, [&] {
        sdBitmap bitmap;
        return bitmap.loadPNG(int32_t(file.size()), file.data()) ? 1 : 0;
    }));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
} // namespace

TEST(PngDecodeTest, HostileSizesAreRefusedWithoutALargeAllocation)
{
    if (kSanitized)
        GTEST_SKIP() << "an address-space cap does not work beside a sanitizer's shadow memory";
    // A 60000 × 60000 header over a tiny IDAT: the refusal comes before any pixel array.
    EXPECT_EQ(decodeCapped(pngOf({ihdr(60000, 60000, 8, 6), chunk("IDAT", zlibOf({0, 0, 0, 0, 0})), iend()}),
                           64u << 20),
              kRefused);
    // Within the size limit, but with too little data for its 16 MiB: refused before the inflate buffer.
    EXPECT_EQ(decodeCapped(pngOf({ihdr(2048, 2048, 8, 6), chunk("IDAT", zlibOf(Bytes(100, 0))), iend()}),
                           8u << 20),
              kRefused);

    // Pixels within the limit and data enough to inflate to the image, but pixel array and inflated lines together
    // pass the limit: refused before either is allocated, so the peak stays a small multiple of the file (the
    // data need not be valid DEFLATE: nothing reads it).
    struct Case
    {
        const char* what;
        int32_t size;
        int depth;
    };
    for (const Case& c : {Case{"8192² RGBA at 8 bits", 8192, 8}, Case{"8192² RGBA at 16 bits", 8192, 16},
                          Case{"6144² RGBA at 16 bits", 6144, 16}})
    {
        const uint64_t inflated = uint64_t(c.size) * (uint64_t(c.size) * 4u * uint64_t(c.depth / 8) + 1u);
        const Bytes file = pngOf({ihdr(c.size, c.size, uint8_t(c.depth), 6),
                                  chunk("IDAT", Bytes(size_t(inflated / 1032 + 1), 0x55)), iend()});
        EXPECT_EQ(decodeCapped(file, 4 * file.size() + (4u << 20)), kRefused) << c.what;
    }
    // BMP and TGA headers that claim 8000² over a few bytes: refused before their 244 MiB pixel array.
    EXPECT_EQ(decodeCapped(bmp(8000, 8000, 24, {}), 4u << 20), kRefused);
    EXPECT_EQ(decodeCapped(tga(8000, 8000, 32, false, {}), 4u << 20), kRefused);
    // Up to the image limit itself (8192², exactly 256 MiB, a size the limit allows), in any depth and row order:
    // the rows the file lacks, not the size, refuse them. The fewest bytes a row can take, one bit a pixel, are
    // still a 32nd of its pixel array.
    Bytes thirtyBytes = bmp(8192, 8192, 24, {});
    thirtyBytes.resize(30);
    const Bytes someRows(4096, 0x33);
    struct Small
    {
        const char* what;
        Bytes file;
    };
    const Small small[] = {
        {"30-byte BMP of 8192²", thirtyBytes},
        {"top-down BMP of 8192²", bmp(8192, -8192, 32, someRows)},
        {"BMP of 8192² at 1 bit", bmp(8192, 8192, 1, someRows)},
        {"18-byte TGA of 8192²", tga(8192, 8192, 32, false, {})},
        {"TGA of 8192² at 8 bits", tga(8192, 8192, 8, true, someRows)},
        {"TGA of 8192² at 1 bit", tga(8192, 8192, 1, false, someRows)},
    };
    for (const Small& c : small)
    {
        EXPECT_FALSE(decode(c.file).ok) << c.what;
        EXPECT_EQ(decodeCapped(c.file, 4u << 20), kRefused) << c.what;
    }
}

TEST(PngDecodeTest, DataThatInflatesFarBeyondTheImageStopsAtTheImagesSize)
{
    // A 16 × 16 grey image needs 16 × 17 bytes; the stream expands to 1 GiB of zeros: a dynamic block whose
    // codes are literal 0 (1 bit), end of block and length 258 (2 bits each), and one distance code (1).
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(29, 5); // 286 literal/length codes
    w.bits(0, 5);  // 1 distance code
    w.bits(18 - 4, 4);
    // Code-length code, order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: give 18, 0, 1 and 2 lengths 2.
    const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (int symbol : order)
        w.bits(symbol == 18 || symbol == 0 || symbol == 1 || symbol == 2 ? 2 : 0, 3);
    // Canonical codes of length 2: 0 -> 00, 1 -> 01, 2 -> 10, 18 -> 11.
    auto clen = [&](int symbol) { w.code(symbol == 0 ? 0 : symbol == 1 ? 1 : symbol == 2 ? 2 : 3, 2); };
    clen(1);                // literal 0: length 1
    clen(18), w.bits(127, 7); // 138 zeros: 1 to 138
    clen(18), w.bits(106, 7); // 117 zeros: 139 to 255
    clen(2);                // 256: length 2
    clen(18), w.bits(17, 7);  // 28 zeros: 257 to 284
    clen(2);                // 285 (length 258): length 2
    clen(1);                // distance code 0 (distance 1): length 1
    // Literal/length codes: 0 -> 0, 256 -> 10, 285 -> 11; distance 0 -> 0.
    w.code(0, 1);
    const uint64_t target = uint64_t(1) << 30;
    for (uint64_t produced = 1; produced + 258 <= target; produced += 258)
    {
        w.code(3, 2);
        w.code(0, 1);
    }
    w.code(2, 2);
    const Bytes file = pngOf({ihdr(16, 16, 8, 0), chunk("IDAT", w.zlib()), iend()});
    ASSERT_LT(file.size(), size_t(2) << 20);

    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.pixels, std::vector<uint32_t>(256, 0xFF000000u));
    if (!kSanitized)
    {
        EXPECT_EQ(decodeCapped(file, 64u << 20), kDecoded) << "1 GiB of output inside 64 MiB";
    }
}

TEST(PngDecodeTest, DataPastTheImageIsStillCheckedLikeTheRest)
{
    // A 1 × 1 grey image needs 2 bytes (filter 0, value 9); the stream goes on past them.
    auto stream = [](int distanceCode, int extra) {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        for (int literal : {0, 9, 1, 2})
            w.fixedSymbol(literal);
        w.fixedSymbol(257); // length 3
        w.code(uint32_t(distanceCode), 5);
        if (distanceCode == 4)
            w.bits(uint32_t(extra), 1);
        w.fixedSymbol(257);
        w.code(0, 5); // distance 1
        w.fixedSymbol(256);
        return pngOf({ihdr(1, 1, 8, 0), chunk("IDAT", w.zlib()), iend()});
    };
    const Decoded ok = decode(stream(2, 0)); // distance 3
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok.pixels[0], 0xFF090909u);
    EXPECT_FALSE(decode(stream(4, 0)).ok) << "distance 5 reaches before the start of the output";
    EXPECT_FALSE(decode(stream(30, 0)).ok) << "distance code 30";
}

TEST(PngDecodeTest, BlocksThatStraddleTheImagesEndKeepTheBytesBelowIt)
{
    // A 3 × 1 grey image needs 4 bytes: filter 0 and three values. Each stream runs past them.
    auto storedBlock = [](BitWriter& w, bool last, const Bytes& data, bool badNlen = false) {
        w.bits(last ? 1 : 0, 1);
        w.bits(0, 2);
        w.used = 8; // the rest of the byte is padding
        const uint32_t len = uint32_t(data.size()), nlen = (len ^ 0xFFFF) ^ (badNlen ? 1 : 0);
        for (const uint32_t b : {len & 0xFF, len >> 8, nlen & 0xFF, nlen >> 8})
            w.bytes.push_back(uint8_t(b));
        w.bytes.insert(w.bytes.end(), data.begin(), data.end());
    };
    auto fixedBlock = [](BitWriter& w, bool last, std::initializer_list<int> literals, int copies) {
        w.bits(last ? 1 : 0, 1);
        w.bits(1, 2);
        for (const int literal : literals)
            w.fixedSymbol(literal);
        for (int i = 0; i < copies; ++i)
        {
            w.fixedSymbol(259); // length 5
            w.code(0, 5);       // distance 1
        }
        w.fixedSymbol(256);
    };
    struct Case
    {
        const char* what;
        BitWriter stream;
        bool ok;
        std::vector<uint32_t> pixels;
        size_t cut = 0; ///< bytes taken off the end of the zlib stream
    };
    std::vector<Case> cases;
    {
        Case c{"a stored block across the end", {}, true, {0xFF010101, 0xFF020202, 0xFF030303}};
        storedBlock(c.stream, true, {0, 1, 2, 3, 7, 7});
        cases.push_back(std::move(c));
    }
    {
        Case c{"a copy across the end", {}, true, {0xFF050505, 0xFF050505, 0xFF050505}};
        fixedBlock(c.stream, true, {0, 5}, 2);
        cases.push_back(std::move(c));
    }
    {
        Case c{"a stored block wholly past the end", {}, true, {0xFF040404, 0xFF040404, 0xFF040404}};
        fixedBlock(c.stream, false, {0, 4}, 1);
        storedBlock(c.stream, true, {9, 9, 9});
        cases.push_back(std::move(c));
    }
    {
        Case c{"a stored block past the end with a bad NLEN", {}, false, {}};
        fixedBlock(c.stream, false, {0, 4}, 1);
        storedBlock(c.stream, true, {9, 9, 9}, true);
        cases.push_back(std::move(c));
    }
    {
        Case c{"a stored block past the end cut short", {}, false, {}};
        fixedBlock(c.stream, false, {0, 4}, 1);
        storedBlock(c.stream, true, {9, 9, 9});
        c.cut = 5; // the Adler-32 sum and the last byte of the block
        cases.push_back(std::move(c));
    }
    for (const Case& c : cases)
    {
        Bytes z = c.stream.zlib();
        z.resize(z.size() - c.cut);
        const Decoded d = decode(pngOf({ihdr(3, 1, 8, 0), chunk("IDAT", z), iend()}));
        EXPECT_EQ(d.ok, c.ok) << c.what;
        EXPECT_EQ(d.pixels, c.pixels) << c.what;
    }
}

TEST(PngDecodeTest, StoredBlocksAfterCodedOnesStartAtTheNextByte)
{
    // Grey, one row: filter 0, value 5 and k zeros in a dynamic block whose end-of-block code is 1 bit
    // long, then 6 and 7 in a stored block. Over k = 0 to 7 the stored block starts at every bit position.
    for (int k = 0; k < 8; ++k)
    {
        BitWriter w;
        w.bits(0, 1);
        w.bits(2, 2);
        w.bits(0, 5);  // 257 literal/length codes
        w.bits(0, 5);  // 1 distance code
        w.bits(14, 4); // 18 code-length codes
        // Order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: symbols 0, 1, 2 and 18 of length 2.
        const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
        for (const int symbol : order)
            w.bits(symbol == 0 || symbol == 1 || symbol == 2 || symbol == 18 ? 2 : 0, 3);
        // Code-length codes: 0 -> 00, 1 -> 01, 2 -> 10, 18 -> 11.
        w.code(2, 2);                   // literal 0: length 2
        for (int i = 0; i < 4; ++i)
            w.code(0, 2);               // 1 to 4: 0
        w.code(2, 2);                   // literal 5: length 2
        w.code(3, 2), w.bits(127, 7);   // 6 to 143: 0
        w.code(3, 2), w.bits(101, 7);   // 144 to 255: 0
        w.code(1, 2);                   // end of block: length 1
        w.code(0, 2);                   // the distance code: unused
        // Literal/length codes: 256 -> 0, 0 -> 10, 5 -> 11.
        w.code(2, 2);
        w.code(3, 2);
        for (int i = 0; i < k; ++i)
            w.code(2, 2);
        w.code(0, 1);
        w.bits(1, 1);
        w.bits(0, 2);
        w.used = 8; // the rest of the byte is padding
        for (const uint8_t b : {uint8_t(2), uint8_t(0), uint8_t(0xFD), uint8_t(0xFF), uint8_t(6), uint8_t(7)})
            w.bytes.push_back(b);
        const Decoded d = decode(pngOf({ihdr(uint32_t(k + 3), 1, 8, 0), chunk("IDAT", w.zlib()), iend()}));
        ASSERT_TRUE(d.ok) << k;
        std::vector<uint32_t> expected = {0xFF050505};
        expected.insert(expected.end(), size_t(k), 0xFF000000u);
        expected.push_back(0xFF060606);
        expected.push_back(0xFF070707);
        EXPECT_EQ(d.pixels, expected) << k;
    }
}
