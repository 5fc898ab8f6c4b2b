/*
 * Supplies the resource cache with its GUI bitmap and font loaders and with the step that derives
 * one bitmap from another. A loader reads the whole stream, takes the attributes from the path,
 * decodes, and reports a size; the derived step copies a cached base and changes the copy. Each
 * assigns out last, so an exception leaves the caller's pointer as it was. The pixel counter is
 * atomic and the registration flag is guarded by a mutex.
 */
#include "tamber/gui/TamberGUIResourceLoaders.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/TamberGUIBitmap.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace
{
// Grows with each successful bitmap load and is not reduced when a bitmap is freed, so loading the
// same file twice counts it twice.
std::atomic<uint64_t> gPixelDataSize{0};

std::vector<char> bytesOf(const pResourceInputStream& stream)
{
    std::vector<char> bytes;
    if (stream)
        readStreamToVector(*stream, bytes);
    return bytes;
}

/** Whether the text from the name's last '.' is ".jpg", in any case. */
bool isJpegName(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    // The four characters include the '.', so "KNOB.JPG" passes and "knob.jpeg" goes to the other
    // decoder.
    if (!dot || std::strlen(dot) != 4)
        return false;
    const char* jpg = ".jpg";
    for (int i = 0; i < 4; ++i)
        if ((dot[i] >= 'A' && dot[i] <= 'Z' ? dot[i] - 'A' + 'a' : dot[i]) != jpg[i])
            return false;
    return true;
}

/** A decimal argument read like atoi (0 for an unreadable text), saturated to 32 bits. */
int64_t argument(const std::vector<std::string>& args, size_t k, int64_t missing)
{
    // missing stands in only for an absent argument; one that is present but unreadable gives 0.
    if (k >= args.size())
        return missing;
    const char* c = args[k].c_str();
    while (*c == ' ' || *c == '\t')
        ++c;
    const bool negative = *c == '-';
    if (*c == '-' || *c == '+')
        ++c;
    int64_t value = 0;
    // Capping at 2147483648 on each digit keeps the product inside 64 bits however long the text
    // is, and still lets a negative value reach INT32_MIN.
    for (; *c >= '0' && *c <= '9'; ++c)
        value = std::min<int64_t>(value * 10 + (*c - '0'), int64_t(INT32_MAX) + 1);
    return saturatedInt32(negative ? -value : value);
}

/** Refuses a command result too large for the imaging library, like a decoder error. */
void checkSize(int64_t width, int64_t height)
{
    if (!sdImageSizeAllowed(width, height))
        TRACED_THROW(std::runtime_error("tamberProcessBitmap: image too large"));
}
} // namespace

cTamberGUIFont::~cTamberGUIFont()
{
    font.release();
}

void loadGUIBitmapResource(std::shared_ptr<iUserResourceBase>& out, pResourceInputStream stream, const char* path,
                           const std::string&, int32_t& size)
{
    const std::vector<char> bytes = bytesOf(stream);
    int32_t frameCount = 1, border = 0, blendMode = 0;
    bool nineSlice = false, retina = false;
    parseBitmapName(path, &frameCount, &nineSlice, &retina, &border, &blendMode);
    auto bitmap = std::make_shared<cTamberGUIBitmap>(int32_t(bytes.size()), bytes.empty() ? nullptr : bytes.data(),
                                                     frameCount, nineSlice, border, blendMode, isJpegName(path));
    size = bitmap->image.getWidth() * bitmap->image.getHeight() * 4;
    gPixelDataSize += uint64_t(size);
    if (retina)
        bitmap->image.setScale(2.0f);
    out = bitmap;
}

void loadGUIFontResource(std::shared_ptr<iUserResourceBase>& out, pResourceInputStream stream, const char* path,
                         const std::string&, int32_t& size)
{
    const std::vector<char> bytes = bytesOf(stream);
    // A font uses only the blend mode and the retina flag. The parser writes through its pointers
    // without a null test, so the other attributes need a place too.
    int32_t framesAndBorder = 1, blendMode = 5;
    bool nineSlice = false, retina = false;
    parseBitmapName(path, &framesAndBorder, &nineSlice, &retina, &framesAndBorder, &blendMode);
    auto font = std::make_shared<cTamberGUIFont>();
    font->blendMode = blendMode;
    if (bytes.empty())
        font->font.createBuiltIn(0);
    else
        font->font.loadPNG(int32_t(bytes.size()), bytes.data(), kLetterSpacingFromImage, retina ? 2.0f : 1.0f);
    // A font is accounted by its file bytes, not its pixels; the built-in one reports 0.
    size = int32_t(bytes.size());
    out = font;
}

