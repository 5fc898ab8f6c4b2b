/*
 * These cases load GUI bitmaps and fonts through the resource cache and check what comes out. A
 * case writes files under "app", builds a plain or derived key, acquires the resource and casts it
 * to its concrete type; a derived key also sends the base bitmap through tamberProcessBitmap. The
 * handler slots, the once-only registration flag and the pixel byte counter outlive a single case,
 * so SetUp fills the slots anew and the counter is compared with a value read beforehand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../imaging/PngTestSupport.h"
#include "../globals/TamberGlobalsFixture.h"
#include "TamberGUIResourceLoadersTestHooks.h"
#include "tamber/gui/TamberGUIBitmap.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"

namespace
{
// Reads in binary mode so that image bytes arrive unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/** An RGBA PNG of width × height whose pixels vary (so that resizing shows). */
std::string pngText(uint32_t width, uint32_t height)
{
    pngtest::PngSpec s;
    s.width = width;
    s.height = height;
    s.colourType = 6;
    // The three colour ramps wrap at 256 through the uint8_t cast: red is 252 at x = 36 and 3 at x
    // = 37. Alpha stays 255 throughout.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (const uint32_t v : {x * 7, y * 5, x + y, 255u})
                s.raw.push_back(uint8_t(v));
    const auto bytes = pngtest::writePng(s);
    return std::string(bytes.begin(), bytes.end());
}

class TamberGUIResourceLoadersTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        // What registerGUIResourceLoaders gives the cache once per process, given again after the fixture's reset.
        setUserResourceLoader(kUserResourceGUIBitmap, loadGUIBitmapResource);
        setUserResourceLoader(kUserResourceGUIFont, loadGUIFontResource);
        setUserResourcePostProcessor(tamberProcessBitmap);
        // Held for the whole case: the cache lives as long as its services object.
        services = globals();
        services->setResourceCacheLimit(1 << 30); // nothing is purged while a case looks at it
    }
    void TearDown() override
    {
        // Lets go of this case's hold before the base class tears down, so that the cache is not
        // kept alive by the member meanwhile.
        services.reset();
        TamberGlobalsFixture::TearDown();
    }

    std::shared_ptr<cTamberGlobals> services;

    // Takes a complete key, plain or derived. The result is null when the resource is not a
    // bitmap, while an exception from loading passes through to the caller, which errorOf relies
    // on.
    std::shared_ptr<cTamberGUIBitmap> bitmap(const std::string& key)
    {
        return std::dynamic_pointer_cast<cTamberGUIBitmap>(globals()->getSharedUserResource(key)->acquire(false));
    }
    std::shared_ptr<cTamberGUIBitmap> bitmapNamed(const char* name)
    {
        return bitmap(globals()->makeResourceKey(kUserResourceGUIBitmap, "app", name, true, ""));
    }
    std::shared_ptr<cTamberGUIFont> font(const char* name)
    {
        return std::dynamic_pointer_cast<cTamberGUIFont>(
            globals()->getUserResource(kUserResourceGUIFont, "app", name, true, "")->acquire(false));
    }
    /** The derived key of a command on the bitmap name. */
    std::string derived(const char* name, int32_t letter, const std::string& args)
    {
        auto services = globals();
        return services->makeDerivedResourceKey(letter, args,
                                                services->makeResourceKey(kUserResourceGUIBitmap, "app", name, true, ""));
    }
    // Returns the message of a thrown std::exception, or an empty string when f returns normally,
    // so comparing with a message also fails if nothing was thrown.
    std::string errorOf(const std::function<void()>& f)
    {
        try
        {
            f();
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "";
    }
};
} // namespace

