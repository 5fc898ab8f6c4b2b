#pragma once
// One Lua 5.1 state bound to one model store. Its scripts get the global
// `cpp` (an object of the Lua class "cLuaWithModelConnection" whose methods
// read and write store objects, hook their changes and call the owner's
// procedures) and the plain functions `toHexString`, `fastModelGet` and
// `fastModelSet`. The owner runs text with doString and calls
// sendNotifications regularly so that hooked store changes reach the scripts.
//
// The connection takes no lock: its owner uses it from one thread at a time,
// and hooks run on the thread that delivers the notifications.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/model/Model.h"
#include "tamber/lua/LuaBindingClass.h"
#include "tamber/lua/LuaWithModel.h"
#include "tamber/lua/LuaWithModelDebugHooks.h"
#include "tamber/lua/LuaWithModelSync.h"

class cLuaWithModelConnection : public iLuaWithModel, public Model::iObserver
{
public:
    /** Builds the connection in its fixed order of steps (see the .cpp); every failure passes to the caller. */
    cLuaWithModelConnection(const Model::pStore& store, const pTamberGlobals& globals,
                            iHardCodedLuaListener* listener, const Model::ObserverHandle& customObserverHandle,
                            bool openStandardLibraries);
    /** Removes the connection's listeners from the owner's custom handle, then closes the Lua state. */
    ~cLuaWithModelConnection() override;

    cLuaWithModelConnection(const cLuaWithModelConnection&) = delete;
    cLuaWithModelConnection& operator=(const cLuaWithModelConnection&) = delete;

    // iLuaWithModel
    int sendNotifications(bool tick, float tickRate) override;
    void callGlobal(const char* functionName) override;
    LuaBind::LuaValueList doString(const std::string& code, const std::string& chunkName,
                                   const std::string& errorFunctionName) override;
    LuaBind::LuaState* getLuaState() override;
    int sendNotificationsQuietly(bool tick, float tickRate, cAudioThreadFailures& failures) noexcept override;
    void callGlobalQuietly(const char* functionName, cAudioThreadFailures& failures) noexcept override;
    int tryCallGlobalQuietly(const char* functionName, const lua_Number* arguments, int argumentCount,
                             char* errorText, size_t errorTextSize, cAudioThreadFailures& failures) noexcept override;

    /** Calls the Lua global luaModelChange with each listen id hooked on object id, under luaErrorFunc; during a
        quiet delivery without a handler, counting failures instead of throwing. */
    void objectChanged(int id, int userId) override;

    /** The store the scripts work on. */
    const Model::pStore& getStore() const noexcept { return fStore; }
    /** The process-wide services object given at construction (may be empty). */
    const pTamberGlobals& getGlobals() const noexcept { return fGlobals; }
    /** The Lua class of `cpp`, shared by every connection of the process. */
    static const LuaBind::LuaClass<cLuaWithModelConnection>& luaClass();

    // Methods of `cpp` (arguments after the object; results in order). Model access:
    /** get(name [, traceFlag]): the value of a float (number) or string object. */
    LuaBind::LuaValueList get(const LuaBind::LuaValueList& args);
    /** set(name, value): writes a boolean, number or string into an existing object. */
    LuaBind::LuaValueList set(const LuaBind::LuaValueList& args);
    /** create(name, value): makes the object with the value unless it exists (then nothing changes). */
    LuaBind::LuaValueList create(const LuaBind::LuaValueList& args);
    /** The one body of set (create false) and create (create true). */
    LuaBind::LuaValueList setOrCreate(const LuaBind::LuaValueList& args, bool create);
    /** getRawDataState(name): the bytes kept as hexadecimal text in a string object. */
    LuaBind::LuaValueList getRawDataState(const LuaBind::LuaValueList& args);
    /** setRawDataState(name, bytes): stores the bytes as hexadecimal text. */
    LuaBind::LuaValueList setRawDataState(const LuaBind::LuaValueList& args);
    /** objectExists(name): true when the store holds the name. */
    LuaBind::LuaValueList objectExists(const LuaBind::LuaValueList& args);
    /** nameToId(name): the object's id, -1 when absent. */
    LuaBind::LuaValueList nameToId(const LuaBind::LuaValueList& args);
    /** getName(id): the name of an existing object. */
    LuaBind::LuaValueList getName(const LuaBind::LuaValueList& args);
    /** createMeta(name, key, value): set membership for "Set_" keys, else the attribute name.key when absent. */
    LuaBind::LuaValueList createMeta(const LuaBind::LuaValueList& args);

