#include "tamber/gui/WebBrowserData.h"

#include <utility>

#include "tamber/lua/LuaWithModelConnection.h"

cWebBrowserData::cWebBrowserData(std::shared_ptr<cLuaWithModelConnection> lua, std::string callbackName, int32_t x,
                                 int32_t y, int32_t width, int32_t height)
    : fLua(std::move(lua)), fCallbackName(std::move(callbackName)), fX(x), fY(y), fWidth(width), fHeight(height)
{
}

cWebBrowserData::~cWebBrowserData() = default;

bool cWebBrowserData::locationChangeRequest(const std::string&, bool)
{
    return true;
}
