// The window's side of draw lists: copying the script's draw list out of its
// Lua globals, interpreting it with the window's own context, and the
// procedure that draws the current draw list into a bitmap buffer.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <lua.hpp>

#include "tamber/gui/DrawListInterpreter.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{
constexpr const char* kDrawListGlobals[4] = {"GUIPrimitivesN", "GUIPrimitives", "GUIStringPrimitivesN",
                                             "GUIStringPrimitives"};

/** Pushes the four draw-list globals, read raw (no metamethod runs). */
int pushDrawListGlobals(lua_State* L, void*, int*)
{
    for (const char* name : kDrawListGlobals)
    {
        lua_pushstring(L, name);
        lua_rawget(L, LUA_GLOBALSINDEX);
    }
    return 4;
}

/**
 * A draw-list entry as a number, as Lua converts it: a number, or a text that reads wholly as one (surrounding
 * blanks allowed, read in the C locale whatever the host's is); anything else 0.
 */
float entryNumber(lua_State* L, int index)
{
    if (lua_type(L, index) == LUA_TNUMBER)
        return float(lua_tonumber(L, index));
    if (lua_type(L, index) != LUA_TSTRING)
        return 0.0f;
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    std::string trimmed(text, length);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.pop_back();
    double value = 0.0;
    return stringToDouble(trimmed, value) ? float(value) : 0.0f;
}

/** A count global truncated and clamped to 0 … the length of its table (NaN 0). */
size_t clampedCount(lua_State* L, int countIndex, int tableIndex)
{
    const double count = lua_tonumber(L, countIndex);
    const double length = double(lua_objlen(L, tableIndex));
    if (!(count > 0))
        return 0;
    return size_t(std::min(std::trunc(count), length));
}
} // namespace

void cLuaGGUIWindow::getGUIPrimitives(int32_t& count, std::vector<float>& floats, std::vector<std::string>& strings)
{
    if (!fState->fLua)
        TRACED_THROW(std::runtime_error("draw() missing GUIPrimitivesN!"));
    LuaBind::LuaState& state = *fState->fLua->getLuaState();
    lua_State* L = state.getState();
    const int top = lua_gettop(L);
    state.runProtected(pushDrawListGlobals, nullptr);
    // Reading the tables below neither allocates in Lua nor runs a metamethod, so it needs no protected call.
    struct cRestore
    {
        lua_State* L;
        int top;
        ~cRestore() { lua_settop(L, top); }
    } restore{L, top};
    const int n = top + 1, table = top + 2, m = top + 3, stringTable = top + 4;
    if (lua_type(L, n) != LUA_TNUMBER)
        TRACED_THROW(std::runtime_error("draw() missing GUIPrimitivesN!"));
    if (!lua_istable(L, table))
        TRACED_THROW(std::runtime_error("draw() missing GUIPrimitives!"));
    // Clamped to the table: a script's count of 1e12 or a negative count asks for nothing it does not hold.
    const size_t floatCount = clampedCount(L, n, table);
    floats.assign(floatCount + kSpareEntries, 0.0f);
    for (size_t k = 0; k < floatCount; ++k)
    {
        lua_rawgeti(L, table, int(k + 1));
        floats[k] = entryNumber(L, -1);
        lua_pop(L, 1);
    }
    count = int32_t(floatCount);

    if (lua_type(L, m) != LUA_TNUMBER)
        TRACED_THROW(std::runtime_error("draw() missing GUIStringPrimitivesN!"));
    if (!lua_istable(L, stringTable))
        TRACED_THROW(std::runtime_error("draw() missing GUIStringPrimitives!"));
    const size_t stringCount = clampedCount(L, m, stringTable);
    strings.assign(stringCount + kSpareEntries, std::string());
    for (size_t k = 0; k < stringCount; ++k)
    {
        lua_rawgeti(L, stringTable, int(k + 1));
        if (lua_type(L, -1) == LUA_TSTRING)
        {
            size_t length = 0;
            const char* text = lua_tolstring(L, -1, &length);
            strings[k].assign(text, length);
        }
        else if (lua_type(L, -1) == LUA_TNUMBER)
            strings[k] = formatDoubleC("%.14g", lua_tonumber(L, -1)); // as Lua prints it, whatever the locale
        lua_pop(L, 1);
    }
}

void cLuaGGUIWindow::drawFromFloatSpec(sdBitmap& destination, int32_t count, const std::vector<float>& floats,
                                       const std::vector<std::string>& strings, bool bitmapBuffer)
{
    if (bitmapBuffer)
    {
        ::drawFromFloatSpec(getDrawListContext(true), destination, count, floats, strings);
        return;
    }
    try
    {
        ::drawFromFloatSpec(getDrawListContext(false), destination, count, floats, strings);
    }
    catch (const std::exception& error)
    {
        // Every pass of every paint walks the script's draw list: an error is shown once, and again only after a
        // paint went without one.
        {
            std::lock_guard<std::mutex> lock(fState->fDrawListErrorLock);
            fState->fDrawListErrorInPaint = true;
            if (!fState->fDrawListErrorsShown.insert(error.what()).second)
            {
                if (gTraceFlag)
                    trace("drawFromFloatSpec: shown before for this draw list: %s", error.what());
                return;
            }
        }
        throw;
    }
}

void cLuaGGUIWindow::beginDrawListErrorPaint()
{
    std::lock_guard<std::mutex> lock(fState->fDrawListErrorLock);
    fState->fDrawListErrorInPaint = false;
}

void cLuaGGUIWindow::endDrawListErrorPaint()
{
    std::lock_guard<std::mutex> lock(fState->fDrawListErrorLock);
    if (!fState->fDrawListErrorInPaint)
        fState->fDrawListErrorsShown.clear(); // the draw list no longer fails: a new failure is shown again
}

void cLuaGGUIWindow::procDrawToBitmapBuffer(const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    requireArgument("drawToBitmapBuffer", args, 1);
    const int64_t id = args[1].asInteger();
    const int32_t mode = args.size() > 2 ? saturatedInt32(args[2].asInteger()) : 0;
    std::lock_guard<std::recursive_mutex> lock(fState->fBitmapLock);
    const int64_t k = id - kFirstBitmapBufferId;
    if (k < 0 || uint64_t(k) >= fState->fBitmapBuffers.size())
    {
        if (gTraceFlag)
            trace("DrawToBitmapBuffer, warning Invalid ID");
        return;
    }
    const std::shared_ptr<cTamberGUIBitmap> buffer = fState->fBitmapBuffers[size_t(k)];
    if (!buffer)
    {
        if (gTraceFlag)
            trace("DrawToBitmapBuffer, warning tried to access deleted bitmapbuffer");
        return;
    }
    int32_t count = 0;
    std::vector<float> floats;
    std::vector<std::string> strings;
    getGUIPrimitives(count, floats, strings);
    // Over the buffer's old pixels; an error leaves before the mode changes.
    drawFromFloatSpec(buffer->image, count, floats, strings, true);
    buffer->blendMode = mode;
}