    // Change hooks, owner procedures and script throws:
    /** proc(name or table, ...): calls the owner's procedure and returns its results. */
    LuaBind::LuaValueList proc(const LuaBind::LuaValueList& args);
    /** onChangeHook(name, listenId): delivers later changes of the object to luaModelChange(listenId). */
    LuaBind::LuaValueList onChangeHook(const LuaBind::LuaValueList& args);
    /** onChangeUnhook(listenId): stops the deliveries of a hooked listen id. */
    LuaBind::LuaValueList onChangeUnhook(const LuaBind::LuaValueList& args);
    /** luaThrow(text): raises a Lua error carrying the text. */
    LuaBind::LuaValueList luaThrow(const LuaBind::LuaValueList& args);

    // Model sync:
    /** flushModelSync(...): one model sync pass with the tick on and a tick rate of 0; arguments are ignored. */
    LuaBind::LuaValueList flushModelSync(const LuaBind::LuaValueList& args);
    /** createRelationSpecParam(id): binds the string object id to a relation-spec handler and parses its text. */
    LuaBind::LuaValueList createRelationSpecParam(const LuaBind::LuaValueList& args);

    // Diagnostics:
    /** getParamSet(name [, asList]): the set's member names into the global "_getParamSetReturn". */
    LuaBind::LuaValueList getParamSet(const LuaBind::LuaValueList& args);
    /** trace(text), named so beside the global trace: "LUA_TRACE: " + text in verbose mode. */
    LuaBind::LuaValueList scriptTrace(const LuaBind::LuaValueList& args);
    /** traceEnable(on): switches verbose tracing of the whole process. */
    LuaBind::LuaValueList traceEnable(const LuaBind::LuaValueList& args);
    /** truncToFloat(x): x rounded to single precision. */
    LuaBind::LuaValueList truncToFloat(const LuaBind::LuaValueList& args);
    /** luaDebugHookEnable(mode, on): switches trace (1), call-stack (2) or profile (3) mode; switching profile mode
        off saves the report to "Settings/lua_profile_report.txt" in "user". */
    LuaBind::LuaValueList luaDebugHookEnable(const LuaBind::LuaValueList& args);
    /** debug(...): a place for a breakpoint; does nothing. */
    LuaBind::LuaValueList debug(const LuaBind::LuaValueList& args);
    /** alert(text): shows the text and answers whether the user confirmed; false at once on the audio thread. */
    LuaBind::LuaValueList alert(const LuaBind::LuaValueList& args);
    /** flushCustomObserver(...): delivers the creator's custom handle once (nothing without one). */
    LuaBind::LuaValueList flushCustomObserver(const LuaBind::LuaValueList& args);

