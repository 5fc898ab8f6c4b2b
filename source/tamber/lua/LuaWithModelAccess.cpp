/*
 * Moves values between Lua scripts and the model store by two routes. The `cpp` methods receive an
 * argument list, check its types, look objects up by name and report bad input through
 * scriptError, which throws. The fast functions work on the raw Lua stack with a numeric id and
 * take the store from their upvalue. On both routes strings are written as text, while booleans
 * and numbers are narrowed to float, so a boolean reads back as the number 1 or 0. Raw data states
 * pass through a hexadecimal form on their way in and out.
 */
#include "tamber/lua/LuaWithModelAccess.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/model/ModelSets.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

using LuaBind::LuaValue;
using LuaBind::LuaValueList;

namespace
{

/** Whether name is the store object that holds what the user typed into the window's popup text field. That text
    may be a password, so verbose traces name the object but never show its value. */
bool holdsTypedText(const char* name)
{
    // The comparison is exact and case-sensitive, and the null test keeps strcmp away from a null
    // pointer. A trace line that would print a string value has to ask here first.
    return name != nullptr && std::strcmp(name, "TextEditorText") == 0;
}

bool hasType(const LuaValueList& args, size_t index, int type)
{
    // The index is tested first, so a missing argument simply counts as the wrong type. Type codes
    // are compared without conversion: the string "5" does not pass as LUA_TNUMBER.
    return index < args.size() && args[index].type() == type;
}

bool isOneString(const LuaValueList& args)
{
    return args.size() == 1 && hasType(args, 0, LUA_TSTRING);
}

unsigned hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    // 255 is no possible digit value and has its low eight bits set, so decodeRawDataState turns a
    // bad digit into set bits instead of stopping.
    return 255;
}

// The refusal text of an object id that names no object.
std::string unknownIdMessage(const char* method, double number)
{
    // %.14g gives at most 21 characters here (sign, 14 digits, point, exponent), so nothing is
    // cut. NaN is spelled out because printf's own spelling of it differs between platforms.
    char text[64];
    if (std::isnan(number))
        std::snprintf(text, sizeof text, "nan");
    else
        std::snprintf(text, sizeof text, "%.14g", number);
    return std::string(method) + " : Unknown model id! : " + text;
}

// The fast functions below run inside guardedCall and between Lua calls that
// may raise, so they hold no C++ object with a destructor.

