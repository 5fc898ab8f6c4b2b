/*
 * Draws the art of a knob, a switch and a panel into bitmaps at a chosen scale, and writes a
 * bitmap out as an RGBA PNG. Each drawing routine first creates its canvas, then paints from back
 * to front. The two strips end by turning premultiplied colour into straight colour, while the
 * panel forces full alpha instead. The PNG writer stores pixels just as it finds them, so it must
 * run after those last steps.
 */
#include "BrindleArt.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace brindleart
{
namespace
{
constexpr uint32_t kBodyColour = 0x2C3037;
constexpr uint32_t kRingColour = 0x80868F;
constexpr uint32_t kTrackColour = 0x33373E;
constexpr uint32_t kArcColour = 0xE2A03F;
constexpr uint32_t kPointerColour = 0xF2F2F0;
// Lowest alpha that unpremultiply raises to 255.
constexpr uint32_t kOpaqueFrom = 250;

// Width and height are in unscaled units; the bitmap gets scale times as many pixels each way.
void makeCanvas(sdBitmap& out, int32_t width, int32_t height, int32_t scale)
{
    out.create(uint32_t(width * scale), uint32_t(height * scale), kImageAlphaAware, nullptr, -1, 0);
    out.setScale(float(scale));
}

/** A pill (a rectangle with half-round ends) filled at alpha 255. */
void fillPill(sdBitmap& image, float x, float y, float w, float h, uint32_t colour)
{
    // The ends use half the height as radius, so w must be at least h or they overlap. The arcs
    // run in one direction, and joining their ends gives the straight edges.
    const float r = h * 0.5f;
    image.resetPath();
    image.addArc(x + r, y + r, r, 0.0f, 0.5f, 1.0f);         // left half, top round to bottom
    image.addArc(x + w - r, y + r, r, 0.5f, 1.0f, 1.0f);     // right half, bottom round to top
    image.fillPath(colour, 0, 255);
}
} // namespace

void drawKnobStrip(sdBitmap& out, int32_t scale)
{
    makeCanvas(out, kKnobFrame, kKnobFrame * kKnobFrames, scale);
    // One device pixel in drawing units, for example 0.5 at scale 2.
    const float pixel = 1.0f / float(scale);
    for (int32_t frame = 0; frame < kKnobFrames; ++frame)
    {
        const float cx = float(kKnobFrame) * 0.5f;
        // Frames are stacked downwards, so frame n is centred at n and a half frame heights.
        const float cy = float(frame * kKnobFrame) + float(kKnobFrame) * 0.5f;
        const float degrees = knobFrameDegrees(frame);
        // The track of the whole range, then the value's part of it.
        out.drawVectorDial(kTrackColour, 0, 255, cx, cy, kKnobArcRadius, kKnobStartDegrees,
                           kKnobStartDegrees + kKnobSweepDegrees, kKnobArcWidth, 1.0f);
        if (frame > 0)
            out.drawVectorDial(kArcColour, 0, 255, cx, cy, kKnobArcRadius, kKnobStartDegrees, degrees,
                               kKnobArcWidth, 1.0f);
        // The body and its ring: one device pixel wide at either density.
        out.drawEllipse(kBodyColour, 0, 255, -1, cx, cy, kKnobBodyRadius, kKnobBodyRadius, -1.0f);
        // Drawn after the body at the same radius, so the ring lies over the body's edge.
        out.drawEllipse(kRingColour, 0, 255, -1, cx, cy, kKnobBodyRadius, kKnobBodyRadius, pixel);
        // The pointer, from the rim inwards.
        out.drawVectorKnob(kPointerColour, 0, 255, cx, cy, kKnobBodyRadius - 2.0f * pixel, degrees, 0.0f,
                           kKnobPointerReach, kKnobPointerWidth, 1.0f);
    }
    // Run once, after the last frame: a second pass would brighten translucent pixels again.
    unpremultiply(out);
}

void drawSwitchStrip(sdBitmap& out, int32_t scale)
{
    makeCanvas(out, kSwitchWidth, kSwitchHeight * 2, scale);
    const float pixel = 1.0f / float(scale);
    for (int32_t frame = 0; frame < 2; ++frame)
    {
        const bool on = frame == 1;
        const float top = float(frame * kSwitchHeight);
        const float inset = 3.0f;
        const float h = float(kSwitchHeight) - 2.0f * inset;
        // The border is what remains visible of this pill once the smaller one, one device pixel
        // in on each side, covers it.
        fillPill(out, inset, top + inset, float(kSwitchWidth) - 2.0f * inset, h, kRingColour);
        fillPill(out, inset + pixel, top + inset + pixel, float(kSwitchWidth) - 2.0f * (inset + pixel),
                 h - 2.0f * pixel, on ? kArcColour : kBodyColour);
        const float r = h * 0.5f - 2.0f;
        // The thumb shares its centre with the pill's round end: the right one when on, the left
        // one when off.
        const float cx = on ? float(kSwitchWidth) - inset - h * 0.5f : inset + h * 0.5f;
        out.drawEllipse(kPointerColour, 0, 255, -1, cx, top + float(kSwitchHeight) * 0.5f, r, r, -1.0f);
    }
    unpremultiply(out);
}

void drawPanel(sdBitmap& out, int32_t scale)
{
    makeCanvas(out, kPanelWidth, kPanelHeight, scale);
    const int32_t whole[4] = {0, 0, kPanelWidth, kPanelHeight};
    // Unlike the other colours here, this one carries its alpha in the top byte.
    out.clearRect(whole, 0xFF17191D);
    // A quiet light from above, and a slightly lighter title strip.
    out.fillRectGradient(whole, 0x30343C, 0, 150, 0);
    const int32_t title[4] = {0, 0, kPanelWidth, 44};
    out.fillRectGradient(title, 0x3A3F48, 0, 90, 30);
    // Rectangles are x, y, width, height, so this line sits directly below the 44-high title
    // strip.
    const int32_t rule[4] = {0, 44, kPanelWidth, 1};
    out.fillRect(rule, 0x454B55, 0, 255);
    // The panel's edge: one device pixel, then a darker one inside it.
    out.drawRect(whole, 1, 0x4A505A, 0, 255);
    const int32_t inner[4] = {1, 1, kPanelWidth - 2, kPanelHeight - 2};
    out.drawRect(inner, scale, 0x101214, 0, 255);
    // The fills keep no alpha byte: the panel is opaque everywhere.
    uint32_t* pixels = out.getPixels();
    const size_t count = size_t(out.getWidth()) * size_t(out.getHeight());
    for (size_t i = 0; i < count; ++i)
        pixels[i] |= 0xFF000000u;
}

// Works in place on 0xAARRGGBB pixels. With alpha 128, a stored 64 becomes (64 * 255 + 64) / 128 =
// 128.
void unpremultiply(sdBitmap& image)
{
    uint32_t* pixels = image.getPixels();
    const size_t count = size_t(image.getWidth()) * size_t(image.getHeight());
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t p = pixels[i];
        const uint32_t a = p >> 24;
        if (a == 0)
        {
            // Avoids dividing by zero below.
            pixels[i] = 0;
            continue;
        }
        if (a == 255)
            continue;
        // The blend's rounding leaves fully covered pixels a step or two below opaque: they are opaque.
        uint32_t out = (a >= kOpaqueFrom ? 255u : a) << 24;
        for (const int shift : {16, 8, 0})
        {
            const uint32_t c = (p >> shift) & 0xFF;
            // Adding a / 2 rounds to nearest. The divisor is the original alpha, even where the
            // output alpha was raised to 255.
            const uint32_t v = (c * 255 + a / 2) / a;
            // A channel can exceed its alpha: 130 at alpha 128 gives 259, which would spill into
            // the next channel without the clamp.
            out |= (v > 255 ? 255 : v) << shift;
        }
        pixels[i] = out;
    }
}

