#include <gtest/gtest.h>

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
        size_t expectedUnderscore, expectedDot;
    };
    const int32_t d = -7; // the caller's value, untouched
    const std::string forty(40, '9');
    const std::string longFrames = "knob__fc" + forty + ".png";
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
    parseBitmapCommandSpec("knob.png|resize 40|color 0 100 0 100 50 50", name, key, false, &resized, false);
    EXPECT_EQ(name, "knob.png");
    EXPECT_EQ(key, "|||a40|||c0 100 0 100 50 50");
    EXPECT_TRUE(resized);
    parseBitmapCommandSpec("knob.png|resize 40|color 0 100 0 100 50 50", name, key, true, nullptr, false);
    EXPECT_EQ(key, "|||b40|||c0 100 0 100 50 50");
    parseBitmapCommandSpec("k.png|colorMul 255 0|halfRes 2", name, key, false, &resized, true);
    EXPECT_EQ(key, "|||d|||f255 0|||d2");
    EXPECT_FALSE(resized);

    parseBitmapCommandSpec("plain.png", name, key, false, &resized, false);
    EXPECT_EQ(name, "plain.png");
    EXPECT_EQ(key, "");
    parseBitmapCommandSpec("plain.png", name, key, false, &resized, true);
    EXPECT_EQ(key, "|||d");

    capture.clear();
    parseBitmapCommandSpec("knob.png|resize|Resize 4", name, key, false, &resized, false);
    EXPECT_EQ(key, "");
    EXPECT_FALSE(resized);
    EXPECT_EQ(linesWith("parseBitmapCommandSpec() unknown command:  knob.png|resize|Resize 4"), 2u);
}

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
        EXPECT_THROW(cTamberGUIBitmap(0, nullptr, 1, false, 0, 0, jpeg), std::runtime_error);
    }
}

namespace
{
/** A JPEG of width × height written by libjpeg from a colour space with `components` samples per pixel. */
std::vector<uint8_t> writeJpeg(int width, int height, J_COLOR_SPACE space, int components)
{
    std::vector<uint8_t> samples(size_t(width) * size_t(height) * size_t(components));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint8_t(i * 37 / 5);
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = components;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height)
    {
        JSAMPROW row = &samples[size_t(info.next_scanline) * size_t(width) * size_t(components)];
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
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
        const uint32_t p = image.getPixels()[i];
        EXPECT_EQ(p >> 24, 255u);
        EXPECT_EQ(p >> 16 & 0xFF, p & 0xFF) << "grey in every channel";
    }

    const auto cmyk = writeJpeg(4, 4, JCS_CMYK, 4);
    EXPECT_FALSE(decodeJpegBitmap(cmyk.data(), cmyk.size(), image));
    EXPECT_EQ(image.getImage(), nullptr);

    // A frame header claiming 60000 × 60000 is refused before anything of that size is asked for.
    auto huge = writeJpeg(8, 8, JCS_RGB, 3);
    for (size_t i = 0; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0)
        {
            huge[i + 5] = huge[i + 7] = 60000 >> 8;
            huge[i + 6] = huge[i + 8] = 60000 & 0xFF;
            break;
        }
    EXPECT_FALSE(decodeJpegBitmap(huge.data(), huge.size(), image));

    // Cut short: libjpeg fills what is missing and warns, which is no failure.
    const auto whole = writeJpeg(128, 128, JCS_RGB, 3);
    EXPECT_TRUE(decodeJpegBitmap(whole.data(), whole.size() * 4 / 5, image));
    EXPECT_EQ(image.getWidth(), 128);
    EXPECT_FALSE(decodeJpegBitmap(whole.data(), 10, image)) << "no complete header";
}
