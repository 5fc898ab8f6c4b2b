/*
 * Checks how bitmap names and command specs turn into attributes and keys, and which image data is
 * decoded or refused. The name tests also count captured trace lines, so they clear the capture
 * before the calls whose warnings they count. For the JPEG tests libjpeg writes real files in
 * memory; helpers then alter the declared size or add comment bytes, leaving the compressed image
 * data alone. That separates what a file claims from what it holds, which is what the size limits
 * are tested on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "../../utilities/TraceCapture.h"
#include "tamber/gui/TamberGUIBitmap.h"

namespace
{
class TamberGUIBitmapTest : public TraceFixture
{
protected:
    // Counts matching lines, not matches: a line holding the part twice counts once.
    size_t linesWith(const std::string& part)
    {
        size_t n = 0;
        for (const std::string& text : capture.texts())
            n += text.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
};

struct Attributes
{
    // No case expects -7 from the parser, so a -7 afterwards shows that the parser left the
    // caller's value alone. The two flags start false, so for them untouched and false look the
    // same.
    int32_t frames = -7, border = -7, mode = -7;
    bool nineSlice = false, retina = false;
};

Attributes parse(const char* name)
{
    Attributes a;
    parseBitmapName(name, &a.frames, &a.nineSlice, &a.retina, &a.border, &a.mode);
    return a;
}
} // namespace

TEST_F(TamberGUIBitmapTest, NamesSetTheAttributesTheyMention)
{
    struct Case
    {
        const char* name;
        int32_t frames, border, mode;
        bool nineSlice, retina;
        // How many warnings of each kind the name must log; a malformed name is reported but still
        // keeps the attributes that were understood.
        size_t expectedUnderscore, expectedDot;
    };
    const int32_t d = -7; // the caller's value, untouched
    // Forty digits are far beyond any 32-bit integer. Like the eleven-digit count in the table,
    // they must leave the frame count untouched.
    const std::string forty(40, '9');
    const std::string longFrames = "knob__fc" + forty + ".png";
    // Attributes other than _2x count only after a double underscore: add_fc12.png sets nothing,
    // while x__add_fc12.png sets both mode and frames. A frame count of 0 is ignored, but xp
    // without digits sets a border of 0.
    const Case cases[] = {
        {"knob.png", d, d, d, false, false, 0, 0},
        {"knob_2x.png", d, d, d, false, true, 0, 0},
        {"knob__fc64.png", 64, d, d, false, false, 0, 0},
        {"knob__fc64_2x.png", 64, d, d, false, true, 0, 0},
        {"panel__tr_xp4.png", d, 4, d, true, false, 0, 0},
        {"panel__xp4tr.png", d, 4, d, true, false, 0, 0},
        {"glow__add_2x.png", d, d, 2, false, true, 0, 0},
        {"light__screenmul.png", d, d, 3, false, false, 0, 0},
        {"bar__fc4_2x_tr.png", 4, d, d, true, false, 0, 1},
        {"a__zz.png", d, d, d, false, false, 2, 0},
        {"add_fc12.png", d, d, d, false, false, 0, 0},
        {"x__add_fc12.png", 12, d, 2, false, false, 0, 0},
        {"x__addfc12.png", d, d, 2, false, false, 4, 0},
        {"k__fc0.png", d, d, d, false, false, 0, 0},
        {"k__xp.png", d, 0, d, false, false, 0, 0},
        {"k__fc99999999999.png", d, d, d, false, false, 0, 0},
        {longFrames.c_str(), d, d, d, false, false, 9, 0},
        {"2x", d, d, d, false, false, 0, 0},
        {"x_2x.jpeg", d, d, d, false, false, 0, 0},
        {"x_2x", d, d, d, false, true, 0, 0},
        {"k__f_t_s_a_m_2.png", d, d, d, false, false, 6, 0},
        {"k__mul_screen", d, d, 4, false, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        // Without this, warnings from earlier names would stay in the capture, and a name that is
        // part of another could match them.
        capture.clear();
        const Attributes a = parse(c.name);
        EXPECT_EQ(a.frames, c.frames) << c.name;
        EXPECT_EQ(a.border, c.border) << c.name;
        EXPECT_EQ(a.mode, c.mode) << c.name;
        EXPECT_EQ(a.nineSlice, c.nineSlice) << c.name;
        EXPECT_EQ(a.retina, c.retina) << c.name;
        EXPECT_EQ(linesWith("Expected _ while parsing bitmap name: " + std::string(c.name)), c.expectedUnderscore)
            << c.name;
        EXPECT_EQ(linesWith("Expected . after _2x while parsing bitmap name: " + std::string(c.name)), c.expectedDot)
            << c.name;
    }
}

TEST_F(TamberGUIBitmapTest, CommandSpecsBecomeDerivedKeys)
{
    std::string name, key;
    bool resized = true;
    // A command becomes three bars, a short code and its arguments, in the order given: resize 40
    // turns into |||a40. The bitmap name stays out of the key.
    parseBitmapCommandSpec("knob.png|resize 40|color 0 100 0 100 50 50", name, key, false, &resized, false);
    EXPECT_EQ(name, "knob.png");
    EXPECT_EQ(key, "|||a40|||c0 100 0 100 50 50");
    EXPECT_TRUE(resized);
    // The fourth argument switches the resize code from a to b. A caller that doesn't need the
    // resized flag may pass null.
    parseBitmapCommandSpec("knob.png|resize 40|color 0 100 0 100 50 50", name, key, true, nullptr, false);
    EXPECT_EQ(key, "|||b40|||c0 100 0 100 50 50");
    // The last argument puts |||d in front of the commands, and on its own when there are none.
    // Without a resize the flag is written false, replacing the true left by the first call.
    parseBitmapCommandSpec("k.png|colorMul 255 0|halfRes 2", name, key, false, &resized, true);
    EXPECT_EQ(key, "|||d|||f255 0|||d2");
    EXPECT_FALSE(resized);

    parseBitmapCommandSpec("plain.png", name, key, false, &resized, false);
    EXPECT_EQ(name, "plain.png");
    EXPECT_EQ(key, "");
    parseBitmapCommandSpec("plain.png", name, key, false, &resized, true);
    EXPECT_EQ(key, "|||d");

    capture.clear();
    // Commands need an argument and are case-sensitive, so both are unknown here. They add nothing
    // to the key, and the two log lines each quote the whole spec.
    parseBitmapCommandSpec("knob.png|resize|Resize 4", name, key, false, &resized, false);
    EXPECT_EQ(key, "");
    EXPECT_FALSE(resized);
    EXPECT_EQ(linesWith("parseBitmapCommandSpec() unknown command:  knob.png|resize|Resize 4"), 2u);
}

// Ids come in pairs of an even one and the odd one after it. Callers pass the even id: asking for
// retina turns 4 into 5, and -1 passes through unchanged.
TEST_F(TamberGUIBitmapTest, RetinaIdsArePairs)
{
    EXPECT_EQ(getPotentialRetinaResource(-1, true), -1);
    EXPECT_EQ(getPotentialRetinaResource(-1, false), -1);
    EXPECT_EQ(getPotentialRetinaResource(4, true), 5);
    EXPECT_EQ(getPotentialRetinaResource(4, false), 4);
    try
    {
        getPotentialRetinaResource(3, false);
        FAIL() << "an odd id throws";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "getPotentialRetinaResource() unexpected id");
    }
}

TEST_F(TamberGUIBitmapTest, ABitmapThatDoesNotDecodeThrows)
{
    // The default constructor is the one way here to get a bitmap without an image; the
    // constructor taking data throws instead.
    const cTamberGUIBitmap empty;
    EXPECT_EQ(empty.image.getImage(), nullptr);
    EXPECT_EQ(empty.frameCount, 1);
    EXPECT_EQ(empty.border, 0);
    const std::vector<uint8_t> junk(64, 0x5A);
    for (const bool jpeg : {false, true})
    {
        try
        {
            cTamberGUIBitmap bitmap(int32_t(junk.size()), junk.data(), 1, false, 0, 0, jpeg);
            FAIL() << "junk decodes";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "cTamberGUIBitmap could not create bitmap from data");
        }
        // Empty data takes the same way out as junk, for both decoders.
        EXPECT_THROW(cTamberGUIBitmap(0, nullptr, 1, false, 0, 0, jpeg), std::runtime_error);
    }
}

namespace
{
/** How encodeJpeg writes: quality 75 and libjpeg's defaults (4:2:0 colour, standard tables) unless told. */
struct JpegOptions
{
    // Stores the image in several scans, so a decoder must hold the coefficients of the whole
    // image at once. The memory limit test relies on this.
    bool progressive = false;
    bool optimised = false; // tables made for the image, as image editors' "optimise" writes them
    bool fullChroma = false; // 4:4:4
};