    // Resources (by domain, name and flat; the services object of the moment does the work):
    /** scanDomain(domain [, forceRescan [, noCache]]): registers the domain's files behind flat names. */
    LuaBind::LuaValueList scanDomain(const LuaBind::LuaValueList& args);
    /** getFlatFileList(domain, filter [, flat [, forceRescan [, noCache]]]): the list into "_getFlatFileListReturn". */
    LuaBind::LuaValueList getFlatFileList(const LuaBind::LuaValueList& args);
    /** getRawResource(domain, name, flat [, flag]): the resource's bytes. */
    LuaBind::LuaValueList getRawResource(const LuaBind::LuaValueList& args);
    /** getTextResource(domain, name, flat [, flag]): the resource's text. */
    LuaBind::LuaValueList getTextResource(const LuaBind::LuaValueList& args);
    /** getFullPath(domain, name, flat [, flag [, canonical]]): the file's path, the real one when canonical. */
    LuaBind::LuaValueList getFullPath(const LuaBind::LuaValueList& args);
    /** saveTextResource(domain, name, flat, text [, append]): nothing, or an error text. */
    LuaBind::LuaValueList saveTextResource(const LuaBind::LuaValueList& args);
    /** saveTableResource(domain, name, flat, text): stores "return " + text once it compiles; nothing, or an error
        text. */
    LuaBind::LuaValueList saveTableResource(const LuaBind::LuaValueList& args);
    /** removeResource(domain, name, flat): removes the file or folder; nothing, or an error text. */
    LuaBind::LuaValueList removeResource(const LuaBind::LuaValueList& args);
    /** resourceExists(domain, name, flat). */
    LuaBind::LuaValueList resourceExists(const LuaBind::LuaValueList& args);
    /** isResourceLocked(domain, name, flat): whether another holder has the resource's lock. */
    LuaBind::LuaValueList isResourceLocked(const LuaBind::LuaValueList& args);
    /** getResourceSize(domain, name, flat): bytes, or 0 and a message. */
    LuaBind::LuaValueList getResourceSize(const LuaBind::LuaValueList& args);
    /** getResourceModifiedTime(domain, name, flat): "%Y-%m-%d - %H-%M-%S", or "" and a message. */
    LuaBind::LuaValueList getResourceModifiedTime(const LuaBind::LuaValueList& args);
    /** getResourceHash(domain, name, flat): the MD5 digest in hex, or nil and a message. */
    LuaBind::LuaValueList getResourceHash(const LuaBind::LuaValueList& args);
    /** clearCache(...): the next services object is a new one. */
    LuaBind::LuaValueList clearCache(const LuaBind::LuaValueList& args);
    /** modelDebugDump(...): writes the store's objects to "Settings/model_debug.txt" in "user". */
    LuaBind::LuaValueList modelDebugDump(const LuaBind::LuaValueList& args);

    /** Trace mode (luaDebugHookEnable mode 1). */
    bool isLuaTraceEnabled() const noexcept { return fLuaTraceEnabled; }
    /** Call-stack mode (mode 2). */
    bool isLuaCallstackEnabled() const noexcept { return fLuaCallstackEnabled; }
    /** Profile mode (mode 3). */
    bool isLuaProfileEnabled() const noexcept { return fLuaProfileEnabled; }

    /** Writes the recorded Lua call stack of the connection's state to the trace. */
    void traceLuaCallstack();
    /** Traces the call stack and throws LuaError(message): the refusal of every `cpp` method. */
    [[noreturn]] void scriptError(const std::string& message);

private:
    // Construction steps that other parts of the bridge fill in.
    void openMarshalModule();
    void registerSQLFunctions();
    void createTraceIndentEntry();
    void removeTraceIndentEntry();
    void initModelSync();
    void runModelSync(bool tick, float tickRate);
    void runPrelude();

    /** Registers the plain global C functions: fastModelGet and fastModelSet (closures over the store), toHexString. */
    void registerGlobalFunctions();
    /** The store id of a script-given object id; the method's own error when no such object exists. */
    int checkedId(const char* method, double number);

    Model::pStore fStore;
    pTamberGlobals fGlobals;
    Model::ObserverHandle fCustomObserverHandle;
    Model::ObserverHandle fObserverHandle;
    std::shared_ptr<LuaBind::LuaState> fLuaState;
    iHardCodedLuaListener* fHardCodedListener = nullptr;
    std::unique_ptr<cModelSync> fModelSync; // the 16 relation-spec handlers (about 1.4 MB, kept off the object)
    std::map<int, std::vector<int>> fObjectIdToListenIds;
    std::map<int, int> fListenIdToObjectId;
    std::set<int> fCustomHookedIds; // objects listened to through fCustomObserverHandle
    cAudioThreadFailures* fQuietFailures = nullptr; // set while a quiet delivery runs
    bool fLuaTraceEnabled = false;
    bool fLuaCallstackEnabled = false;
    bool fLuaProfileEnabled = false;
};

/** A new connection (object and count in one allocation); every exception of the construction passes through. */
std::shared_ptr<cLuaWithModelConnection> createLuaWithModelConnection(const Model::pStore& store,
                                                                      const pTamberGlobals& globals,
                                                                      iHardCodedLuaListener* listener,
                                                                      const Model::ObserverHandle& customObserverHandle,
                                                                      bool openStandardLibraries);
