// The draw pass: the editor's paint asks the window to repaint a rectangle.
// The window chooses the back buffer's resolution, measures the draw rate,
// turns the rectangles it asked the editor to repaint into passes, lets the
// script's draw() fill a draw list for each pass and renders it (directly or
// through the background drawer), and reports the regions that changed.
//
// The pass runs inside the editor's paint, on the OpenGL render thread when
// OpenGL is on: it shows no alert itself (a modal alert would run a modal loop
// inside a paint). It keeps the texts, and the next idle shows them.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/Text.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/BackgroundDrawer.h"
#include "tamber/gui/GUIExceptionReport.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/TamberGUIBitmap.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
constexpr const char* kDrawChunk =
    "if profilingStartup then luaProfileEnable(false); profilingStartup = false end; return draw and draw()";
constexpr const char* kBanner = "VERBOSE TRACING IS ON !    <#>    ";
constexpr uint32_t kStripColour = 0x222222;
constexpr uint32_t kBannerColour = 0xFF0000;
// Alerts a pass may leave for the idle; more are dropped (the idle shows one at a time anyway).
constexpr size_t kMaxPendingDrawAlerts = 8;

int64_t steadyMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double steadyMilliseconds()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** The rectangle from (left, top) to (right, bottom) clipped to {0, 0, W, H}; width and height never below 0. */
cWindowRect clipToWindow(int64_t left, int64_t top, int64_t right, int64_t bottom, int32_t W, int32_t H)
{
    left = std::max<int64_t>(left, 0);
    top = std::max<int64_t>(top, 0);
    right = std::min<int64_t>(right, W);
    bottom = std::min<int64_t>(bottom, H);
    cWindowRect r;
    r.x = int32_t(std::min<int64_t>(left, W));
    r.y = int32_t(std::min<int64_t>(top, H));
    r.width = int32_t(std::max<int64_t>(right - left, 0));
    r.height = int32_t(std::max<int64_t>(bottom - top, 0));
    return r;
}

} // namespace

// Closes the measured-entry bookkeeping on every way out of the pass.
class cLuaGGUIWindow::cDrawMeasure
{
public:
    explicit cDrawMeasure(cLuaGGUIWindow& window) : window(window)
    {
        cTimeMeter& meter = window.fDrawMeter;
        if (!meter.on)
            return;
        counted = true;
        if (meter.depth++ == 0)
            meter.start = steadyMicroseconds();
    }
    ~cDrawMeasure()
    {
        cTimeMeter& meter = window.fDrawMeter;
        if (!counted || meter.depth <= 0)
            return;
        if (--meter.depth != 0)
            return;
        const int64_t elapsed = steadyMicroseconds() - meter.start;
        meter.total += elapsed;
        ++meter.count;
        meter.maximum = std::max(meter.maximum, elapsed);
        meter.start = 0;
    }
    cDrawMeasure(const cDrawMeasure&) = delete;
    cDrawMeasure& operator=(const cDrawMeasure&) = delete;

private:
    cLuaGGUIWindow& window;
    bool counted = false;
};

void cLuaGGUIWindow::draw(int32_t x, int32_t y, int32_t width, int32_t height, std::vector<cDirtyRect>& drawn,
                          float pixelScale, bool& retina)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("draw: %d %d %d %d", static_cast<int>(x), static_cast<int>(y), static_cast<int>(width),
                static_cast<int>(height));
    const cDrawMeasure measure(*this);
    try
    {
        drawPass(x, y, width, height, drawn, pixelScale, retina);
    }
    catch (const std::bad_alloc& e)
    {
        queueDrawAlert(getFatalErrorMessage(true) + "cLuaGGUIWindow draw caught exception: " + e.what(), true);
    }
    catch (const std::exception& e)
    {
        queueDrawAlert(getFatalErrorMessage(false) + "cLuaGGUIWindow draw caught exception: " + e.what(), true);
    }
    catch (...)
    {
        queueDrawAlert(getFatalErrorMessage(false) + "cLuaGGUIWindow draw caught unknown exception", false);
    }
}

void cLuaGGUIWindow::queueDrawAlert(const std::string& text, bool asGUIException) noexcept
{
    try
    {
        trace("%s", text.c_str());
        if (fPendingDrawAlerts.size() < kMaxPendingDrawAlerts)
            fPendingDrawAlerts.push_back(cPendingAlert{text, asGUIException});
    }
    catch (...)
    {
        // No memory left for the text: the log line is all there is.
    }
}

void cLuaGGUIWindow::showPendingDrawAlerts()
{
    if (fPendingDrawAlerts.empty())
        return;
    std::vector<cPendingAlert> pending;
    pending.swap(fPendingDrawAlerts);
    for (const cPendingAlert& alert : pending)
    {
        if (alert.asGUIException)
            showGUIExceptionAlert(alert.text);
        else
            showAlert(alert.text);
    }
}