TEST_F(TamberGUIResourceLoadersTest, RegistrationFillsTheCachesTablesOnce)
{
    // Empties what SetUp filled; otherwise the checks below would pass even if registration did
    // nothing.
    setUserResourceLoader(kUserResourceGUIBitmap, nullptr);
    setUserResourceLoader(kUserResourceGUIFont, nullptr);
    setUserResourcePostProcessor(nullptr);
    resetGUIResourceLoaderRegistrationForTesting();
    registerGUIResourceLoaders();
    std::vector<tUserResourceLoader> loaders;
    std::vector<tUserResourcePostProcessor> processors;
    initUserResourceHandlers(loaders, processors);
    EXPECT_EQ(loaders[kUserResourceGUIBitmap], &loadGUIBitmapResource);
    EXPECT_EQ(loaders[kUserResourceGUIFont], &loadGUIFontResource);
    ASSERT_EQ(processors.size(), 6u);
    for (const auto processor : processors)
        EXPECT_EQ(processor, &tamberProcessBitmap);

    // Only the font slot is withdrawn, as a probe: a registration that ran again would put the
    // loader back. The next SetUp restores it for later cases.
    setUserResourceLoader(kUserResourceGUIFont, nullptr);
    registerGUIResourceLoaders(); // the second call changes nothing
    initUserResourceHandlers(loaders, processors);
    EXPECT_NE(loaders[kUserResourceGUIFont], &loadGUIFontResource) << "the slot stays withdrawn";
}

TEST_F(TamberGUIResourceLoadersTest, BitmapsDecodeByTheirNamesAndCountTheirPixels)
{
    const std::string fixtures = std::string(TAMBER_SOURCE_DIR) + "/tests/imaging/fixtures/";
    // The upper-case extension shows that the JPEG choice ignores case, while the same bytes under
    // .png and .jpeg are refused below.
    write("app", "x.JPG", fileText(fixtures + "photo.jpg"));
    write("app", "notjpeg.png", fileText(fixtures + "photo.jpg"));
    write("app", "knob_2x.png", pngText(8, 6));
    write("app", "strip__fc4_tr_xp3_add.png", pngText(5, 20));
    write("app", "photo.jpeg", fileText(fixtures + "photo.jpg"));

    const uint64_t before = getPixelDataSize();
    const auto jpeg = bitmapNamed("x.JPG");
    ASSERT_TRUE(jpeg);
    ASSERT_EQ(jpeg->image.getWidth(), 24);
    ASSERT_EQ(jpeg->image.getHeight(), 16);
    const std::string reference = fileText(fixtures + "photo-jpg.rgba");
    // Stops the case if the reference is missing or cut short, since the loop indexes it without a
    // check.
    ASSERT_EQ(reference.size(), 24u * 16u * 4u);
    for (size_t i = 0; i < 24 * 16; ++i)
    {
        const uint32_t p = jpeg->image.getPixels()[i];
        EXPECT_EQ(p >> 24, 255u);
        for (int c = 0; c < 3; ++c)
        {
            // Pixels are 0xAARRGGBB words while the reference is R, G, B, A bytes, so channel 0 is
            // shifted by 16, 1 by 8 and 2 by 0. The uint8_t cast keeps bytes above 127 from
            // turning negative where char is signed; a difference of 1 is allowed for rounding in
            // the decoder.
            const int decoded = int(p >> (16 - 8 * c) & 0xFF), expected = uint8_t(reference[i * 4 + size_t(c)]);
            EXPECT_LE(std::abs(decoded - expected), 1) << "pixel " << i << " channel " << c;
        }
    }
    EXPECT_EQ(getPixelDataSize(), before + 24 * 16 * 4);

    EXPECT_EQ(errorOf([&] { bitmapNamed("notjpeg.png"); }), "cTamberGUIBitmap could not create bitmap from data");
    EXPECT_EQ(errorOf([&] { bitmapNamed("photo.jpeg"); }), "cTamberGUIBitmap could not create bitmap from data")
        << "only .jpg takes the JPEG road";
    EXPECT_EQ(errorOf([&] { bitmapNamed("missing.png"); }), "cTamberGUIBitmap could not create bitmap from data");

    const auto retina = bitmapNamed("knob_2x.png");
    EXPECT_EQ(retina->image.getScale(), 2.0f);
    EXPECT_EQ(retina->image.getScaledWidth(), 4);
    // Attributes are read from the name after the double underscore: fc4 gives 4 frames, xp3 a
    // border of 3 and add blend mode 2. Without _2x the scale stays 1.
    const auto strip = bitmapNamed("strip__fc4_tr_xp3_add.png");
    EXPECT_EQ(strip->frameCount, 4);
    EXPECT_EQ(strip->nineSlice, 1);
    EXPECT_EQ(strip->border, 3);
    EXPECT_EQ(strip->blendMode, 2);
    EXPECT_EQ(strip->image.getScale(), 1.0f);
    // The three bitmaps that loaded add (384 + 48 + 100) · 4 = 2128 bytes; the failed loads add
    // nothing.
    EXPECT_EQ(getPixelDataSize(), before + (24 * 16 + 8 * 6 + 5 * 20) * 4);

    // Derived bitmaps are not counted.
    bitmap(derived("knob_2x.png", 3, "1"));
    EXPECT_EQ(getPixelDataSize(), before + (24 * 16 + 8 * 6 + 5 * 20) * 4);
}

