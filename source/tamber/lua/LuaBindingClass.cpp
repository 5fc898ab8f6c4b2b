#include "tamber/lua/LuaBindingClass.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "utilities/Trace.h"

namespace LuaBind
{

namespace
{

// Upvalues of every class closure.
constexpr int kClassUpvalue = 1;
constexpr int kIndexUpvalue = 2;
constexpr int kMetatableUpvalue = 3;

// Method indices of the built-in entries.
constexpr int kNewIndex = -1;
constexpr int kDeleteIndex = -2;

constexpr const char* kCallBoxMetatable = "LuaBind.CallBox";

// Private tags: a userdata whose block starts with one of these addresses was
// made by the binding. Scripts can give any userdata one of the binding's
// metatables (debug.setmetatable, the registry), but cannot write these bytes.
const char kObjectTag = 'o';
const char kCallBoxTag = 'c';

// The C++ side of one wrapped call. It lives in a Lua userdata so that a Lua
// error (which unwinds with longjmp) never skips its destructor: Lua's
// collector runs it.
struct CallBox
{
    const void* tag = &kCallBoxTag;
    LuaValueList args;
    LuaValueList results;
    std::string error;
    const char* fixedError = nullptr;
    void* newObject = nullptr;
};

int destroyCallBox(lua_State* L)
{
    if (lua_type(L, 1) != LUA_TUSERDATA || lua_objlen(L, 1) != sizeof(CallBox))
        return 0;
    CallBox* box = static_cast<CallBox*>(lua_touserdata(L, 1));
    if (box->tag != &kCallBoxTag)
        return 0;
    box->tag = nullptr; // destroyed once, whoever calls again
    box->~CallBox();
    return 0;
}

CallBox* pushCallBox(lua_State* L)
{
    CallBox* box = new (lua_newuserdata(L, sizeof(CallBox))) CallBox();
    if (luaL_newmetatable(L, kCallBoxMetatable))
    {
        lua_pushcfunction(L, destroyCallBox);
        lua_setfield(L, -2, "__gc");
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
    }
    lua_setmetatable(L, -2);
    return box;
}

void setError(CallBox* box, lua_State* L, const char* fallbackName, const char* text) noexcept
{
    try
    {
        box->error = errorFrame(calledFunctionName(L, fallbackName), text);
    }
    catch (...)
    {
        box->fixedError = "Error found when calling a bound function: out of memory";
    }
}

// The block of the userdata at index when the binding made it for an object,
// else null. The size is checked before the block is read.
ObjectBox* boxAt(lua_State* L, int index) noexcept
{
    if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(ObjectBox))
        return nullptr;
    ObjectBox* box = static_cast<ObjectBox*>(lua_touserdata(L, index));
    return box->tag == &kObjectTag ? box : nullptr;
}

} // namespace

// Private parts of LuaClassDescription that the Lua entry points need.
struct ClassAccess
{
    static const LuaClassDescription::Entry& entry(const LuaClassDescription& c, int index)
    {
        return c.methods[static_cast<size_t>(index)];
    }
    static size_t methodCount(const LuaClassDescription& c) { return c.methods.size(); }
    static void* make(const LuaClassDescription& c, const LuaValueList& args) { return c.factory(args); }
    static void destroy(const LuaClassDescription& c, void* object) { c.deleter(object); }
};