double cLuaGGUIWindow::drawClockMilliseconds() const
{
    return fDrawClock ? fDrawClock() : steadyMilliseconds();
}

void cLuaGGUIWindow::setDrawClockForTesting(std::function<double()> clock)
{
    fDrawClock = std::move(clock);
}

void cLuaGGUIWindow::setSentRectsForTesting(std::vector<cWindowRect> rects)
{
    fPaintRects = std::move(rects);
}

uint32_t cLuaGGUIWindow::nextDebugRandom() noexcept
{
    // A private linear congruential generator (the C library's rand is shared with the audio thread's blocks).
    fDebugRandom = fDebugRandom * 1103515245u + 12345u;
    return (fDebugRandom >> 16) & 0x7FFFu;
}

void cLuaGGUIWindow::measureDrawRate()
{
    const double now = drawClockMilliseconds();
    if (fDrawRateFirst == 0.0)
    {
        fDrawRateFirst = now;
        return;
    }
    const double step = now - (fDrawRatePrevious != 0.0 ? fDrawRatePrevious : fDrawRateFirst);
    fDrawRateMs += step;
    ++fDrawRateFrames;
    if (fDrawRateMs > 1000.0)
    {
        fDrawFps = static_cast<float>(fDrawRateFrames / (fDrawRateMs * 0.001));
        fDrawRateFrames = 0;
        fDrawRateMs = 0.0;
        fDrawRateFirst = 0.0;
        fDrawRatePrevious = 0.0;
    }
    else
    {
        fDrawRatePrevious = now;
    }
}

void cLuaGGUIWindow::advanceDrawHistory()
{
    fDrawTimeHistory.push(0.0f);
    fDrawMeter.count = 0;
    fDrawMeter.total = 0;
    fDrawMeter.maximum = 0;
}

void cLuaGGUIWindow::formPassList(int32_t x, int32_t y, int32_t width, int32_t height, int32_t s)
{
    const int32_t W = fBackBufferWidth;
    const int32_t H = fBackBufferHeight;
    if (fForceOsClipRect.get() != 0.0f)
    {
        fPaintRects.assign(1, clipToWindow(int64_t(x) - s, int64_t(y) - s, int64_t(x) + width + s,
                                           int64_t(y) + height + s, W, H));
    }
    else if (!fPaintRects.empty())
    {
        int64_t left = fPaintRects.front().x, top = fPaintRects.front().y;
        int64_t right = left + fPaintRects.front().width, bottom = top + fPaintRects.front().height;
        for (const cWindowRect& r : fPaintRects)
        {
            left = std::min<int64_t>(left, r.x);
            top = std::min<int64_t>(top, r.y);
            right = std::max<int64_t>(right, int64_t(r.x) + r.width);
            bottom = std::max<int64_t>(bottom, int64_t(r.y) + r.height);
        }
        const bool inside = x >= left && y >= top && int64_t(x) + width <= right && int64_t(y) + height <= bottom;
        if (!inside)
        {
            fPaintRects.assign(1, clipToWindow(std::min<int64_t>(left, x), std::min<int64_t>(top, y),
                                               std::max<int64_t>(right, int64_t(x) + width),
                                               std::max<int64_t>(bottom, int64_t(y) + height), W, H));
        }
    }
    if (fPaintRects.empty())
        fPaintRects.assign(1, cWindowRect{0, 0, W, H});
}

void cLuaGGUIWindow::checkPassRect(size_t index, const cWindowRect& r)
{
    const int32_t W = fBackBufferWidth;
    const int32_t H = fBackBufferHeight;
    if (r.x >= 0 && r.y >= 0 && int64_t(r.x) + r.width <= W && int64_t(r.y) + r.height <= H)
        return;
    // Kept clipped, so the next paint draws what is inside the window instead of failing again.
    if (index < fPaintRects.size())
        fPaintRects[index] = clipToWindow(r.x, r.y, int64_t(r.x) + r.width, int64_t(r.y) + r.height, W, H);
    TRACED_THROW(std::runtime_error("draw() BAD CLIP COORDS!"));
}

void cLuaGGUIWindow::endPass()
{
    fPaintRects.clear();
    if (const pTamberGlobals globals = getTamberGlobals())
        globals->nextResourceTick();
}

void cLuaGGUIWindow::appendRegion(const cWindowRect& r, int32_t s, std::vector<cDirtyRect>& drawn) const
{
    const int64_t rowPixels = fBackBuffer.getWidth();
    cDirtyRect region;
    region.x = r.x * s;
    region.y = r.y * s;
    region.width = r.width * s;
    region.height = r.height * s;
    region.rowStrideBytes = static_cast<int32_t>(rowPixels * 4);
    region.pixels = fBackBuffer.getPixels() + int64_t(region.y) * rowPixels + region.x;
    drawn.push_back(region);
}

