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
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/gui/TamberGUIBitmap.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"
#include "utilities/FileChooser.h"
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

// What "TamberDrawPerf" asks of a pass; any other value draws and reports as usual.
enum class cLuaGGUIWindow::eDrawPerf : int32_t
{
    kDraw = 0,
    /** Draws, and reports no region. */
    kDrawUnreported = 1,
    /** One random pixel per pass rectangle, reported; nothing else drawn. */
    kTestPixels = 2,
    /** Nothing drawn or reported. */
    kNothing = 3,
};

// Closes the measured-entry bookkeeping on every way out of the pass.
class cLuaGGUIWindow::cDrawMeasure
{
public:
    explicit cDrawMeasure(cLuaGGUIWindow& window) : window(window)
    {
        cTimeMeter& meter = window.fState->fDrawMeter;
        if (!meter.on)
            return;
        counted = true;
        if (meter.depth++ == 0)
            meter.start = steadyMicroseconds();
    }
    ~cDrawMeasure()
    {
        cTimeMeter& meter = window.fState->fDrawMeter;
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
        if (fState->fPendingDrawAlerts.size() < kMaxPendingDrawAlerts)
            fState->fPendingDrawAlerts.push_back(cState::cPendingAlert{text, asGUIException});
    }
    catch (...)
    {
        // No memory left for the text: the log line is all there is.
    }
}

void cLuaGGUIWindow::showPendingDrawAlerts()
{
    if (fState->fPendingDrawAlerts.empty())
        return;
    std::vector<cState::cPendingAlert> pending;
    pending.swap(fState->fPendingDrawAlerts);
    for (const cState::cPendingAlert& alert : pending)
    {
        if (alert.asGUIException)
            showGUIExceptionAlert(alert.text);
        else
            showAlert(alert.text);
    }
}

double cLuaGGUIWindow::drawClockMilliseconds() const
{
    return fState->fDrawClock ? fState->fDrawClock() : steadyMilliseconds();
}

uint32_t cLuaGGUIWindow::nextDebugRandom() noexcept
{
    // A private linear congruential generator (the C library's rand is shared with the audio thread's blocks).
    fState->fDebugRandom = fState->fDebugRandom * 1103515245u + 12345u;
    return (fState->fDebugRandom >> 16) & 0x7FFFu;
}

void cLuaGGUIWindow::measureDrawRate()
{
    const double now = drawClockMilliseconds();
    if (fState->fDrawRateFirst == 0.0)
    {
        fState->fDrawRateFirst = now;
        return;
    }
    const double step = now - (fState->fDrawRatePrevious != 0.0 ? fState->fDrawRatePrevious : fState->fDrawRateFirst);
    fState->fDrawRateMs += step;
    ++fState->fDrawRateFrames;
    if (fState->fDrawRateMs > 1000.0)
    {
        fState->fDrawFps = static_cast<float>(fState->fDrawRateFrames / (fState->fDrawRateMs * 0.001));
        fState->fDrawRateReported = now;
        fState->fDrawRateFrames = 0;
        fState->fDrawRateMs = 0.0;
        fState->fDrawRateFirst = 0.0;
        fState->fDrawRatePrevious = 0.0;
    }
    else
    {
        fState->fDrawRatePrevious = now;
    }
}

// A window draws only when something changed: when the frames stop, none comes to close the measurement, and
// the idle closes it instead, so that "TamberDrawFps" reads the frames actually made (0 for a still window).
void cLuaGGUIWindow::settleDrawRate()
{
    const double now = drawClockMilliseconds();
    if (fState->fDrawRateFirst == 0.0)
    {
        // No frame since the last report: after a second of none the rate is 0.
        if (fState->fDrawFps.get() != 0.0f && now - fState->fDrawRateReported > 1000.0)
        {
            fState->fDrawFps = 0.0f;
            fState->fDrawRateReported = now;
        }
        return;
    }
    const double elapsed = now - fState->fDrawRateFirst;
    if (elapsed <= 1000.0)
        return;
    fState->fDrawFps = static_cast<float>(fState->fDrawRateFrames / (elapsed * 0.001));
    fState->fDrawRateReported = now;
    fState->fDrawRateFrames = 0;
    fState->fDrawRateMs = 0.0;
    fState->fDrawRateFirst = 0.0;
    fState->fDrawRatePrevious = 0.0;
}