bool writePng(const sdBitmap& image, const std::string& path, std::string& error)
{
    const int32_t width = image.getWidth(), height = image.getHeight();
    // Checked before opening, so an empty image leaves an existing file untouched.
    if (width <= 0 || height <= 0)
    {
        error = "empty image for " + path;
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file)
    {
        error = "cannot write " + path;
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info)
    {
        png_destroy_write_struct(&png, nullptr);
        error = "libpng could not start";
        return false;
    }
    // Allocated before setjmp, because a libpng error jumps back there without running destructors
    // of later objects.
    std::vector<uint8_t> row(size_t(width) * 4);
    // libpng reports errors from the calls below by returning here a second time with a nonzero
    // value.
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, &info);
        error = "libpng failed on " + path;
        return false;
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, uint32_t(width), uint32_t(height), 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const uint32_t* pixels = image.getPixels();
    for (int32_t y = 0; y < height; ++y)
    {
        for (int32_t x = 0; x < width; ++x)
        {
            const uint32_t p = pixels[size_t(y) * size_t(width) + size_t(x)];
            // Shifts give R, G, B, A order on any byte order: 0xFF17191D becomes 17 19 1D FF.
            row[size_t(x) * 4 + 0] = uint8_t(p >> 16);
            row[size_t(x) * 4 + 1] = uint8_t(p >> 8);
            row[size_t(x) * 4 + 2] = uint8_t(p);
            row[size_t(x) * 4 + 3] = uint8_t(p >> 24);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Flushing makes a failed write of still buffered bytes count in the result.
    return std::fflush(file.get()) == 0;
}
} // namespace brindleart
