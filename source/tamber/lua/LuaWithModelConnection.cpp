/*
 * Binds one Lua state to one model store and carries calls and change notices between them.
 * Construction builds the state in a fixed order and ends by running the prelude; the destructor
 * undoes what outlives the object. Store changes wait on the observer handle until a
 * sendNotifications call runs the model sync and delivers them, upon which objectChanged calls
 * luaModelChange for the object's listeners. Ordinary calls trace a failure or let it through as
 * an exception, while the quiet ones set fQuietFailures for their duration, so that failing hooks
 * met on the way are counted instead.
 */
#include "tamber/lua/LuaWithModelConnection.h"


#include "tamber/lua/LuaWithModelAccess.h"
#include "tamber/lua/LuaWithModelHooks.h"
#include "tamber/lua/Marshal.h"
#include "tamber/lua/SQLDatabaseUtils.h"
#include "utilities/AudioThreadFailures.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

// The script prelude, compiled into the library from lua/Prelude.lua.
extern const char kEmbeddedLua_Prelude[];
// Passed along with the text when the prelude is run, so its length does not depend on a
// terminating zero.
extern const unsigned kEmbeddedLua_Prelude_size;

using LuaBind::LuaValue;
using LuaBind::LuaValueList;

namespace
{

// Runs inside a protected call: nothing here holds a C++ object with a destructor.
int registerGlobalFunctionsBody(lua_State* L, void* context, int*)
{
    // The context arrives as void* and is cast back to Model::iStore* before it is pushed, because
    // the fast functions cast their upvalue to that same type.
    lua_pushlightuserdata(L, static_cast<Model::iStore*>(context));
    lua_pushcclosure(L, fastModelGet, 1);
    lua_setglobal(L, "fastModelGet");
    // Pushed a second time because lua_pushcclosure popped the first one into its closure.
    lua_pushlightuserdata(L, static_cast<Model::iStore*>(context));
    lua_pushcclosure(L, fastModelSet, 1);
    lua_setglobal(L, "fastModelSet");
    lua_register(L, "toHexString", toHexString);
    return 0;
}

} // namespace

const LuaBind::LuaClass<cLuaWithModelConnection>& cLuaWithModelConnection::luaClass()
{
    // Built once and only read afterwards, so connections on different threads share it.
    // The methods keep their fixed order; the marshal and SQL parts join the state elsewhere.
    static const LuaBind::LuaClass<cLuaWithModelConnection> description = [] {
        using C = cLuaWithModelConnection;
        // The strings are the names scripts use after `cpp:`, so changing one breaks the scripts
        // that call it, while a member can be renamed freely.
        LuaBind::LuaClass<C> c("cLuaWithModelConnection");
        c.addMethod("get", &C::get);
        c.addMethod("set", &C::set);
        c.addMethod("getRawDataState", &C::getRawDataState);
        c.addMethod("setRawDataState", &C::setRawDataState);
        c.addMethod("proc", &C::proc);
        c.addMethod("objectExists", &C::objectExists);
        c.addMethod("nameToId", &C::nameToId);
        c.addMethod("getName", &C::getName);
        c.addMethod("scanDomain", &C::scanDomain);
        c.addMethod("onChangeHook", &C::onChangeHook);
        c.addMethod("onChangeUnhook", &C::onChangeUnhook);
        c.addMethod("create", &C::create);
        c.addMethod("createMeta", &C::createMeta);
        c.addMethod("luaThrow", &C::luaThrow);
        c.addMethod("getParamSet", &C::getParamSet);
        // The one entry whose script name differs from its member's name.
        c.addMethod("trace", &C::scriptTrace);
        c.addMethod("traceEnable", &C::traceEnable);
        c.addMethod("truncToFloat", &C::truncToFloat);
        c.addMethod("luaDebugHookEnable", &C::luaDebugHookEnable);
        c.addMethod("debug", &C::debug);
        c.addMethod("alert", &C::alert);
        c.addMethod("flushModelSync", &C::flushModelSync);
        c.addMethod("flushCustomObserver", &C::flushCustomObserver);
        c.addMethod("createRelationSpecParam", &C::createRelationSpecParam);
        c.addMethod("getFlatFileList", &C::getFlatFileList);
        c.addMethod("getRawResource", &C::getRawResource);
        c.addMethod("getTextResource", &C::getTextResource);
        c.addMethod("getFullPath", &C::getFullPath);
        c.addMethod("saveTextResource", &C::saveTextResource);
        c.addMethod("saveTableResource", &C::saveTableResource);
        c.addMethod("removeResource", &C::removeResource);
        c.addMethod("resourceExists", &C::resourceExists);
        c.addMethod("isResourceLocked", &C::isResourceLocked);
        c.addMethod("getResourceSize", &C::getResourceSize);
        c.addMethod("getResourceModifiedTime", &C::getResourceModifiedTime);
        c.addMethod("getResourceHash", &C::getResourceHash);
        c.addMethod("clearCache", &C::clearCache);
        c.addMethod("modelDebugDump", &C::modelDebugDump);
        return c;
    }();
    return description;
}