void cLuaGGUIWindow::drawTestMode(int32_t mode, int32_t s, std::vector<cDirtyRect>& drawn)
{
    if (mode == 2)
    {
        const std::vector<cWindowRect> passes = fPaintRects;
        for (size_t i = 0; i < passes.size(); ++i)
        {
            const cWindowRect& r = passes[i];
            if (r.width <= 0 || r.height <= 0)
                continue;
            checkPassRect(i, r);
            uint32_t* const pixels = fBackBuffer.getPixels();
            if (!pixels)
                continue;
            const uint32_t blue = nextDebugRandom() & 0xFF;
            const uint32_t green = nextDebugRandom() & 0xFF;
            const uint32_t red = nextDebugRandom() & 0xFF;
            pixels[int64_t(r.y) * s * fBackBuffer.getWidth() + int64_t(r.x) * s] =
                0xFF000000u | (red << 16) | (green << 8) | blue;
            appendRegion(r, s, drawn);
        }
    }
    endPass();
}

void cLuaGGUIWindow::runScriptDraw()
{
    VantorMicroprofile::cScope profile("paint", "lua");
    try
    {
        fLua->doString(kDrawChunk, "", "luaErrorFunc");
    }
    catch (const std::exception& e)
    {
        fBootDone = false;
        queueDrawAlert(std::string("cLuaGGUIWindow lua draw exception: ") + e.what(), false);
    }
    catch (...)
    {
        fBootDone = false;
        queueDrawAlert("cLuaGGUIWindow lua draw exception: UNKNOWN", false);
    }
}

void cLuaGGUIWindow::drawMainBackground()
{
    VantorMicroprofile::cScope profile("paint", "drawBackgrounds");
    cUseCachedResourceInScope<cTamberGUIBitmap> holder;
    const cTamberGUIBitmap* const background = getBitmapBuffer(fBackgroundBitmapId, holder);
    if (!background || !background->image.getPixels())
        return;
    const sdBitmap& image = background->image;
    const int32_t W = fBackBufferWidth;
    const int32_t H = fBackBufferHeight;
    const int32_t plugWidth = static_cast<int32_t>(fPlugWidth.get());
    const int32_t plugHeight = static_cast<int32_t>(fPlugHeight.get());
    if (image.getScaledWidth() == plugWidth && image.getScaledHeight() == plugHeight)
    {
        fBackBuffer.drawBitmap(image, 0, 0, 0, 255, 0x808080);
        const int32_t right[4] = {plugWidth, 0, W - plugWidth, H};
        const int32_t below[4] = {0, plugHeight, plugWidth, H - plugHeight};
        fBackBuffer.clearRect(right, kStripColour);
        fBackBuffer.clearRect(below, kStripColour);
    }
    else
    {
        const int32_t target[4] = {0, 0, W, H};
        const int32_t source[4] = {0, 0, image.getScaledWidth(), image.getScaledHeight()};
        fBackBuffer.blit(image, target, source, 0, 255, 0x808080);
    }
}

