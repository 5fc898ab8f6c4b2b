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
};

/** Writes the Lua call stack recorded for thread to the trace: "Lua Callstack", then one line per recorded frame. */
void luaCallstackDump(lua_State* thread);

/** A new connection (object and count in one allocation); every exception of the construction passes through. */
std::shared_ptr<cLuaWithModelConnection> createLuaWithModelConnection(const Model::pStore& store,
                                                                      const pTamberGlobals& globals,
                                                                      iHardCodedLuaListener* listener,
                                                                      const Model::ObserverHandle& customObserverHandle,
                                                                      bool openStandardLibraries);
