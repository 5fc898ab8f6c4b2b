#include "tamber/gui/WebBrowserData.h"

#include <exception>
#include <new>
#include <utility>

#include "tamber/lua/LuaBindingErrors.h"
#include "tamber/lua/LuaBindingState.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Alerts.h"
#include "utilities/Trace.h"

cWebBrowserData::cWebBrowserData(std::shared_ptr<cLuaWithModelConnection> lua, std::string callbackName, int32_t x,
                                 int32_t y, int32_t width, int32_t height)
    : fLua(std::move(lua)), fCallbackName(std::move(callbackName)), fX(x), fY(y), fWidth(width), fHeight(height)
{
}

cWebBrowserData::~cWebBrowserData() = default;

std::string cWebBrowserData::addressForTrace(const std::string& url)
{
    const size_t query = url.find('?');
    if (query == std::string::npos)
        return url;
    const size_t fragment = url.find('#', query);
    const size_t end = fragment == std::string::npos ? url.size() : fragment;
    std::string out = url.substr(0, query + 1);
    size_t start = query + 1;
    while (start <= end)
    {
        size_t stop = url.find_first_of("&;", start);
        if (stop == std::string::npos || stop > end)
            stop = end;
        const std::string item = url.substr(start, stop - start);
        const size_t equals = item.find('=');
        if (equals != std::string::npos)
            out += item.substr(0, equals + 1) + "*";
        else if (!item.empty())
            out += "*"; // a bare item may itself be the secret
        if (stop == end)
            break;
        out += url[stop];
        start = stop + 1;
    }
    out += url.substr(end);
    return out;
}

bool cWebBrowserData::locationChangeRequest(const std::string& url, bool finished)
{
    try
    {
        if (gTraceFlag)
            trace("locationChangeRequest: %s", addressForTrace(url).c_str());
        if (fCallbackName.empty() || !fLua)
            return true;
        // The script may close or replace this very view from its callback while the view is calling us: keep it
        // until the callback is over, and then until the next idle if the record no longer holds it.
        std::shared_ptr<PlugWrap::iWebBrowser> view = fWebView;
        bool answer = true;
        struct cDepth
        {
            int32_t& depth;
            explicit cDepth(int32_t& d) : depth(d) { ++depth; }
            ~cDepth() { --depth; }
        } running(fCallbackDepth);
        try
        {
            LuaBind::LuaState& lua = *fLua->getLuaState();
            // The address goes over as a Lua value: no character of it can change which code runs.
            LuaBind::LuaValueList results =
                lua.call(fCallbackName, {LuaBind::LuaValue(url), LuaBind::LuaValue(finished)}, "luaErrorFunc");
            if (finished && !results.empty() && results.front().type() == LUA_TBOOLEAN && results.front().asBoolean())
            {
                const std::string content = view ? view->getContent() : std::string();
                results = lua.call(fCallbackName,
                                   {LuaBind::LuaValue(url), LuaBind::LuaValue(true), LuaBind::LuaValue(content)},
                                   "luaErrorFunc");
            }
            if (!results.empty() && results.front().type() == LUA_TBOOLEAN)
                answer = results.front().asBoolean();
        }
        catch (const std::bad_alloc& e)
        {
            showAlert(getFatalErrorMessage(true) + "cWebBrowserData::locationChangeRequest: exception: " + e.what());
        }
        catch (const LuaBind::LuaMemoryError& e)
        {
            showAlert(getFatalErrorMessage(true) + "cWebBrowserData::locationChangeRequest: exception: " + e.what());
        }
        catch (const std::exception& e)
        {
            showAlert(getFatalErrorMessage(false) + "cWebBrowserData::locationChangeRequest: exception: " + e.what());
        }
        catch (...)
        {
            showAlert(getFatalErrorMessage(false) + "cWebBrowserData::locationChangeRequest:unknown exception");
        }
        if (view && view != fWebView)
            fRetiredViews.push_back(std::move(view));
        return answer;
    }
    catch (...)
    {
        // Only the report itself can get here (no memory left for its text); the view is called from the
        // editor's toolkit, which must not see an exception.
        trace("%s", "cWebBrowserData::locationChangeRequest:unknown exception");
        return true;
    }
}

void cWebBrowserData::releaseRetiredViews() noexcept
{
    if (fCallbackDepth > 0)
        return;
    fRetiredViews.clear();
}