void cLuaGGUIWindow::advanceDrawHistory()
{
    fState->fDrawTimeHistory.push(0.0f);
    fState->fDrawMeter.count = 0;
    fState->fDrawMeter.total = 0;
    fState->fDrawMeter.maximum = 0;
}

void cLuaGGUIWindow::formPassList(int32_t x, int32_t y, int32_t width, int32_t height, int32_t s)
{
    const int32_t W = fState->fBackBufferWidth;
    const int32_t H = fState->fBackBufferHeight;
    if (fState->fForceOsClipRect.get() != 0.0f)
    {
        fState->fPaintRects.assign(1, clipToWindow(int64_t(x) - s, int64_t(y) - s, int64_t(x) + width + s,
                                           int64_t(y) + height + s, W, H));
    }
    else if (!fState->fPaintRects.empty())
    {
        int64_t left = fState->fPaintRects.front().x, top = fState->fPaintRects.front().y;
        int64_t right = left + fState->fPaintRects.front().width, bottom = top + fState->fPaintRects.front().height;
        for (const cWindowRect& r : fState->fPaintRects)
        {
            left = std::min<int64_t>(left, r.x);
            top = std::min<int64_t>(top, r.y);
            right = std::max<int64_t>(right, int64_t(r.x) + r.width);
            bottom = std::max<int64_t>(bottom, int64_t(r.y) + r.height);
        }
        const bool inside = x >= left && y >= top && int64_t(x) + width <= right && int64_t(y) + height <= bottom;
        if (!inside)
        {
            fState->fPaintRects.assign(1, clipToWindow(std::min<int64_t>(left, x), std::min<int64_t>(top, y),
                                               std::max<int64_t>(right, int64_t(x) + width),
                                               std::max<int64_t>(bottom, int64_t(y) + height), W, H));
        }
    }
    if (fState->fPaintRects.empty())
        fState->fPaintRects.assign(1, cWindowRect{0, 0, W, H});
}

void cLuaGGUIWindow::checkPassRect(size_t index, const cWindowRect& r)
{
    const int32_t W = fState->fBackBufferWidth;
    const int32_t H = fState->fBackBufferHeight;
    if (r.x >= 0 && r.y >= 0 && int64_t(r.x) + r.width <= W && int64_t(r.y) + r.height <= H)
        return;
    // Kept clipped, so the next paint draws what is inside the window instead of failing again.
    if (index < fState->fPaintRects.size())
        fState->fPaintRects[index] = clipToWindow(r.x, r.y, int64_t(r.x) + r.width, int64_t(r.y) + r.height, W, H);
    TRACED_THROW(std::runtime_error("draw() BAD CLIP COORDS!"));
}

void cLuaGGUIWindow::endPass()
{
    fState->fPaintRects.clear();
    if (const pTamberGlobals globals = getTamberGlobals())
        globals->nextResourceTick();
}

void cLuaGGUIWindow::appendRegion(const cWindowRect& r, int32_t s, std::vector<cDirtyRect>& drawn) const
{
    const int64_t rowPixels = fState->fBackBuffer.getWidth();
    cDirtyRect region;
    region.x = r.x * s;
    region.y = r.y * s;
    region.width = r.width * s;
    region.height = r.height * s;
    region.rowStrideBytes = static_cast<int32_t>(rowPixels * 4);
    region.pixels = fState->fBackBuffer.getPixels() + int64_t(region.y) * rowPixels + region.x;
    drawn.push_back(region);
}