TEST_F(TamberGUIResourceLoadersTest, FontsComeFromTheirImageOrAreBuiltIn)
{
    // A font image: glyph 0 a 3-pixel block, the space a bar, from column 1.
    std::vector<uint8_t> tga(18, 0);
    // The header describes an uncompressed 32-bit TGA of 20 × 8 pixels whose first row is the top
    // one, so y in the loop below counts downwards.
    tga[2] = 2;
    tga[12] = 20;
    tga[14] = 8;
    tga[16] = 32;
    tga[17] = 0x20;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 20; ++x)
        {
            // The block fills columns 1 to 3 of rows 0 to 5, and the bar columns 5 to 8 of row 5
            // alone. Column 4 stays clear and separates the two glyphs.
            const bool ink = (x >= 1 && x < 4 && y < 6) || (x >= 5 && x < 9 && y == 5);
            for (int b = 0; b < 4; ++b)
                tga.push_back(ink ? 0xFF : 0);
        }
    write("app", "f_2x.png", std::string(tga.begin(), tga.end()));
    write("app", "f__add.png", std::string(tga.begin(), tga.end()));
    write("app", "empty.png", "");

    // This name is never written. A missing or an empty font file falls back to the built-in font,
    // whereas a missing bitmap throws.
    const auto builtIn = font("nofont.png");
    ASSERT_TRUE(builtIn);
    EXPECT_EQ(builtIn->font.getImage()->fWidth, 1136u);
    EXPECT_EQ(builtIn->blendMode, 5);
    EXPECT_EQ(font("empty.png")->font.getImage()->fWidth, 1136u);

    const auto retina = font("f_2x.png");
    EXPECT_EQ(retina->font.getImage()->fScale, 2.0f);
    EXPECT_EQ(retina->blendMode, 5);
    EXPECT_EQ(retina->font.getHeight(), 4);
    const auto add = font("f__add.png");
    EXPECT_EQ(add->blendMode, 2);
    EXPECT_EQ(add->font.getImage()->fScale, 1.0f);
    auto entry = globals()->getUserResource(kUserResourceGUIFont, "app", "f__add.png", true, "");
    // A font entry is charged the byte count of its file, here 18 + 20 · 8 · 4 = 658, unlike a
    // bitmap entry, which is charged for its pixels.
    EXPECT_EQ(std::dynamic_pointer_cast<cTamberGlobalsCachedUserResource>(entry)->getSize(), int32_t(tga.size()));
}