void cLuaGGUIWindow::drawPass(int32_t x, int32_t y, int32_t width, int32_t height, std::vector<cDirtyRect>& drawn,
                              float pixelScale, bool& retina)
{
    const float drawPerf = fDrawPerf.get();
    const float retinaOverride = fRetinaOverride.get();
    const bool wanted = retinaOverride == -1.0f ? fZoom.get() * pixelScale > 1.0f : retinaOverride == 1.0f;
    setRetina(wanted, false);
    retina = fIsRetina;

    measureDrawRate();
    if (fDrawMeter.on)
        advanceDrawHistory();
    if (isAlertShowing())
        return;

    const int32_t s = fIsRetina ? 2 : 1;
    const int32_t W = fBackBufferWidth;
    const int32_t H = fBackBufferHeight;
    if (x == 0 && y == 0 && width == W && height == H)
        fPaintRects.clear();
    formPassList(x, y, width, height, s);

    const bool async = fUseAsyncDrawer.get() == 1.0f;
    if (gTraceFlag)
        trace("passes: %d", static_cast<int>(fPaintRects.size()));
    if (drawPerf == 2.0f || drawPerf == 3.0f)
    {
        drawTestMode(static_cast<int32_t>(drawPerf), s, drawn);
        return;
    }
    const std::string banner = fVerboseShown ? kBanner : "";
    const bool withBackground = fBackgroundBitmapId != -1 && fDrawBackground.get() == 1.0f;

    // Held until the drawer has finished: the worker reads them.
    cUseCachedResourceInScope<cTamberGUIBitmap> backgroundHolder;
    const cTamberGUIBitmap* background = nullptr;
    cUseCachedResourceInScope<cTamberGUIFont> bannerFont;
    if (!banner.empty())
    {
        std::lock_guard<std::recursive_mutex> lock(fFontLock);
        const int32_t index = getPotentialRetinaResource(0, fIsRetina);
        if (index >= 0 && size_t(index) < fFonts.size())
            bannerFont.reset(fFonts[size_t(index)], false);
    }

    // The drawer must be done with the back buffer before the pass returns, also when the pass fails.
    struct cSettleDrawer
    {
        cBackgroundDrawer* drawer = nullptr;
        ~cSettleDrawer()
        {
            if (drawer)
                drawer->settle();
        }
    } settleDrawer;
    if (async)
    {
        if (withBackground)
        {
            background = getBitmapBuffer(fBackgroundBitmapId, backgroundHolder);
            if (background && !background->image.getPixels())
                background = nullptr;
        }
        fBackgroundDrawer->begin(this, &fBackBuffer);
        settleDrawer.drawer = fBackgroundDrawer.get();
    }

    const std::vector<cWindowRect> passes = fPaintRects;
    LuaBind::LuaState* const state = fLua ? fLua->getLuaState() : nullptr;
    for (size_t i = 0; i < passes.size(); ++i)
    {
        const cWindowRect r = passes[i];
        if (r.width <= 0 || r.height <= 0)
            continue;
        checkPassRect(i, r);
        const int32_t rect[4] = {r.x, r.y, r.width, r.height};
        if (state)
        {
            state->setGlobal("clipX1", LuaBind::LuaValue(double(r.x)));
            state->setGlobal("clipY1", LuaBind::LuaValue(double(r.y)));
            state->setGlobal("clipX2", LuaBind::LuaValue(double(int64_t(r.x) + r.width)));
            state->setGlobal("clipY2", LuaBind::LuaValue(double(int64_t(r.y) + r.height)));
        }
        if (async)
        {
            fBackgroundDrawer->setRect(r.x, r.y, r.width, r.height);
            if (background)
            {
                const int32_t target[4] = {0, 0, W, H};
                const int32_t source[4] = {0, 0, background->image.getScaledWidth(),
                                           background->image.getScaledHeight()};
                fBackgroundDrawer->pushBackground(&background->image, target, source);
            }
        }
        else
        {
            // Everything this pass draws stays inside it, also when the script does not draw.
            fBackBuffer.setClipRect(rect);
        }
        if (fBootDone && fLua)
            runScriptDraw();
        if (!async && fBootDone)
        {
            int32_t count = 0;
            std::vector<float> floats;
            std::vector<std::string> strings;
            {
                VantorMicroprofile::cScope profile("paint", "GetGUIPrimitives");
                getGUIPrimitives(count, floats, strings);
            }
            fBackBuffer.setClipRect(rect);
            if (withBackground)
                drawMainBackground();
            VantorMicroprofile::cScope profile("paint", "drawFloatSpec");
            drawFromFloatSpec(fBackBuffer, count, floats, strings);
        }
        if (fDebugRenderArea.get() != 0.0f)
        {
            const uint32_t first = nextDebugRandom();
            const uint32_t second = nextDebugRandom();
            const uint32_t colour = (first + second * 10000u) & 0x3F3F3Fu;
            const int32_t whole[4] = {0, 0, W, H};
            if (async)
                fBackgroundDrawer->pushFilledRect(whole, colour, 2);
            else
                fBackBuffer.fillRect(whole, colour, 2, 255);
        }
        const bool verbose = gTraceFlag.load();
        if (verbose != fVerboseShown)
        {
            fVerboseShown = verbose;
            addDirtyRect(0, 0, W, H);
        }
        if (!banner.empty() && bannerFont)
        {
            const int32_t bx = static_cast<int32_t>(fPlugWidth.get()) / 2;
            const int32_t by = static_cast<int32_t>(fPlugHeight.get()) - 3;
            if (async)
                fBackgroundDrawer->pushText(banner, &bannerFont->font, bx, by, kBannerColour, kTextCentre);
            else
                fBackBuffer.drawText(banner.c_str(), bannerFont->font, bx, by, kBannerColour, kTextCentre, 0, 5, 255);
        }
        if (async)
            fBackgroundDrawer->pushFillAlpha(s);
        else
            fillBitmapAlpha(fBackBuffer, rect, s);
        if (drawPerf != 1.0f)
            appendRegion(r, s, drawn);
    }
    if (async)
    {
        settleDrawer.drawer = nullptr;
        VantorMicroprofile::cScope profile("paint", "endDrawCycle");
        fBackgroundDrawer->finish();
    }
    endPass();
}
