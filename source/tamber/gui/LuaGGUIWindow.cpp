// The window's process-wide switches, the display query and what the window
// gives its readers.

#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"

#include "tamber/globals/TamberGlobalsUserResources.h"
#include "tamber/gui/TamberGUIBitmap.h"
#include "tamber/lua/LuaWithModelConnection.h"

std::atomic<bool> gUseStandardRGBColorSpace{true};
std::atomic<bool> gPopupTextEditorOpensModalWindow{false};

namespace
{
std::atomic<tHiDpiDisplayQuery> gHiDpiQuery{nullptr};
std::atomic<int> gHiDpiAnswer{-1}; // -1 until asked, then 0 or 1
} // namespace

// Install the query before the first isHiDpiDisplay() call: that call also stores the 0 it gets
// without a query, and a query installed later is then not asked.
void setHiDpiDisplayQuery(tHiDpiDisplayQuery query)
{
    gHiDpiQuery = query;
}

bool isHiDpiDisplay()
{
    int answer = gHiDpiAnswer.load();
    if (answer < 0)
    {
        const tHiDpiDisplayQuery query = gHiDpiQuery.load();
        const int asked = (query && query()) ? 1 : 0;
        // Two threads can both find -1 and ask. The exchange stores only over -1, so the first
        // answer wins: if one thread stored 1 and another asked 0, the second exchange fails and
        // the reload gives both 1.
        int expected = -1;
        gHiDpiAnswer.compare_exchange_strong(expected, asked);
        answer = gHiDpiAnswer.load();
    }
    return answer == 1;
}

// For the tests only, which declare it (tests/tamber/gui/LuaGGUIWindowTestAccess.h).
void resetHiDpiDisplayForTesting()
{
    // Clearing the query alone would leave the earlier answer in force, so both are reset.
    gHiDpiQuery = nullptr;
    gHiDpiAnswer = -1;
}


std::vector<std::shared_ptr<iSharedUserResource>> cLuaGGUIWindow::getFonts()
{
    // The returned table is a copy completed while the lock is still held; its shared pointers
    // keep the fonts alive for the caller afterwards.
    std::lock_guard<std::recursive_mutex> lock(fState->fFontLock);
    return fState->fFonts;
}

// Hands out the live table by reference and without a lock, so adding a record during a loop over
// it can invalidate the iterators.
const std::vector<std::shared_ptr<cWebBrowserData>>& cLuaGGUIWindow::getWebBrowsers() const noexcept
{
    return fState->fWebBrowsers;
}

PlugWrap::iHostGUI* cLuaGGUIWindow::getHostGUI() const noexcept
{
    return fState->fHostGUI;
}

const std::vector<cWindowRect>& cLuaGGUIWindow::getNewRects() const noexcept
{
    return fState->fInvalidRects;
}

const std::vector<cWindowRect>& cLuaGGUIWindow::getSentRects() const noexcept
{
    return fState->fPaintRects;
}

int32_t cLuaGGUIWindow::getAppliedWidth() const noexcept
{
    return fState->fBackBufferWidth;
}

int32_t cLuaGGUIWindow::getAppliedHeight() const noexcept
{
    return fState->fBackBufferHeight;
}

const sdBitmap& cLuaGGUIWindow::getBackBuffer() const noexcept
{
    return fState->fBackBuffer;
}

// Dereferences without a test, so the drawer must exist before this is called.
cBackgroundDrawer& cLuaGGUIWindow::getBackgroundDrawer() noexcept
{
    return *fState->fBackgroundDrawer;
}

// Looks only at this window's own table, so false does not mean the mutex is free elsewhere; count
// adds no entry for an unknown name.
bool cLuaGGUIWindow::isGlobalLockHeld(const std::string& name) const
{
    return fState->fHeldMutexes.count(name) != 0;
}

Model::iCheckStop& cLuaGGUIWindow::getCheckStop() noexcept
{
    return fState->fCheckStop;
}

const std::map<std::string, cProcEntry>& cLuaGGUIWindow::getProcedures() const noexcept
{
    return fState->fProcs;
}

// The reference is to the window's own pointer; copy it to keep the connection beyond the window's
// life.
const std::shared_ptr<cLuaWithModelConnection>& cLuaGGUIWindow::getLua() const noexcept
{
    return fState->fLua;
}

bool cLuaGGUIWindow::isBootDone() const noexcept
{
    return fState->fBootDone;
}

bool cLuaGGUIWindow::isRetina() const noexcept
{
    return fState->fIsRetina;
}

int32_t cLuaGGUIWindow::getBackgroundBitmapId() const noexcept
{
    return fState->fBackgroundBitmapId;
}

const Block::pBlock& cLuaGGUIWindow::getRootBlock() const noexcept
{
    return fState->fRootBlock;
}

const std::shared_ptr<Model::iCache>& cLuaGGUIWindow::getCache() const noexcept
{
    return fState->fCache;
}
