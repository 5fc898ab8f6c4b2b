// The two things the editor draws for the window instead of the scripts: the
// popup text editor and web views. The scripts ask for them here; while no
// editor is open, nothing reaches a host, but web-view records and their
// addresses are kept and come back when the window opens.
//
// A web view's id is its record's index in the window's table. An id outside
// the table is refused with an error naming it.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace hostviewprocs
{
/** Whether the list holds an optional argument at position n (a nil stands for one not given). */
bool given(const LuaBind::LuaValueList& args, size_t n)
{
    return args.size() > n && args[n].type() != LUA_TNIL;
}
} // namespace hostviewprocs

void cLuaGGUIWindow::registerHostViewProcs()
{
    registerMemberProc("createTextEditor", &cLuaGGUIWindow::procCreateTextEditor, false);
    registerProc(
        "grabKeyboardFocus",
        [this](const LuaBind::LuaValueList&, LuaBind::LuaValueList&) {
            if (fState->fHostGUI != nullptr)
                fState->fHostGUI->grabFocus();
            else if (gTraceFlag)
                trace("%s", "WARNING! grabKeyboardFocus called too early, fHostGUI == NULL");
        },
        false);
    registerMemberProc("createWebBrowser", &cLuaGGUIWindow::procCreateWebBrowser, false);
    registerProc(
        "openWebBrowser",
        [this](const LuaBind::LuaValueList& args, LuaBind::LuaValueList&) {
            openWebBrowser(webBrowserRecord("openWebBrowser", args), fState->fHostGUI);
        },
        false);
    registerProc(
        "closeWebBrowser",
        [this](const LuaBind::LuaValueList& args, LuaBind::LuaValueList&) {
            // The view goes when its last holder lets go: one that is calling the script's callback stays until
            // the next idle.
            webBrowserRecord("closeWebBrowser", args).fWebView.reset();
        },
        false);
    registerMemberProc("goToURL", &cLuaGGUIWindow::procGoToURL, false);
    registerProc(
        "getWebBrowserContent",
        [this](const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results) {
            const cWebBrowserData& record = webBrowserRecord("getWebBrowserContent", args);
            results.emplace_back(record.fWebView ? record.fWebView->getContent() : std::string());
        },
        false);
}

cWebBrowserData& cLuaGGUIWindow::webBrowserRecord(const char* procedure, const LuaBind::LuaValueList& args)
{
    requireArgument(procedure, args, 1);
    const int64_t id = args[1].asInteger();
    if (id < 0 || static_cast<uint64_t>(id) >= fState->fWebBrowsers.size())
        TRACED_THROW(std::runtime_error(std::string(procedure) + ": no web view with id " + std::to_string(id)));
    return *fState->fWebBrowsers[static_cast<size_t>(id)];
}

void cLuaGGUIWindow::procCreateTextEditor(const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    using hostviewprocs::given;
    requireArgument("createTextEditor", args, 5);
    const int32_t x = saturatedInt32(args[1].asInteger());
    const int32_t y = saturatedInt32(args[2].asInteger());
    const int32_t width = saturatedInt32(args[3].asInteger());
    const int32_t height = saturatedInt32(args[4].asInteger());
    const std::string& text = args[5].asString();
    const bool multiLine = given(args, 6) ? args[6].asBoolean() : false;
    const int32_t maxLength = given(args, 7) ? saturatedInt32(args[7].asInteger()) : 0;
    wchar_t passwordChar = 0;
    if (given(args, 8))
    {
        const std::wstring password = utf8ToWString(args[8].asString().c_str());
        if (!password.empty())
            passwordChar = password.front();
    }
    // Neither the text nor anything typed is traced: it may be a password.
    if (fState->fHostGUI != nullptr)
        fState->fHostGUI->showTextEditor(x, y, width, height, utf8ToWString(text.c_str()), multiLine, maxLength,
                                 passwordChar);
}

void cLuaGGUIWindow::procCreateWebBrowser(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results)
{
    using hostviewprocs::given;
    requireArgument("createWebBrowser", args, 4);
    const int32_t x = saturatedInt32(args[1].asInteger());
    const int32_t y = saturatedInt32(args[2].asInteger());
    const int32_t width = saturatedInt32(args[3].asInteger());
    const int32_t height = saturatedInt32(args[4].asInteger());
    const std::string callback = given(args, 5) ? args[5].asString() : std::string();
    const size_t id = fState->fWebBrowsers.size();
    auto record = std::make_shared<cWebBrowserData>(fState->fLua, callback, x, y, width, height);
    fState->fWebBrowsers.push_back(record);
    // With no address yet the new view shows nothing.
    openWebBrowser(*record, fState->fHostGUI);
    results.emplace_back(static_cast<double>(id));
}

void cLuaGGUIWindow::procGoToURL(const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    requireArgument("goToURL", args, 2);
    cWebBrowserData& record = webBrowserRecord("goToURL", args);
    // Kept while the window is closed: the opening goes there.
    record.fURL = args[2].asString();
    openWebBrowser(record, fState->fHostGUI);
}

void cLuaGGUIWindow::releaseRetiredWebViews() noexcept
{
    for (const std::shared_ptr<cWebBrowserData>& record : fState->fWebBrowsers)
        record->releaseRetiredViews();
}