cLuaWithModelConnection::cLuaWithModelConnection(const Model::pStore& store, const pTamberGlobals& globals,
                                                 iHardCodedLuaListener* listener,
                                                 const Model::ObserverHandle& customObserverHandle,
                                                 bool openStandardLibraries)
    : fStore(store), fGlobals(globals), fCustomObserverHandle(customObserverHandle), fHardCodedListener(listener)
{
    // Tested before anything else, since the next step already calls into the store.
    if (!fStore)
        TRACED_THROW(std::invalid_argument("cLuaWithModelConnection needs a store"));
    // The order is fixed: the prelude, last, relies on everything made before it.
    fObserverHandle = fStore->createObserverHandle(this, false, -1);
    fLuaState = std::make_shared<LuaBind::LuaState>(openStandardLibraries);
    // Scripts come from product data and user folders; Lua does not verify
    // bytecode, so only source text is compiled, however a script asks.
    fLuaState->setBinaryChunksAllowed(false);
    openMarshalModule();
    registerGlobalFunctions();
    registerSQLFunctions();
    createTraceIndentEntry();
    // The guarded part starts right after the trace record is made. If an earlier step throws,
    // there is no record of this state to remove yet.
    try
    {
        // The class is registered before the global `cpp` object of that class is made, and both
        // before the prelude runs.
        luaClass().registerIn(*fLuaState);
        luaClass().setGlobalObject(*fLuaState, "cpp", this, false);
        initModelSync();
        runPrelude();
    }
    catch (...)
    {
        // No destructor runs for a failed construction: the process-wide records go here.
        removeTraceIndentEntry();
        throw;
    }
}

// The order matters: the trace records are found by the state's serial, so they go while fLuaState
// still exists, and the state is closed here in the body, while the members its scripts reach
// through `cpp` are still alive.
cLuaWithModelConnection::~cLuaWithModelConnection()
{
    removeTraceIndentEntry();
    // The custom handle belongs to the owner and outlives this object, so
    // listeners whose observer is this object must not stay on it.
    for (const int id : fCustomHookedIds)
    {
        // Each removal has its own try, so that one failure neither keeps the remaining ids from
        // being removed nor leaves the destructor, which would end the process.
        try
        {
            fStore->removeListener(fCustomObserverHandle, id, -1, this);
        }
        catch (const std::exception& e)
        {
            ::trace("cLuaWithModelConnection: removing a custom listener failed: %s", e.what());
        }
    }
    fListenIdToObjectId.clear();
    fObjectIdToListenIds.clear();
    fLuaState.reset();
}

void cLuaWithModelConnection::openMarshalModule()
{
    // Opening a module allocates in Lua and may raise, hence the protected call. The pop discards
    // the value that luaopen_marshal leaves on the stack.
    fLuaState->runProtected(
        [](lua_State* L, void*, int*) -> int {
            luaopen_marshal(L);
            lua_pop(L, 1);
            return 0;
        },
        nullptr);
}

void cLuaWithModelConnection::registerGlobalFunctions()
{
    // The store travels as the context pointer because the body is a plain function that cannot
    // capture anything. The closures keep this bare pointer, while fStore keeps the store alive.
    fLuaState->runProtected(registerGlobalFunctionsBody, fStore.get());
}

void cLuaWithModelConnection::registerSQLFunctions()
{
    // After toHexString: createSQLDatabase, connectToSQLDatabase, disconnectSQLDatabase, executeSQLStatement.
    fLuaState->runProtected(
        [](lua_State* L, void*, int*) -> int {
            registerSQLDatabaseFunctions(L);
            return 0;
        },
        nullptr);
}

void cLuaWithModelConnection::createTraceIndentEntry()
{
    // The record is made under the serial as well as the state pointer; the serial alone is what
    // removeTraceIndentEntry uses to find it again.
    createLuaTraceIndent(fLuaState->getSerial(), fLuaState->getState());
}