namespace
{

const LuaClassDescription& classOf(lua_State* L)
{
    return *static_cast<const LuaClassDescription*>(lua_touserdata(L, lua_upvalueindex(kClassUpvalue)));
}

// The block at index when it holds an object of class c (whatever metatable it
// carries now), else null.
ObjectBox* objectOf(lua_State* L, int index, const LuaClassDescription& c) noexcept
{
    ObjectBox* box = boxAt(L, index);
    return box != nullptr && box->description == &c ? box : nullptr;
}

const char* entryName(const LuaClassDescription& c, int index)
{
    if (index == kNewIndex)
        return "new";
    if (index == kDeleteIndex)
        return "delete";
    return ClassAccess::entry(c, index).name.c_str();
}

// The arguments share one budget: a string passed many times is copied as many times.
void readArguments(lua_State* L, int first, LuaValueList& args)
{
    const int top = lua_gettop(L);
    LuaReadBudget budget;
    for (int index = first; index <= top; ++index)
        args.push_back(toLuaValue(L, index, budget));
}

// Arguments of the call start at stack index base (the object for methods and
// "delete", the first argument for "new"). Returns the number of results in
// the box, or -1 with the error text in the box. Never throws.
int runCall(lua_State* L, const LuaClassDescription& c, int index, int base, CallBox* box) noexcept
{
    try
    {
        if (index == kNewIndex)
        {
            readArguments(L, base, box->args);
            box->newObject = ClassAccess::make(c, box->args);
            return 1;
        }
        ObjectBox* object = objectOf(L, base, c);
        if (object == nullptr)
        {
            // Forged, of another class or of nothing the binding made.
            if (lua_type(L, base) == LUA_TUSERDATA)
                TRACED_THROW(TypeMismatchError(c.getClassName(), "userdata"));
            TRACED_THROW(TypeMismatchError("userdata", luaL_typename(L, base)));
        }
        if (index == kDeleteIndex)
        {
            if (object->owned && object->object != nullptr)
            {
                void* doomed = object->object;
                object->object = nullptr;
                ClassAccess::destroy(c, doomed);
            }
            return 0;
        }
        if (object->object == nullptr)
            TRACED_THROW(LuaError("The object of class '" + c.getClassName() + "' was deleted."));
        readArguments(L, base + 1, box->args);
        box->results = ClassAccess::entry(c, index).method(object->object, box->args);
        return static_cast<int>(box->results.size());
    }
    catch (const std::exception& e)
    {
        setError(box, L, entryName(c, index), e.what());
    }
    catch (...)
    {
        setError(box, L, entryName(c, index), kUnknownWrapperException);
    }
    return -1;
}

// The Lua entry of every method, "new" and "delete". No local of this frame
// needs a destructor: everything C++ lives in the call box, which stays on
// the stack (so uncollected) until the results are pushed.
int methodWrapper(lua_State* L)
{
    luaL_checkstack(L, kReadStackReserve + 4, "no stack space for a method call");
    const LuaClassDescription& c = classOf(L);
    const int index = static_cast<int>(lua_tointeger(L, lua_upvalueindex(kIndexUpvalue)));
    ObjectBox* made = nullptr;
    int kept = 1;
    if (index == kNewIndex)
    {
        // The userdata exists before the object, so nothing can fail once the object does.
        made = static_cast<ObjectBox*>(lua_newuserdata(L, sizeof(ObjectBox)));
        made->tag = &kObjectTag;
        made->description = &c;
        made->object = nullptr;
        made->owned = true;
        lua_pushvalue(L, lua_upvalueindex(kMetatableUpvalue));
        lua_setmetatable(L, -2);
        lua_insert(L, 1);
        kept = 2;
    }
    CallBox* box = pushCallBox(L);
    lua_insert(L, kept);
    const int count = runCall(L, c, index, kept + 1, box);
    // The arguments are no longer needed; the boxes stay.
    lua_settop(L, kept);
    if (count < 0)
    {
        if (box->fixedError != nullptr)
            lua_pushstring(L, box->fixedError);
        else
            lua_pushlstring(L, box->error.data(), box->error.size());
        return lua_error(L);
    }
    if (made != nullptr)
    {
        made->object = box->newObject;
        lua_settop(L, 1);
        return 1;
    }
    luaL_checkstack(L, count, "too many results");
    for (const LuaValue& result : box->results)
        pushLuaValue(L, result);
    return count;
}

int collectObject(lua_State* L)
{
    // Only a block the binding made holds a pointer to free, and its own
    // description says how, whichever class's "__gc" runs on it.
    ObjectBox* object = boxAt(L, 1);
    if (object == nullptr || !object->owned || object->object == nullptr)
        return 0;
    void* doomed = object->object;
    object->object = nullptr;
    try
    {
        ClassAccess::destroy(*object->description, doomed);
    }
    catch (const std::exception& e)
    {
        trace("Lua __gc exception: %s", e.what());
    }
    catch (...)
    {
        trace("Lua __gc exception (...)");
    }
    return 0;
}

void pushClassClosure(lua_State* L, const LuaClassDescription* c, int index, int objectMetatable,
                      lua_CFunction function)
{
    lua_pushlightuserdata(L, const_cast<LuaClassDescription*>(c));
    lua_pushinteger(L, index);
    lua_pushvalue(L, objectMetatable);
    lua_pushcclosure(L, function, 3);
}

// Pushes the metatable the objects of class c carry, kept in the registry
// under the description's address; nil when the class is not registered.
void pushObjectMetatable(lua_State* L, const LuaClassDescription* c)
{
    lua_pushlightuserdata(L, const_cast<LuaClassDescription*>(c));
    lua_rawget(L, LUA_REGISTRYINDEX);
}

int registerBody(lua_State* L, void* context, int*)
{
    const LuaClassDescription* c = static_cast<const LuaClassDescription*>(context);
    const char* name = c->getClassName().c_str();
    lua_getglobal(L, kClassMetatablesGlobal);
    if (!lua_istable(L, -1))
    {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setglobal(L, kClassMetatablesGlobal);
    }
    const int metatables = lua_gettop(L);
    lua_newtable(L);
    const int classTable = lua_gettop(L);
    // The objects' own metatable: the class table is a global that scripts
    // can write, and a "__gc" they put there would run with hooks off,
    // outside every limit. Scripts see the class table as the metatable.
    lua_newtable(L);
    const int objectMetatable = lua_gettop(L);
    lua_pushvalue(L, classTable);
    lua_setfield(L, objectMetatable, "__index");
    lua_pushvalue(L, classTable);
    lua_setfield(L, objectMetatable, "__metatable");
    pushClassClosure(L, c, 0, objectMetatable, collectObject);
    lua_setfield(L, objectMetatable, "__gc");
    lua_pushlightuserdata(L, const_cast<LuaClassDescription*>(c));
    lua_pushvalue(L, objectMetatable);
    lua_rawset(L, LUA_REGISTRYINDEX);

    lua_pushstring(L, name);
    lua_setfield(L, classTable, "classname");
    pushClassClosure(L, c, kNewIndex, objectMetatable, methodWrapper);
    lua_setfield(L, classTable, "new");
    pushClassClosure(L, c, kDeleteIndex, objectMetatable, methodWrapper);
    lua_setfield(L, classTable, "delete");
    pushClassClosure(L, c, 0, objectMetatable, collectObject);
    lua_setfield(L, classTable, "__gc");
    const size_t count = ClassAccess::methodCount(*c);
    for (size_t i = 0; i < count; ++i)
    {
        pushClassClosure(L, c, static_cast<int>(i), objectMetatable, methodWrapper);
        lua_setfield(L, classTable, ClassAccess::entry(*c, static_cast<int>(i)).name.c_str());
    }
    lua_pushvalue(L, classTable);
    lua_setfield(L, classTable, "__index");
    lua_settop(L, classTable);
    lua_pushvalue(L, classTable);
    lua_setfield(L, metatables, name);
    lua_setglobal(L, name);
    lua_pop(L, 1);
    return 0;
}

struct PushObjectContext
{
    const LuaClassDescription* description;
    void* object;
    bool owned;
    const char* globalName; // null: leave the object on the stack
};

int pushObjectBody(lua_State* L, void* context, int* status)
{
    const PushObjectContext* push = static_cast<const PushObjectContext*>(context);
    ObjectBox* box = static_cast<ObjectBox*>(lua_newuserdata(L, sizeof(ObjectBox)));
    box->tag = &kObjectTag;
    box->description = push->description;
    box->object = nullptr; // set only once the metatable is in place
    box->owned = push->owned;
    pushObjectMetatable(L, push->description);
    if (!lua_istable(L, -1))
    {
        *status = LUA_ERRRUN;
        lua_pushfstring(L, "class '%s' is not registered in this Lua state",
                        push->description->getClassName().c_str());
        return 1;
    }
    lua_setmetatable(L, 1);
    lua_settop(L, 1);
    box->object = push->object;
    if (push->globalName != nullptr)
    {
        lua_setglobal(L, push->globalName);
        return 0;
    }
    return 1;
}

constexpr size_t kGuardMessageSize = 4096;

void formatGuardError(lua_State* L, const char* name, const char* what, char* message) noexcept
{
    try
    {
        const std::string text = std::string(name) + " exception: " + what;
        trace("%s", text.c_str());
        const std::string framed = errorFrame(calledFunctionName(L, name), text);
        std::snprintf(message, kGuardMessageSize, "%s", framed.c_str());
    }
    catch (...)
    {
        std::snprintf(message, kGuardMessageSize, "%s exception", name);
    }
}

int runGuarded(lua_State* L, const char* name, lua_CFunction body, char* message) noexcept
{
    try
    {
        return body(L);
    }
    catch (const std::exception& e)
    {
        formatGuardError(L, name, e.what(), message);
    }
    catch (...)
    {
        formatGuardError(L, name, "unknown", message);
    }
    return -1;
}

} // namespace