Model::iStore* upvalueStore(lua_State* L)
{
    // The cast from void* checks nothing: whoever registers a fast function must push the upvalue
    // as exactly a Model::iStore*.
    return static_cast<Model::iStore*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Argument 1 as an object id (a number, or a text holding one, truncated;
// anything else is 0); an id the store never handed out is refused here.
int fastId(lua_State* L, Model::iStore* store, const char* name)
{
    // Truncation comes before the range test, so 2.9 means object 2, and -0.5 becomes negative
    // zero, which passes as object 0.
    const double number = std::trunc(static_cast<double>(lua_tonumber(L, 1)));
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. It also keeps the cast to int below within range.
    if (!(number >= 0.0 && number < static_cast<double>(store->getObjectCount())))
        TRACED_THROW(std::runtime_error(unknownIdMessage(name, number)));
    return static_cast<int>(number);
}

// Pushes the text of string object id up to its first zero byte. The bytes are
// copied into a Lua userdata so that nothing needs freeing if Lua raises.
void pushStoredText(lua_State* L, Model::iStore* store, int id)
{
    for (;;)
    {
        // Size and content come from two separate calls, so the copy is checked against the size
        // asked for. With a size of 5 the buffer holds 6 bytes; if copyString then returns 9, the
        // round is dropped and the next one asks for the size again.
        const int size = store->getStringSize(id);
        char* buffer = static_cast<char*>(lua_newuserdata(L, static_cast<size_t>(size) + 1));
        const int copied = store->copyString(id, buffer, size + 1);
        if (copied <= size)
        {
            // Lua makes its own copy of the bytes, so the buffer beneath can be removed
            // afterwards, which leaves the string alone on top as the result.
            lua_pushlstring(L, buffer, strnlen(buffer, static_cast<size_t>(copied)));
            lua_remove(L, -2);
            return;
        }
        // Without this pop each further round would leave one more userdata on the stack.
        lua_pop(L, 1); // the value grew meanwhile: copy the new one
    }
}

int fastModelGetBody(lua_State* L)
{
    Model::iStore* store = upvalueStore(L);
    const int id = fastId(L, store, "fastModelGet");
    // Only string objects take the text path; an object of another type is read as a float.
    if (store->getType(id) == Model::kTypeString)
        pushStoredText(L, store, id);
    else
        lua_pushnumber(L, static_cast<lua_Number>(store->getFloat(id)));
    return 1;
}

int fastModelSetBody(lua_State* L)
{
    Model::iStore* store = upvalueStore(L);
    const int id = fastId(L, store, "fastModelSet");
    // lua_type reports the type as it is, so the string "5" is written as text and the number 5 as
    // a float. A nil or missing value ends in the default case and is refused.
    switch (lua_type(L, 2))
    {
    case LUA_TBOOLEAN:
    {
        const bool value = lua_toboolean(L, 2) != 0;
        if (gTraceFlag)
            trace("fastModelSet(%s): %s", store->getName(id), value ? "true" : "false");
        store->setFloat(id, value ? 1.0f : 0.0f);
        break;
    }
    case LUA_TNUMBER:
    {
        const float value = static_cast<float>(lua_tonumber(L, 2));
        if (gTraceFlag)
            trace("fastModelSet(%s): %f", store->getName(id), static_cast<double>(value));
        store->setFloat(id, value);
        break;
    }
    case LUA_TSTRING:
    {
        // The pointer belongs to Lua and stays valid while the string remains on the stack, which
        // it does until this function returns.
        const char* text = lua_tostring(L, 2);
        if (gTraceFlag)
        {
            if (holdsTypedText(store->getName(id)))
                trace("fastModelSet(%s)", store->getName(id));
            else
                trace("fastModelSet(%s): %s", store->getName(id), text);
        }
        store->setString(id, text, -1);
        break;
    }
    default:
        trace("unsupported lua type: %d", lua_type(L, 2));
        luaCallstackDump(L);
        TRACED_THROW(std::runtime_error("fastModelSet"));
    }
    // The caller gets its own topmost argument back.
    return 1;
}

} // namespace

// The body throws C++ exceptions for a bad id, so Lua must reach it through guardedCall only;
// registered directly, it would let them unwind through the interpreter's frames.
int fastModelGet(lua_State* L)
{
    return LuaBind::guardedCall(L, "fastModelGet", fastModelGetBody);
}

int fastModelSet(lua_State* L)
{
    return LuaBind::guardedCall(L, "fastModelSet", fastModelSetBody);
}

std::string encodeRawDataState(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes)
    {
        // char may be signed, so without this cast a byte such as 0xAB would become a huge index
        // into digits. As 171 it gives digits 10 and 11, "AB".
        const unsigned byte = static_cast<unsigned char>(c);
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

std::string decodeRawDataState(const std::string& text)
{
    std::string bytes;
    bytes.reserve(text.size() / 2 + 1);
    // Each step consumes two characters. For a text of length 3 the last round has i = 2 and reads
    // text[3], which std::string guarantees to be a zero character.
    for (size_t i = 0; i < text.size(); i += 2)
    {
        // text[text.size()] is the terminating zero, which pairs with an odd last digit.
        const unsigned high = hexDigitValue(text[i]);
        const unsigned low = hexDigitValue(text[i + 1]);
        // "4A" gives 0x4A. With a bad first digit, "G1" gives 0xFF0 | 1 = 0xFF1, which the mask
        // cuts to 0xF1. A lone "4" pairs with 255 and gives 0xFF.
        bytes.push_back(static_cast<char>(((high << 4) | low) & 0xFF));
    }
    return bytes;
}

// Applies the same range rule as fastId, but reports through scriptError, and its message shows
// the number as the script gave it: 7.9 stays 7.9. The cast after the test relies on scriptError
// not returning.
int cLuaWithModelConnection::checkedId(const char* method, double number)
{
    const double truncated = std::trunc(number);
    if (!(truncated >= 0.0 && truncated < static_cast<double>(fStore->getObjectCount())))
        scriptError(unknownIdMessage(method, number));
    return static_cast<int>(truncated);
}

LuaValueList cLuaWithModelConnection::get(const LuaValueList& args)
{
    if (args.empty() || args.size() > 2 || !hasType(args, 0, LUA_TSTRING) ||
        (args.size() == 2 && !hasType(args, 1, LUA_TBOOLEAN)))
        scriptError("get() Bad parameters!");
    const std::string& name = args[0].asString();
    // The optional second argument only silences the value's trace line; it changes neither the
    // result nor the trace of an unknown name.
    const bool traceValue = gTraceFlag && (args.size() < 2 || args[1].asBoolean());
    const int id = fStore->find(name.c_str());
    if (id == -1)
    {
        if (gTraceFlag)
            ::trace("lua model->get(%s) -DOES NOT EXIST", name.c_str());
        scriptError("ModelGet : Unknown model object! " + name);
    }
    if (fStore->getType(id) == Model::kTypeString)
    {
        std::string text;
        fStore->getString(id, text);
        if (traceValue && holdsTypedText(name.c_str()))
            ::trace("lua model->get(%s)", name.c_str());
        else if (traceValue)
            ::trace("lua model->get(%s) : %s", name.c_str(), text.c_str());
        return {LuaValue(std::move(text))};
    }
    // A float widened to Lua's double shows its rounding: 0.1 written by a script comes back as
    // about 0.1000000015. A stored false comes back as the number 0, which Lua treats as true in a
    // condition.
    const float value = fStore->getFloat(id);
    if (traceValue)
        ::trace("lua model->get(%s) : %f", name.c_str(), static_cast<double>(value));
    return {LuaValue(value)};
}

LuaValueList cLuaWithModelConnection::set(const LuaValueList& args)
{
    return setOrCreate(args, false);
}

LuaValueList cLuaWithModelConnection::create(const LuaValueList& args)
{
    return setOrCreate(args, true);
}

LuaValueList cLuaWithModelConnection::setOrCreate(const LuaValueList& args, bool create)
{
    // Both arguments are required, but the value's type is left to the switch below, because set
    // and create treat an unsupported type differently.
    if (args.size() != 2 || !hasType(args, 0, LUA_TSTRING))
        scriptError("setOrCreate Bad parameters!");
    const std::string& name = args[0].asString();
    const LuaValue& value = args[1];
    int id = -1;
    if (create)
    {
        // An object that exists keeps its value, also one another script makes at the same moment.
        bool made = false;
        // The value's type decides the type of a new object: text for a string, float for anything
        // else. The lookup and the making are one call, and made tells whether this call was the
        // one that made it.
        id = Model::findOrMakeObject(fStore, name.c_str(),
                                     value.type() == LUA_TSTRING ? Model::kTypeString : Model::kTypeFloat, &made);
        if (!made)
            return {};
        if (gTraceFlag)
            ::trace("lua model->create(%s)", name.c_str());
    }
    else
    {
        // set requires an existing object, so a mistyped name raises an error instead of adding an
        // object.
        id = fStore->find(name.c_str());
        if (id == -1)
            scriptError("setOrCreate() : Unknown model object! : " + name);
    }
    switch (value.type())
    {
    case LUA_TBOOLEAN:
        if (gTraceFlag)
            ::trace("lua model->set(%s) : %s", name.c_str(), value.asBoolean() ? "true (1)" : "false (0)");
        fStore->setFloat(id, value.asBoolean() ? 1.0f : 0.0f);
        break;
    case LUA_TNUMBER:
        if (gTraceFlag)
            ::trace("lua model->set(%s) : %f", name.c_str(), value.asNumber());
        fStore->setFloat(id, static_cast<float>(value.asNumber()));
        break;
    case LUA_TSTRING:
        if (gTraceFlag && holdsTypedText(name.c_str()))
            ::trace("lua model->set(%s)", name.c_str());
        else if (gTraceFlag)
            ::trace("lua model->set(%s) : %s", name.c_str(), value.asString().c_str());
        fStore->setString(id, value.asString().c_str(), -1);
        break;
    default:
        // A new object made from a value without store form keeps its initial value.
        if (!create)
            scriptError("ModelSet : Unknown type: " + value.typeName() + ": " + name);
        break;
    }
    return {};
}

LuaValueList cLuaWithModelConnection::objectExists(const LuaValueList& args)
{
    if (!isOneString(args))
        scriptError("objectExists() Bad parameters!");
    const std::string& name = args[0].asString();
    if (gTraceFlag)
        ::trace("lua objectExists(%s)", name.c_str());
    return {LuaValue(fStore->find(name.c_str()) != -1)};
}

// Returns findAndKeep's result unchanged as a number. Such ids are what getName, fastModelGet and
// fastModelSet take.
LuaValueList cLuaWithModelConnection::nameToId(const LuaValueList& args)
{
    if (!isOneString(args))
        scriptError("nameToId() Bad parameters!");
    const std::string& name = args[0].asString();
    if (gTraceFlag)
        ::trace("lua nameToId(%s)", name.c_str());
    // The script holds the id from here on: the object must never be freed under it, not even by claims ending
    // on another thread between finding and keeping it.
    return {LuaValue(fStore->findAndKeep(name.c_str()))};
}

LuaValueList cLuaWithModelConnection::getName(const LuaValueList& args)
{
    if (args.size() != 1 || !hasType(args, 0, LUA_TNUMBER))
        scriptError("getName() Bad parameters!");
    if (gTraceFlag)
        ::trace("lua getName(%f)", args[0].asNumber());
    std::string name;
    fStore->getName(checkedId("getName()", args[0].asNumber()), name);
    return {LuaValue(name)};
}

LuaValueList cLuaWithModelConnection::createMeta(const LuaValueList& args)
{
    if (args.size() != 3 || !hasType(args, 0, LUA_TSTRING) || !hasType(args, 1, LUA_TSTRING))
        scriptError("createMeta Bad parameters 1!");
    const std::string& name = args[0].asString();
    const std::string& key = args[1].asString();
    const LuaValue& value = args[2];
    // Compares at most the first four characters of key, so a shorter key is handled without an
    // error and just does not match. A matching key names a set that the object may join; another
    // key names an attribute.
    if (key.compare(0, 4, Model::kSetPrefix) == 0)
    {
        bool member = false;
        if (value.type() == LUA_TBOOLEAN)
            member = value.asBoolean();
        else if (value.type() == LUA_TNUMBER)
            member = value.asNumber() == 1.0;
        else
            scriptError("createMeta Bad parameters 3!");
        // Only true or exactly 1 asks for membership. Anything else leaves the store untouched:
        // false does not take the object out of the set.
        if (!member)
            return {};
        const int setId = Model::findOrCreateSet(fStore, key);
        const int id = Model::getIdOrThrow(fStore, name.c_str());
        Model::appendToSet(fStore, setId, {id}, true);
        return {};
    }
    // Attributes take a string or a number; a boolean, which the set branch accepts, is refused
    // here.
    if (value.type() == LUA_TSTRING)
        Model::createStringAttribute(fStore, name.c_str(), key.c_str(), value.asString().c_str());
    else if (value.type() == LUA_TNUMBER)
        Model::createFloatAttribute(fStore, name.c_str(), key.c_str(), static_cast<float>(value.asNumber()));
    else
        scriptError("createMeta Bad parameters 2!");
    return {};
}

LuaValueList cLuaWithModelConnection::setRawDataState(const LuaValueList& args)
{
    if (args.size() != 2 || !hasType(args, 0, LUA_TSTRING) || !hasType(args, 1, LUA_TSTRING))
        scriptError("setRawDataState Bad parameters!");
    const std::string& name = args[0].asString();
    const int id = fStore->find(name.c_str());
    if (id == -1)
        scriptError("setRawDataState() : Unknown model object! : " + name);
    // The text is handed over as a C string, which would end at the first zero byte. Hexadecimal
    // digits contain none, so the bytes 00 FF arrive complete as "00FF".
    fStore->setString(id, encodeRawDataState(args[1].asString()).c_str(), -1);
    return {};
}

LuaValueList cLuaWithModelConnection::getRawDataState(const LuaValueList& args)
{
    if (!isOneString(args))
        scriptError("getRawDataState Bad parameters!");
    const std::string& name = args[0].asString();
    const int id = fStore->find(name.c_str());
    if (id == -1)
        scriptError("getRawDataState() : Unknown model object! : " + name);
    std::string text;
    fStore->getString(id, text);
    return {LuaValue(decodeRawDataState(text))};
}