void cLuaWithModelConnection::removeTraceIndentEntry()
{
    // Every record of this state goes, also those of its coroutines: nothing reaches them after it closes.
    if (fLuaState)
        eraseLuaDebugEntries(fLuaState->getSerial());
}

void cLuaWithModelConnection::initModelSync()
{
    fModelSync = std::make_unique<cModelSync>();
    fModelSync->init(fStore);
}

void cLuaWithModelConnection::runModelSync(bool tick, float tickRate)
{
    fModelSync->doSync(tick, tickRate);
}

void cLuaWithModelConnection::runPrelude()
{
    // Goes through doString like owner code, so a prelude that fails throws std::runtime_error,
    // which passes the constructor's cleanup and reaches the creator.
    doString(std::string(kEmbeddedLua_Prelude, kEmbeddedLua_Prelude_size), "--LuaWithModel", "");
}

void cLuaWithModelConnection::traceLuaCallstack()
{
    luaCallstackDump(fLuaState ? fLuaState->getState() : nullptr);
}

// Does not return: callers go on to use an id or value that is only valid because of this. The
// call stack is dumped before the throw, while the Lua frames of the failing call are still in
// place.
void cLuaWithModelConnection::scriptError(const std::string& message)
{
    traceLuaCallstack();
    TRACED_THROW(LuaBind::LuaError(message));
}

int cLuaWithModelConnection::sendNotifications(bool tick, float tickRate)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("sendNotifications");
    try
    {
        // The sync runs first, so changes it queues on this connection's handle are delivered in
        // the same pass.
        runModelSync(tick, tickRate);
        return fStore->deliverQueued(fObserverHandle);
    }
    catch (const std::exception& e)
    {
        traceLuaCallstack();
        // The exception's own type is lost here: owners get a LuaError with its text, or a
        // std::runtime_error when something other than a std::exception was thrown.
        TRACED_THROW(LuaBind::LuaError(e.what()));
    }
    catch (...)
    {
        traceLuaCallstack();
        TRACED_THROW(std::runtime_error("Lua sendNotifications exception (...)"));
    }
}

void cLuaWithModelConnection::callGlobal(const char* functionName)
{
    // Unlike doString, this adds no trace line and no wrapping; an exception from the state
    // reaches the owner as it is.
    fLuaState->callGlobal(functionName);
}

namespace
{

/** Marks the connection's quiet delivery for its objectChanged and keeps the thread's trace lines back. */
class cQuietDelivery
{
public:
    // slot is the connection's fQuietFailures, held by reference. Its former value is saved before
    // it is overwritten, so quiet calls can nest: when an inner one ends, failures are counted
    // again in the outer one's object, not dropped.
    cQuietDelivery(cAudioThreadFailures*& slot, cAudioThreadFailures& failures) noexcept
        : fSlot(slot), fPrevious(slot)
    {
        fSlot = &failures;
    }
    ~cQuietDelivery() { fSlot = fPrevious; }

    // A copy would restore the slot a second time, possibly after another call has set it.
    cQuietDelivery(const cQuietDelivery&) = delete;
    cQuietDelivery& operator=(const cQuietDelivery&) = delete;

private:
    // Declared first and therefore destroyed last: the thread's trace lines stay held back until
    // the slot has been restored.
    cQuietThreadScope fQuiet;
    cAudioThreadFailures*& fSlot;
    cAudioThreadFailures* fPrevious;
};

} // namespace

int cLuaWithModelConnection::sendNotificationsQuietly(bool tick, float tickRate,
                                                      cAudioThreadFailures& failures) noexcept
{
    // Every host block comes here: when the pass would call nobody, it is left at the counting.
    try
    {
        // Both parts must hold, since a sync with work to do may queue changes even when the queue
        // is empty now. The early return happens before the quiet scope is set up. An exception
        // must not escape from this noexcept method, hence the try around a mere test.
        if (fModelSync->isIdle(tick, tickRate) && fObserverHandle->countQueued() == 0)
            return 0;
    }
    catch (...)
    {
        // The pass below meets the same failure and counts it.
    }
    const cQuietDelivery quiet(fQuietFailures, failures);
    try
    {
        // Calls doSync directly instead of runModelSync in order to hand over failures as well, so
        // the sync can report into the same object.
        fModelSync->doSync(tick, tickRate, &failures);
        return fStore->deliverQueued(fObserverHandle);
    }
    catch (const std::exception& e)
    {
        failures.note(e.what());
    }
    catch (...)
    {
        failures.note("Lua sendNotifications exception (...)");
    }
    // Also reached when delivery failed part of the way, so a result of 0 does not prove that no
    // hook ran.
    return 0;
}