LuaClassDescription::LuaClassDescription(std::string className, Factory factory, Deleter deleter)
    : className(std::move(className)), factory(std::move(factory)), deleter(std::move(deleter))
{
}

void LuaClassDescription::addMethod(const std::string& name, Method method)
{
    methods.push_back(Entry{name, std::move(method)});
}

std::vector<std::string> LuaClassDescription::getMethodNames() const
{
    std::vector<std::string> names;
    for (const Entry& entry : methods)
        names.push_back(entry.name);
    return names;
}

void LuaClassDescription::registerIn(LuaState& state) const
{
    state.runProtected(registerBody, const_cast<LuaClassDescription*>(this));
}

void LuaClassDescription::pushObject(LuaState& state, void* object, bool owned) const
{
    PushObjectContext push{this, object, owned, nullptr};
    state.runProtected(pushObjectBody, &push);
}

void LuaClassDescription::setGlobalObject(LuaState& state, const std::string& globalName, void* object,
                                          bool owned) const
{
    PushObjectContext push{this, object, owned, globalName.c_str()};
    state.runProtected(pushObjectBody, &push);
}

int guardedCall(lua_State* L, const char* name, lua_CFunction body)
{
    char message[kGuardMessageSize];
    const int count = runGuarded(L, name, body, message);
    if (count >= 0)
        return count;
    lua_pushstring(L, message);
    return lua_error(L);
}

} // namespace LuaBind