void cLuaGGUIWindow::drawTestMode(eDrawPerf mode, int32_t s, std::vector<cDirtyRect>& drawn)
{
    if (mode == eDrawPerf::kTestPixels)
    {
        const std::vector<cWindowRect> passes = fState->fPaintRects;
        for (size_t i = 0; i < passes.size(); ++i)
        {
            const cWindowRect& r = passes[i];
            if (r.width <= 0 || r.height <= 0)
                continue;
            checkPassRect(i, r);
            uint32_t* const pixels = fState->fBackBuffer.getPixels();
            if (!pixels)
                continue;
            const uint32_t blue = nextDebugRandom() & 0xFF;
            const uint32_t green = nextDebugRandom() & 0xFF;
            const uint32_t red = nextDebugRandom() & 0xFF;
            pixels[int64_t(r.y) * s * fState->fBackBuffer.getWidth() + int64_t(r.x) * s] =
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
        fState->fLua->doString(kDrawChunk, "", "luaErrorFunc");
    }
    catch (const std::exception& e)
    {
        fState->fBootDone = false;
        queueDrawAlert(std::string("cLuaGGUIWindow lua draw exception: ") + e.what(), false);
    }
    catch (...)
    {
        fState->fBootDone = false;
        queueDrawAlert("cLuaGGUIWindow lua draw exception: UNKNOWN", false);
    }
}

void cLuaGGUIWindow::drawMainBackground()
{
    VantorMicroprofile::cScope profile("paint", "drawBackgrounds");
    cUseCachedResourceInScope<cTamberGUIBitmap> holder;
    const cTamberGUIBitmap* const background = getBitmapBuffer(fState->fBackgroundBitmapId, holder);
    if (!background || !background->image.getPixels())
        return;
    const sdBitmap& image = background->image;
    const int32_t W = fState->fBackBufferWidth;
    const int32_t H = fState->fBackBufferHeight;
    const int32_t plugWidth = static_cast<int32_t>(fState->fPlugWidth.get());
    const int32_t plugHeight = static_cast<int32_t>(fState->fPlugHeight.get());
    if (image.getScaledWidth() == plugWidth && image.getScaledHeight() == plugHeight)
    {
        fState->fBackBuffer.drawBitmap(image, 0, 0, 0, 255, 0x808080);
        const int32_t right[4] = {plugWidth, 0, W - plugWidth, H};
        const int32_t below[4] = {0, plugHeight, plugWidth, H - plugHeight};
        fState->fBackBuffer.clearRect(right, kStripColour);
        fState->fBackBuffer.clearRect(below, kStripColour);
    }
    else
    {
        const int32_t target[4] = {0, 0, W, H};
        const int32_t source[4] = {0, 0, image.getScaledWidth(), image.getScaledHeight()};
        fState->fBackBuffer.blit(image, target, source, 0, 255, 0x808080);
    }
}

// The passes of one paint: what every pass rectangle shares (resolution, drawer, background, banner) and the steps
// that draw one rectangle, directly into the back buffer or through the background drawer.
class cLuaGGUIWindow::cDrawPass
{
public:
    cDrawPass(cLuaGGUIWindow& window, eDrawPerf perf, int32_t s, bool async)
        : window(window), state(*window.fState), perf(perf), s(s), async(async), W(state.fBackBufferWidth),
          H(state.fBackBufferHeight), lua(state.fLua ? state.fLua->getLuaState() : nullptr)
    {
    }
    // The drawer must be done with the back buffer before the pass returns, also when the pass fails.
    ~cDrawPass()
    {
        if (settling)
            settling->settle();
    }
    cDrawPass(const cDrawPass&) = delete;
    cDrawPass& operator=(const cDrawPass&) = delete;

    /** What a "TamberDrawPerf" value asks for. */
    static eDrawPerf perfOf(float value)
    {
        if (value == 1.0f)
            return eDrawPerf::kDrawUnreported;
        if (value == 2.0f)
            return eDrawPerf::kTestPixels;
        if (value == 3.0f)
            return eDrawPerf::kNothing;
        return eDrawPerf::kDraw;
    }
    /** The banner and its font; an asynchronous paint fetches the background and begins the drawer. */
    void begin();
    /** Draws pass rectangle r (the index-th of the list) and reports its region. */
    void drawRect(size_t index, const cWindowRect& r, std::vector<cDirtyRect>& drawn);
    /** Waits for the drawer, which rethrows what it caught. */
    void finish();

private:
    /** The script reads the pass as "clipX1" … "clipY2". */
    void setClipGlobals(const cWindowRect& r) const;
    /** The drawer takes the rectangle and the background; a direct pass clips the back buffer to it. */
    void startRect(const cWindowRect& r, const int32_t (&rect)[4]);
    /** Gets the script's draw list and draws it over the background (direct passes only). */
    void drawList(const int32_t (&rect)[4]);
    /** Tints the whole window (confined to the pass) in a colour of the window's own generator. */
    void tintDebugArea();
    /** The banner follows the verbose switch one pass late: a change asks for a whole-window repaint. */
    void followVerboseSwitch();
    void drawBanner();
    void fillAlpha(const int32_t (&rect)[4]);

    cLuaGGUIWindow& window;
    cState& state;
    const eDrawPerf perf;
    const int32_t s;
    const bool async;
    const int32_t W;
    const int32_t H;
    LuaBind::LuaState* const lua;
    std::string banner;
    bool withBackground = false;
    // Held until the drawer has finished: the worker reads them.
    cUseCachedResourceInScope<cTamberGUIBitmap> backgroundHolder;
    const cTamberGUIBitmap* background = nullptr;
    cUseCachedResourceInScope<cTamberGUIFont> bannerFont;
    cBackgroundDrawer* settling = nullptr;
};

void cLuaGGUIWindow::cDrawPass::begin()
{
    banner = state.fVerboseShown ? kBanner : "";
    withBackground = state.fBackgroundBitmapId != -1 && state.fDrawBackground.get() == 1.0f;
    if (!banner.empty())
    {
        std::lock_guard<std::recursive_mutex> lock(state.fFontLock);
        const int32_t index = getPotentialRetinaResource(0, state.fIsRetina);
        if (index >= 0 && size_t(index) < state.fFonts.size())
            bannerFont.reset(state.fFonts[size_t(index)], false);
    }
    if (!async)
        return;
    if (withBackground)
    {
        background = window.getBitmapBuffer(state.fBackgroundBitmapId, backgroundHolder);
        if (background && !background->image.getPixels())
            background = nullptr;
    }
    state.fBackgroundDrawer->begin(&window, &state.fBackBuffer);
    settling = state.fBackgroundDrawer.get();
}

void cLuaGGUIWindow::cDrawPass::drawRect(size_t index, const cWindowRect& r, std::vector<cDirtyRect>& drawn)
{
    if (r.width <= 0 || r.height <= 0)
        return;
    window.checkPassRect(index, r);
    const int32_t rect[4] = {r.x, r.y, r.width, r.height};
    setClipGlobals(r);
    startRect(r, rect);
    if (state.fBootDone && state.fLua)
        window.runScriptDraw();
    if (!async && state.fBootDone)
        drawList(rect);
    if (state.fDebugRenderArea.get() != 0.0f)
        tintDebugArea();
    followVerboseSwitch();
    if (!banner.empty() && bannerFont)
        drawBanner();
    fillAlpha(rect);
    if (perf != eDrawPerf::kDrawUnreported)
        window.appendRegion(r, s, drawn);
}

void cLuaGGUIWindow::cDrawPass::setClipGlobals(const cWindowRect& r) const
{
    if (!lua)
        return;
    lua->setGlobal("clipX1", LuaBind::LuaValue(double(r.x)));
    lua->setGlobal("clipY1", LuaBind::LuaValue(double(r.y)));
    lua->setGlobal("clipX2", LuaBind::LuaValue(double(int64_t(r.x) + r.width)));
    lua->setGlobal("clipY2", LuaBind::LuaValue(double(int64_t(r.y) + r.height)));
}

void cLuaGGUIWindow::cDrawPass::startRect(const cWindowRect& r, const int32_t (&rect)[4])
{
    if (!async)
    {
        // Everything this pass draws stays inside it, also when the script does not draw.
        state.fBackBuffer.setClipRect(rect);
        return;
    }
    state.fBackgroundDrawer->setRect(r.x, r.y, r.width, r.height);
    if (background)
    {
        const int32_t target[4] = {0, 0, W, H};
        const int32_t source[4] = {0, 0, background->image.getScaledWidth(), background->image.getScaledHeight()};
        state.fBackgroundDrawer->pushBackground(&background->image, target, source);
    }
}

void cLuaGGUIWindow::cDrawPass::drawList(const int32_t (&rect)[4])
{
    int32_t count = 0;
    std::vector<float> floats;
    std::vector<std::string> strings;
    {
        VantorMicroprofile::cScope profile("paint", "GetGUIPrimitives");
        window.getGUIPrimitives(count, floats, strings);
    }
    state.fBackBuffer.setClipRect(rect);
    if (withBackground)
        window.drawMainBackground();
    VantorMicroprofile::cScope profile("paint", "drawFloatSpec");
    window.drawFromFloatSpec(state.fBackBuffer, count, floats, strings);
}

void cLuaGGUIWindow::cDrawPass::tintDebugArea()
{
    const uint32_t first = window.nextDebugRandom();
    const uint32_t second = window.nextDebugRandom();
    const uint32_t colour = (first + second * 10000u) & 0x3F3F3Fu;
    const int32_t whole[4] = {0, 0, W, H};
    if (async)
        state.fBackgroundDrawer->pushFilledRect(whole, colour, 2);
    else
        state.fBackBuffer.fillRect(whole, colour, 2, 255);
}

void cLuaGGUIWindow::cDrawPass::followVerboseSwitch()
{
    const bool verbose = gTraceFlag.load();
    if (verbose == state.fVerboseShown)
        return;
    state.fVerboseShown = verbose;
    window.addDirtyRect(0, 0, W, H);
}

void cLuaGGUIWindow::cDrawPass::drawBanner()
{
    const int32_t bx = static_cast<int32_t>(state.fPlugWidth.get()) / 2;
    const int32_t by = static_cast<int32_t>(state.fPlugHeight.get()) - 3;
    if (async)
        state.fBackgroundDrawer->pushText(banner, &bannerFont->font, bx, by, kBannerColour, kTextCentre);
    else
        state.fBackBuffer.drawText(banner.c_str(), bannerFont->font, bx, by, kBannerColour, kTextCentre, 0, 5, 255);
}

void cLuaGGUIWindow::cDrawPass::fillAlpha(const int32_t (&rect)[4])
{
    if (async)
        state.fBackgroundDrawer->pushFillAlpha(s);
    else
        fillBitmapAlpha(state.fBackBuffer, rect, s);
}

void cLuaGGUIWindow::cDrawPass::finish()
{
    if (!async)
        return;
    settling = nullptr;
    VantorMicroprofile::cScope profile("paint", "endDrawCycle");
    state.fBackgroundDrawer->finish();
}

void cLuaGGUIWindow::drawPass(int32_t x, int32_t y, int32_t width, int32_t height, std::vector<cDirtyRect>& drawn,
                              float pixelScale, bool& retina)
{
    // A script waits inside a chooser: the back buffer stays as it is (not even re-made) until the dialog is gone.
    if (isFileChooserShowing())
    {
        retina = fState->fIsRetina;
        return;
    }
    const eDrawPerf perf = cDrawPass::perfOf(fState->fDrawPerf.get());
    const float retinaOverride = fState->fRetinaOverride.get();
    const bool wanted = retinaOverride == -1.0f ? fState->fZoom.get() * pixelScale > 1.0f : retinaOverride == 1.0f;
    setRetina(wanted, false);
    retina = fState->fIsRetina;

    measureDrawRate();
    if (fState->fDrawMeter.on)
        advanceDrawHistory();
    if (isAlertShowing())
        return;

    const int32_t s = fState->fIsRetina ? 2 : 1;
    if (x == 0 && y == 0 && width == fState->fBackBufferWidth && height == fState->fBackBufferHeight)
        fState->fPaintRects.clear();
    formPassList(x, y, width, height, s);

    const bool async = fState->fUseAsyncDrawer.get() == 1.0f;
    if (gTraceFlag)
        trace("passes: %d", static_cast<int>(fState->fPaintRects.size()));
    if (perf == eDrawPerf::kTestPixels || perf == eDrawPerf::kNothing)
    {
        drawTestMode(perf, s, drawn);
        return;
    }

    cDrawPass pass(*this, perf, s, async);
    pass.begin();
    beginDrawListErrorPaint();
    const std::vector<cWindowRect> passes = fState->fPaintRects;
    for (size_t i = 0; i < passes.size(); ++i)
        pass.drawRect(i, passes[i], drawn);
    pass.finish();
    endDrawListErrorPaint();
    endPass();
}
