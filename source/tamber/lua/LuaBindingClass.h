#pragma once
// C++ classes seen from Lua: a class table (what getmetatable shows for its
// objects, kept in the global "__Diluculum__Class_Metatables"; the objects'
// real metatable, which holds their "__gc", is out of scripts' reach), objects as
// userdata of a pointer and an owned flag, "new"/"delete"/"__gc" entries, and
// the method wrapper that turns argument lists and exceptions into Lua values
// and Lua errors. Also the guard for plain C functions of the framework.

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <lua.hpp>

#include "tamber/lua/LuaBindingErrors.h"
#include "tamber/lua/LuaBindingState.h"
#include "tamber/lua/LuaBindingValue.h"
#include "utilities/Exceptions.h"

namespace LuaBind
{

/** Global table that maps class names to their metatables. */
inline constexpr const char* kClassMetatablesGlobal = "__Diluculum__Class_Metatables";
/** Error text for an exception that is no std::exception. */
inline constexpr const char* kUnknownWrapperException = "Unknown exception caught by wrapper.";

class LuaClassDescription;

/** The block of an object's userdata. A userdata from elsewhere can reach a method as its object, so a
    block counts as an object of a class only when its size, tag and description say so. */
struct ObjectBox
{
    const void* tag;                         ///< the binding's private tag: the block was made here, not by a script
    const LuaClassDescription* description;  ///< the class the object belongs to
    void* object;                            ///< null once deleted
    bool owned;                              ///< destroyed by "delete" and "__gc" when set
};

/** A C++ class as Lua sees it: its name, its methods in registration order, how "new" makes an object and how
    "delete"/"__gc" destroy an owned one. One description serves every state it is registered in and must outlive them. */
class LuaClassDescription
{
public:
    /** A method body: the object and the arguments after it; returns the results. */
    using Method = std::function<LuaValueList(void* object, const LuaValueList& args)>;
    /** Makes an object for "new" from its arguments. */
    using Factory = std::function<void*(const LuaValueList& args)>;
    /** Destroys an owned object. */
    using Deleter = std::function<void(void* object)>;

    /** Describes the class className. */
    LuaClassDescription(std::string className, Factory factory, Deleter deleter);

    /** Appends a method (later registrations of the same name win in Lua). */
    void addMethod(const std::string& name, Method method);
    /** The class name. */
    const std::string& getClassName() const noexcept { return className; }
    /** The method names in registration order. */
    std::vector<std::string> getMethodNames() const;

    /** Builds the class table in the state: global className and kClassMetatablesGlobal[className] (the table is
        created when absent) both hold "classname", "new", "delete", "__gc", the methods and "__index" (the table
        itself). The objects carry a metatable of their own that indexes the class table, holds their "__gc" and
        shows the class table to getmetatable. */
    void registerIn(LuaState& state) const;
    /** Pushes an object of the registered class: a userdata of the pointer and the owned flag with the objects'
        metatable. An owned object is destroyed by "delete" or "__gc"; if the push fails the caller keeps it. */
    void pushObject(LuaState& state, void* object, bool owned) const;
    /** Sets the global globalName to an object, as pushObject makes it. */
    void setGlobalObject(LuaState& state, const std::string& globalName, void* object, bool owned) const;

private:
    friend struct ClassAccess;
    struct Entry
    {
        std::string name;
        Method method;
    };
    std::string className;
    Factory factory;
    Deleter deleter;
    std::vector<Entry> methods;
};

/** LuaClassDescription for objects of type T with methods LuaValueList T::m(const LuaValueList&). */
template <class T>
class LuaClass : public LuaClassDescription
{
public:
    /** A member method of T. */
    using MemberMethod = LuaValueList (T::*)(const LuaValueList& args);

    /** Describes T under className; "new" uses factory, or T's default constructor when none is given. */
    explicit LuaClass(std::string className, std::function<T*(const LuaValueList&)> factory = {})
        : LuaClassDescription(
              std::move(className),
              [factory](const LuaValueList& args) -> void* {
                  if (factory)
                      return factory(args);
                  if constexpr (std::is_default_constructible_v<T>)
                      return new T();
                  else
                      TRACED_THROW(LuaError("This class cannot be constructed from Lua."));
              },
              [](void* object) { delete static_cast<T*>(object); })
    {
    }

    /** Appends a member method. */
    void addMethod(const std::string& name, MemberMethod method)
    {
        LuaClassDescription::addMethod(name, [method](void* object, const LuaValueList& args) {
            return (static_cast<T*>(object)->*method)(args);
        });
    }
    /** Appends a free method body. */
    void addMethod(const std::string& name, Method method) { LuaClassDescription::addMethod(name, std::move(method)); }

    /** Pushes an object of T. */
    void pushObject(LuaState& state, T* object, bool owned) const
    {
        LuaClassDescription::pushObject(state, static_cast<void*>(object), owned);
    }
    /** Sets a global to an object of T. */
    void setGlobalObject(LuaState& state, const std::string& globalName, T* object, bool owned) const
    {
        LuaClassDescription::setGlobalObject(state, globalName, static_cast<void*>(object), owned);
    }
};

/** Runs body as a plain Lua C function of the framework. An exception leaving it is traced as
    "<name> exception: <text>" ("unknown" for one that is no std::exception) and raised as the Lua error
    errorFrame(<name Lua reports>, that text). Lua errors raised by body pass through, so body must hold no C++
    object with a destructor across Lua calls that may raise. Use: return guardedCall(L, "fastModelGet", body); */
int guardedCall(lua_State* L, const char* name, lua_CFunction body);

} // namespace LuaBind