TEST_F(TamberGUIResourceLoadersTest, CommandsProcessACopyOfTheBase)
{
    write("app", "wide.png", pngText(400, 200));
    write("app", "strip__fc4.png", pngText(50, 200));
    write("app", "tiny.png", pngText(16, 4));
    write("app", "ten.png", pngText(10, 10));
    write("app", "sq.png", pngText(2, 2));

    // Letter 0 resizes, and a lone width keeps the proportions: 400 × 200 at 100 gives 100 × 50.
    // Letter 1 makes twice as many pixels at scale 2. In a strip the width is that of one frame
    // and the height covers all four, so 50 × 200 becomes 100 × 400. Sides are held between 1 and
    // 16000, which turns "20000 0" into 16000 × 1.
    struct Case
    {
        const char* name;
        int32_t letter;
        const char* args;
        int32_t width, height;
        float scale;
    };
    // Letter 3 halves up to the given number of times, once when none is given, rounding down and
    // halving the scale too. It stops before a side would reach 1: 10 goes to 5 and then 2, and 16
    // × 4 stops at 8 × 2. Letter 4 doubles both the size and the scale.
    const Case cases[] = {
        {"wide.png", 0, "100", 100, 50, 1.0f},
        {"wide.png", 1, "100", 200, 100, 2.0f},
        {"strip__fc4.png", 0, "100", 100, 400, 1.0f},
        {"strip__fc4.png", 1, "100", 200, 800, 2.0f},
        {"wide.png", 0, "20000 0", 16000, 1, 1.0f},
        {"wide.png", 0, "", 1, 1, 1.0f},
        {"tiny.png", 3, "3", 8, 2, 0.5f},
        {"ten.png", 3, "3", 2, 2, 0.25f},
        {"ten.png", 3, "0", 10, 10, 1.0f},
        {"ten.png", 3, "", 5, 5, 0.5f},
        {"sq.png", 4, "", 4, 4, 2.0f},
    };
    for (const Case& c : cases)
    {
        const std::string key = derived(c.name, c.letter, c.args);
        const auto result = bitmap(key);
        ASSERT_TRUE(result) << key;
        EXPECT_EQ(result->image.getWidth(), c.width) << key;
        EXPECT_EQ(result->image.getHeight(), c.height) << key;
        EXPECT_EQ(result->image.getScale(), c.scale) << key;
        auto entry = std::dynamic_pointer_cast<cTamberGlobalsCachedUserResource>(globals()->getSharedUserResource(key));
        // A derived bitmap's cache entry is charged four bytes per pixel, although the global
        // pixel counter leaves it out.
        EXPECT_EQ(entry->getSize(), c.width * c.height * 4) << key;
    }
    EXPECT_EQ(bitmap(derived("strip__fc4.png", 0, "100"))->frameCount, 4) << "attributes are copied";
    // A kind the post-processor does not know (the cache refuses letters past 'f' before it is asked).
    std::shared_ptr<iUserResourceBase> unknown;
    int32_t size = 0;
    const std::string key = derived("ten.png", 0, "7");
    // Called directly, with a valid key from which the base can be found and the unknown kind
    // passed separately. It logs one line and still hands back the copy with its size, 10 · 10 · 4
    // = 400.
    tamberProcessBitmap(unknown, key, 6, size);
    EXPECT_EQ(countLines("tamberProcessBitmap error: " + key), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<cTamberGUIBitmap>(unknown)->image.getWidth(), 10) << "the copy";
    EXPECT_EQ(size, 400);

    // Colour multiply: red and blue kept, green gone; the base is not changed.
    const auto base = bitmapNamed("ten.png");
    const auto multiplied = bitmap(derived("ten.png", 5, "255 0"));
    // Index 55 is column 5 of row 5, where red is 35, green 25 and blue 10. Pixel 0 would prove
    // nothing, as its green is already zero.
    const uint32_t before = base->image.getPixels()[55], after = multiplied->image.getPixels()[55];
    EXPECT_EQ(after & 0xFF00FF, before & 0xFF00FF);
    EXPECT_EQ(after & 0x00FF00, 0u);
    EXPECT_NE(before & 0x00FF00, 0u);

    // A chain: the resize is cached under its own key, and the colour transform runs on it.
    const std::string resized = derived("wide.png", 0, "100");
    // The key of the resize serves as the base of the second command, so commands nest by nesting
    // keys.
    const std::string chain = globals()->makeDerivedResourceKey(2, "0 100 0 100 100 100", resized);
    const auto chained = bitmap(chain);
    EXPECT_EQ(chained->image.getWidth(), 100);
    EXPECT_EQ(bitmap(resized), bitmap(resized)) << "cached";

    // Results past the imaging library's limit are refused, before anything of their size exists.
    EXPECT_EQ(errorOf([&] { bitmap(derived("wide.png", 1, "16000 16000")); }), "tamberProcessBitmap: image too large");
}

TEST_F(TamberGUIResourceLoadersTest, ResizingAnEmptyBaseWithoutAHeightKeepsTheEmptyCopy)
{
    // A 0 × 0 PNG is a bitmap without pixels; a resize by width alone has no height to scale.
    const auto empty = pngtest::pngOf({pngtest::ihdr(0, 0, 8, 6), pngtest::chunk("IDAT", pngtest::zlibOf({})),
                                       pngtest::iend()});
    write("app", "empty.png", std::string(empty.begin(), empty.end()));
    const auto result = bitmap(derived("empty.png", 0, "100"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->image.getWidth(), 0);
    // With both sides given no ratio is needed, so even an empty base yields a bitmap of the
    // requested width.
    EXPECT_EQ(bitmap(derived("empty.png", 0, "100 20"))->image.getWidth(), 100);
}