/** A JPEG of width × height written by libjpeg from samples in a colour space with `components` per pixel. */
std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& samples, int width, int height, J_COLOR_SPACE space,
                                int components, JpegOptions options = {})
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // The error handler must be in place before the compressor is created, since creation already
    // reports through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // libjpeg allocates this buffer with malloc and replaces it as the output grows, so pointer
    // and size are final only after jpeg_finish_compress. The caller owns it and must release it
    // with free.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = components;
    info.in_color_space = space;
    // Reads the input colour space set above and overwrites the other parameters, so quality,
    // progression and sampling have to follow it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 75, TRUE);
    if (options.progressive)
        jpeg_simple_progression(&info);
    info.optimize_coding = options.optimised ? TRUE : FALSE;
    // The defaults have filled comp_info by now. Factors of 1 for all components store colour at
    // full resolution.
    if (options.fullChroma)
        for (int c = 0; c < info.num_components; ++c)
            info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height)
    {
        // Rows are packed without padding. The cast is needed because libjpeg takes non-const
        // rows, although it only reads them when compressing.
        JSAMPROW row = const_cast<JSAMPROW>(&samples[size_t(info.next_scanline) * size_t(width) * size_t(components)]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

/** A JPEG of width × height in a colour space with `components` samples per pixel, of busy samples. */
std::vector<uint8_t> writeJpeg(int width, int height, J_COLOR_SPACE space, int components, JpegOptions options = {})
{
    std::vector<uint8_t> samples(size_t(width) * size_t(height) * size_t(components));
    // Steps by about 7.4 and wraps at 256: samples 0, 1 and 2 are 0, 7 and 14, and sample 35 is
    // 259, stored as 3.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint8_t(i * 37 / 5);
    return encodeJpeg(samples, width, height, space, components, options);
}

/** The file with its frame header (baseline or progressive) declaring width × height instead. */
std::vector<uint8_t> withFrameSize(std::vector<uint8_t> file, uint16_t width, uint16_t height)
{
    // Starts behind the two-byte start marker, and the bound keeps i + 8 inside the file.
    for (size_t i = 2; i + 8 < file.size(); ++i)
        if (file[i] == 0xFF && (file[i + 1] == 0xC0 || file[i + 1] == 0xC2))
        {
            // After the marker come two length bytes and one of precision, then height before
            // width, high byte first. 8192 is written as 0x20, 0x00.
            file[i + 5] = uint8_t(height >> 8);
            file[i + 6] = uint8_t(height & 0xFF);
            file[i + 7] = uint8_t(width >> 8);
            file[i + 8] = uint8_t(width & 0xFF);
            return file;
        }
    // Records a failure but doesn't stop the test; the caller gets the file unchanged.
    ADD_FAILURE() << "no frame header";
    return file;
}

/** The file with comment segments of `bytes` in all after its start marker: bigger, the same image. */
std::vector<uint8_t> withComments(std::vector<uint8_t> file, size_t bytes)
{
    std::vector<uint8_t> comments;
    while (bytes > 0)
    {
        // A segment's 16-bit length includes its own two bytes, so 65533 is the largest body.
        // 70000 bytes become bodies of 65533 and 4467, with four header bytes in front of each.
        const size_t body = std::min<size_t>(bytes, 65533);
        comments.insert(comments.end(), {0xFF, 0xFE, uint8_t((body + 2) >> 8), uint8_t((body + 2) & 0xFF)});
        comments.insert(comments.end(), body, uint8_t('c'));
        bytes -= body;
    }
    // The start marker has to stay first, or the data is no longer recognised as a JPEG.
    file.insert(file.begin() + 2, comments.begin(), comments.end());
    return file;
}
} // namespace

TEST_F(TamberGUIBitmapTest, JpegsBecomeOpaqueImagesOrAreRefused)
{
    sdBitmap image;
    const auto grey = writeJpeg(9, 5, JCS_GRAYSCALE, 1);
    ASSERT_TRUE(decodeJpegBitmap(grey.data(), grey.size(), image));
    EXPECT_EQ(image.getWidth(), 9);
    EXPECT_EQ(image.getHeight(), 5);
    for (int i = 0; i < 45; ++i)
    {
        // Alpha is the top byte, followed by red, green and blue. The check below compares red
        // with blue.
        const uint32_t p = image.getPixels()[i];
        EXPECT_EQ(p >> 24, 255u);
        EXPECT_EQ(p >> 16 & 0xFF, p & 0xFF) << "grey in every channel";
    }

    const auto cmyk = writeJpeg(4, 4, JCS_CMYK, 4);
    EXPECT_FALSE(decodeJpegBitmap(cmyk.data(), cmyk.size(), image));
    // The image still held the grey picture before this call, so null shows that a refusal also
    // clears the old content.
    EXPECT_EQ(image.getImage(), nullptr);

    // A frame header claiming 60000 × 60000 is refused before anything of that size is asked for.
    auto huge = writeJpeg(8, 8, JCS_RGB, 3);
    for (size_t i = 0; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0)
        {
            // 60000 is 0xEA60, so the high bytes get 0xEA and the low ones 0x60. At four bytes a
            // pixel this size would take 14.4 GB.
            huge[i + 5] = huge[i + 7] = 60000 >> 8;
            huge[i + 6] = huge[i + 8] = 60000 & 0xFF;
            break;
        }
    EXPECT_FALSE(decodeJpegBitmap(huge.data(), huge.size(), image));

    // Cut short: libjpeg fills what is missing and warns, which is no failure.
    const auto whole = writeJpeg(128, 128, JCS_RGB, 3);
    // The last fifth is missing, but the headers at the front are whole, so the size is still
    // known.
    EXPECT_TRUE(decodeJpegBitmap(whole.data(), whole.size() * 4 / 5, image));
    EXPECT_EQ(image.getWidth(), 128);
    EXPECT_FALSE(decodeJpegBitmap(whole.data(), 10, image)) << "no complete header";
}

TEST_F(TamberGUIBitmapTest, JpegsDeclaringMorePixelsThanTheirBytesHoldAreRefused)
{
    sdBitmap image;
    // A few hundred bytes whose frame header claims 8192 × 8192 (the whole image limit): libjpeg would make up
    // the missing data as grey, so only the header's claim against the file's size can stop the 256 MiB.
    for (const bool progressive : {false, true})
    {
        const auto tiny = withFrameSize(writeJpeg(8, 8, JCS_RGB, 3, {.progressive = progressive}), 8192, 8192);
        // Guards the premise: 8192 × 8192 is 67108864 pixels, more than 33000 for each of at most
        // 2000 bytes.
        ASSERT_LT(tiny.size(), 2000u);
        EXPECT_FALSE(decodeJpegBitmap(tiny.data(), tiny.size(), image)) << "progressive " << progressive;
        EXPECT_EQ(image.getImage(), nullptr);
    }
    // Padded past that ratio with comments, a progressive 4:4:4 claim passes it but would have libjpeg hold
    // 384 MiB of coefficients: libjpeg's own buffers are held to the image limit too.
    const auto padded = withComments(
        withFrameSize(writeJpeg(8, 8, JCS_RGB, 3, {.progressive = true, .fullChroma = true}), 8192, 8192), 70000);
    // The comments bring the claim down to fewer than 959 pixels a byte. Three full-size
    // components at two bytes a coefficient make the 384 MiB, so this refusal has to come from the
    // memory limit.
    EXPECT_FALSE(decodeJpegBitmap(padded.data(), padded.size(), image));
    EXPECT_EQ(image.getImage(), nullptr);
}

TEST_F(TamberGUIBitmapTest, HighlyCompressedRealJpegsStillDecode)
{
    // Flat colour and a smooth gradient at quality 75, as editors export them: the most compact real images (flat
    // grey with optimised progressive tables is the most compact of all, about 255 pixels a byte).
    constexpr int kSide = 4096;
    std::vector<uint8_t> flat(size_t(kSide) * kSide * 3), gradient(flat.size()), flatGrey(size_t(kSide) * kSide, 90);
    for (size_t p = 0; p < size_t(kSide) * kSide; ++p)
    {
        flat[3 * p] = 200, flat[3 * p + 1] = 120, flat[3 * p + 2] = 60;
        // Column plus row runs from 0 to 8190, which scales to 0 up to 254 and so fits a byte. The
        // middle pixel gets 4096 * 255 / 8192 = 127.
        const uint8_t g = uint8_t((p % kSide + p / kSide) * 255 / (2 * kSide));
        gradient[3 * p] = gradient[3 * p + 1] = gradient[3 * p + 2] = g;
    }
    struct Case
    {
        const char* what;
        // A reference avoids copying up to 48 MiB of samples per case, and lets the check below
        // recognise the flat image by its address.
        const std::vector<uint8_t>& samples;
        int components;
        JpegOptions options;
    };
    const Case cases[] = {
        {"flat colour", flat, 3, {}},
        {"flat grey, progressive", flatGrey, 1, {.progressive = true, .optimised = true}},
        {"gradient", gradient, 3, {}},
        {"gradient, progressive", gradient, 3, {.progressive = true, .optimised = true}},
    };
    for (const Case& c : cases)
    {
        const auto file = encodeJpeg(c.samples, kSide, kSide, c.components == 3 ? JCS_RGB : JCS_GRAYSCALE,
                                     c.components, c.options);
        sdBitmap image;
        // Stops the test on failure, because the pixel read below needs a decoded image.
        ASSERT_TRUE(decodeJpegBitmap(file.data(), file.size(), image))
            << c.what << ": " << file.size() << " bytes, " << double(kSide) * kSide / double(file.size())
            << " pixels a byte";
        EXPECT_EQ(image.getWidth(), kSide) << c.what;
        EXPECT_EQ(image.getHeight(), kSide) << c.what;
        const uint32_t middle = image.getPixels()[size_t(kSide / 2) * kSide + kSide / 2];
        // The input colours as opaque pixels: grey 90 is 0x5A, and 200, 120, 60 is 0xC8783C.
        // Multiplying a grey by 0x010101 copies it into all three channels, so 127 gives 0x7F7F7F.
        const uint32_t expected = c.components == 1 ? 0xFF5A5A5Au
                                  : &c.samples == &flat ? 0xFFC8783Cu
                                                        : 0xFF000000u | 0x010101u * gradient[3 * (size_t(kSide / 2) * kSide + kSide / 2)];
        // JPEG is lossy, so a channel may be off by up to 3. The shifts select blue, green and
        // red; alpha is not compared.
        for (const int shift : {0, 8, 16})
            EXPECT_NEAR(int(middle >> shift & 0xFF), int(expected >> shift & 0xFF), 3) << c.what;
    }
}