void tamberProcessBitmap(std::shared_ptr<iUserResourceBase>& out, const std::string& key, int32_t index,
                         int32_t& size)
{
    std::shared_ptr<iSharedUserResource> baseEntry;
    std::vector<std::string> args;
    getResourceByKey(key, baseEntry, &args);
    if (!baseEntry)
        TRACED_THROW(std::runtime_error("tamberProcessBitmap: no base for " + key));
    // Held for the whole command, so a purge on another thread cannot free the base under it.
    const std::shared_ptr<iUserResourceBase> held = baseEntry->acquire(false);
    // The cast of a null pointer is null, so a base that could not be acquired ends in the same
    // exception as one of another type.
    const auto* base = dynamic_cast<const cTamberGUIBitmap*>(held.get());
    if (!base)
        TRACED_THROW(std::runtime_error("tamberProcessBitmap: the base is no bitmap: " + key));

    auto result = std::make_shared<cTamberGUIBitmap>();
    sdBitmap& image = result->image;
    // The base stays in the cache for other users, so the commands below work on a copy.
    image.createCopy(base->image);
    result->frameCount = base->frameCount;
    result->nineSlice = base->nineSlice;
    result->border = base->border;
    result->blendMode = base->blendMode;

    switch (index)
    {
    case 0: // resize
    case 1: // resize for the retina entry
    {
        const int64_t factor = index == 0 ? 1 : 2;
        const int64_t frames = std::max<int64_t>(result->frameCount, 1);
        const int64_t width = argument(args, 0, 1);
        // Heights are per frame and multiplied by the frame count below. With a scaled size of 100
        // × 200 and 4 frames, "resize 50" gives 200 / 4 * 50 / 100 = 25 a frame, so 50 × 100 in
        // all; index 1 doubles that to 100 × 200 pixels at scale 2.
        int64_t height = 0;
        if (args.size() >= 2)
            height = argument(args, 1, 0);
        else if (image.getScaledWidth() > 0)
            height = int64_t(image.getScaledHeight()) / frames * width / image.getScaledWidth();
        else
            break; // nothing to scale an empty image by: the empty copy stays
        height *= frames;
        // The clamp covers the whole strip of frames and comes before the factor, so a retina side
        // may reach 32000; a zero or negative side becomes 1.
        const int64_t w = std::clamp<int64_t>(width, 1, 16000) * factor;
        const int64_t h = std::clamp<int64_t>(height, 1, 16000) * factor;
        checkSize(w, h);
        image.resize(int32_t(w), int32_t(h), true);
        image.setScale(float(factor));
        break;
    }
    case 2: // colour transform
    {
        float p[9] = {0, 1, 0, 1, 1, 1, 0, 0, 0};
        // Arguments are hundredths, so 150 means 1.5; those not given keep the defaults above.
        for (size_t k = 0; k < 9 && k < args.size(); ++k)
            p[k] = float(argument(args, k, 0)) / 100.0f;
        image.adjustColours(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
        break;
    }
    case 3: // halve
    {
        const int64_t n = args.empty() || args[0].empty() ? 1 : argument(args, 0, 1);
        // Stops early once a side is below 3, whatever count was asked for: 16 × 16 ends at 2 × 2
        // after three rounds. A count of 0 or less leaves the copy as it is.
        for (int64_t i = 0; i < n && image.getWidth() >= 3 && image.getHeight() >= 3; ++i)
        {
            const float scale = image.getScale();
            image.halveSize();
            image.setScale(scale * 0.5f);
        }
        break;
    }
    case 4: // double
        // The sides are widened before doubling, so the limit is tested on the true product.
        checkSize(int64_t(image.getWidth()) * 2, int64_t(image.getHeight()) * 2);
        image.resize(image.getWidth() * 2, image.getHeight() * 2, false);
        image.setScale(2.0f);
        break;
    case 5: // colour multiply
    {
        float rgb[3] = {1, 1, 1};
        for (size_t k = 0; k < 3 && k < args.size(); ++k)
            rgb[k] = float(argument(args, k, 0)) / 255.0f;
        // The other six values equal the defaults of the colour transform, so only the three
        // factors differ; 255 means 1.0.
        image.adjustColours(0, 1, 0, rgb[0], rgb[1], rgb[2], 0, 0, 0);
        break;
    }
    default:
        // An unknown index is only logged, and the unchanged copy becomes the result.
        trace("tamberProcessBitmap error: %s", key.c_str());
        break;
    }
    size = image.getWidth() * image.getHeight() * 4;
    out = result;
}

namespace
{
// Once per process, like std::call_once, but with a way back for tests that reset the cache's slots.
std::mutex gRegistrationMutex;
bool gRegistered = false;
} // namespace

void registerGUIResourceLoaders()
{
    std::lock_guard<std::mutex> lock(gRegistrationMutex);
    if (gRegistered)
        return;
    setUserResourceLoader(kUserResourceGUIBitmap, loadGUIBitmapResource);
    setUserResourceLoader(kUserResourceGUIFont, loadGUIFontResource);
    setUserResourcePostProcessor(tamberProcessBitmap);
    initProcessUserResourceHandlers();
    // Set last and under the lock: if a call above throws, the next registration runs them all
    // again.
    gRegistered = true;
}

// For the tests only, which declare it (tests/tamber/gui/TamberGUIResourceLoadersTestHooks.h).
void resetGUIResourceLoaderRegistrationForTesting()
{
    std::lock_guard<std::mutex> lock(gRegistrationMutex);
    // Clears only the flag; the handlers already installed stay until the next registration sets
    // them again.
    gRegistered = false;
}

uint64_t getPixelDataSize()
{
    return gPixelDataSize.load();
}