void cLuaWithModelConnection::callGlobalQuietly(const char* functionName, cAudioThreadFailures& failures) noexcept
{
    const cQuietDelivery quiet(fQuietFailures, failures);
    // The error text goes into a fixed buffer on the stack, so reporting a failure needs no
    // std::string here.
    char text[cAudioThreadFailures::kTextSize];
    if (fLuaState->tryCallGlobal(functionName, nullptr, 0, text, sizeof text) != 0)
        failures.note(text);
}

int cLuaWithModelConnection::tryCallGlobalQuietly(const char* functionName, const lua_Number* arguments,
                                                  int argumentCount, char* errorText, size_t errorTextSize,
                                                  cAudioThreadFailures& failures) noexcept
{
    // Needed although the function's own status is returned and not counted: change hooks that run
    // during the call reach objectChanged, which looks at fQuietFailures to choose the quiet path.
    const cQuietDelivery quiet(fQuietFailures, failures);
    return fLuaState->tryCallGlobal(functionName, arguments, argumentCount, errorText, errorTextSize);
}

LuaValueList cLuaWithModelConnection::doString(const std::string& code, const std::string& chunkName,
                                               const std::string& errorFunctionName)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("virtual Diluculum::LuaValueList cLuaWithModelConnection::doString(const std::string &, const "
                "std::string &, const std::string &)");
    try
    {
        // An empty chunk name is replaced by the code itself, so Lua's error messages then quote
        // the start of the source.
        return fLuaState->doString(code, chunkName.empty() ? code : chunkName, errorFunctionName);
    }
    catch (const std::exception& e)
    {
        // This line is traced whether or not gTraceFlag is set. The rethrown type is
        // std::runtime_error, so a caller cannot catch a script failure as LuaError here.
        const std::string text = std::string("Lua doString exception: ") + e.what();
        ::trace("%s", text.c_str());
        traceLuaCallstack();
        TRACED_THROW(std::runtime_error(text));
    }
    catch (...)
    {
        ::trace("Lua doString exception (...)");
        traceLuaCallstack();
        TRACED_THROW(std::runtime_error("Lua doString exception (...)"));
    }
}

LuaBind::LuaState* cLuaWithModelConnection::getLuaState()
{
    // Ownership stays with the connection: the pointer is good only as long as the connection
    // lives.
    return fLuaState.get();
}

void cLuaWithModelConnection::objectChanged(int id, int)
{
    const bool verbose = gTraceFlag && fQuietFailures == nullptr;
    cTraceScope scope(verbose);
    if (verbose)
    {
        const int count = fStore->getObjectCount();
        // The id is checked against the object count before its name is asked for; outside the
        // range a "?" is traced instead.
        scope.enter("lua objectChanged(%s)", id >= 0 && id < count ? fStore->getName(id) : "?");
    }
    // The list is looked up again for every call: a hook may change it.
    for (size_t index = 0;; ++index)
    {
        // Looking the id up afresh avoids an iterator or reference that a hook's change to the map
        // has made invalid. The loop ends when the object has no entry left or index has passed
        // the end of its list.
        const auto entry = fObjectIdToListenIds.find(id);
        if (entry == fObjectIdToListenIds.end() || index >= entry->second.size())
            break;
        if (fQuietFailures != nullptr)
        {
            // The message handler traces and builds a traceback; here the text alone is counted and kept.
            const lua_Number listenId = entry->second[index];
            char text[cAudioThreadFailures::kTextSize];
            // A failing listener is noted and the loop goes on to the next one. In the ordinary
            // path below, an exception from call leaves the loop, so the remaining listeners are
            // not called for this change.
            if (fLuaState->tryCallGlobal("luaModelChange", &listenId, 1, text, sizeof text) != 0)
                fQuietFailures->note(text);
            continue;
        }
        fLuaState->call("luaModelChange", {LuaValue(entry->second[index])}, "luaErrorFunc");
    }
}

std::shared_ptr<cLuaWithModelConnection> createLuaWithModelConnection(const Model::pStore& store,
                                                                      const pTamberGlobals& globals,
                                                                      iHardCodedLuaListener* listener,
                                                                      const Model::ObserverHandle& customObserverHandle,
                                                                      bool openStandardLibraries)
{
    // A constructor failure, for example on an empty store pointer, passes through as an
    // exception; the caller does not get an empty pointer to test for.
    return std::make_shared<cLuaWithModelConnection>(store, globals, listener, customObserverHandle,
                                                     openStandardLibraries);
}
