#pragma once
// The model store's contract: named objects addressed by integer ids, float
// and string values readable and writable from any thread without locks,
// listeners told of changes directly or through queued observer handles, and
// access to the same-named objects of every live store in the process.
//
// Ids come from `create`, `find` or a set; every operation that takes an id
// checks it against the object count and throws std::out_of_range for an id
// the store never handed out, so ids arriving from scripts or saved state can
// never reach memory outside the store.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Model
{

/** Object type of a float value. */
constexpr int kTypeFloat = 0;
/** Object type of a string value. */
constexpr int kTypeString = 1;

/** Base of the values that store cells keep by reference (counted). */
class iRefCounted
{
public:
    virtual ~iRefCounted() = default;
    /** True when other holds the same value. */
    virtual bool isEqual(const iRefCounted& other) const = 0;
    /** Takes one more reference; returns the new count. */
    virtual int addRef() = 0;
    /** Drops one reference, destroying the value at 0; returns the new count. */
    virtual int release() = 0;
};

/** A byte value kept by reference: texts, sets and records. */
class iString : public iRefCounted
{
public:
    /** Number of bytes. */
    virtual int size() const = 0;
    /** Copies min(maximum, size) bytes without a terminator; returns the number copied. */
    virtual int copy(char* destination, int maximum) const = 0;
    /** Assigns the bytes up to the first NUL (all of them when there is none). */
    virtual void get(std::string& out) const = 0;
};

/** Something told when a store object changes; it reads the value itself. */
class iObserver
{
public:
    /** Called with the changed object's id and the listener's own number. */
    virtual void objectChanged(int id, int userId) = 0;
    virtual ~iObserver() = default;
};

/** One listening party's registration slot in a store (opaque). */
class iObserverHandle
{
public:
    virtual ~iObserverHandle() = default;
    /** Notifications waiting for delivery through this handle (0 for a direct handle). The same
        count as the store's countQueued, asked of the handle alone: the audio thread asks it of
        several handles every block. */
    virtual int countQueued() const noexcept = 0;
    /** Listeners registered through this handle now. */
    virtual int countListeners() const noexcept = 0;
};

/** Shared handle; destroying the last holder removes all its listeners. */
using ObserverHandle = std::shared_ptr<iObserverHandle>;

/** The store objects one owner made for itself (see iStore::createObjectClaims); opaque. */
class iObjectClaims
{
public:
    virtual ~iObjectClaims() = default;
    /** Objects claimed now. */
    virtual int count() const = 0;
};

/** Shared claims; when the last holder lets go, what only they claimed is freed. */
using ObjectClaims = std::shared_ptr<iObjectClaims>;

/** Store-wide lock-free queue of 64-bit MIDI events (never interpreted by the store). */
class iMidiScratchPad
{
public:
    /** Drops every queued event. */
    virtual void clear() = 0;
    /** Queues one event; 1 when queued, 0 when full. */
    virtual int push(const uint64_t* event) = 0;
    /** Takes the oldest event; false when empty. */
    virtual bool pop(uint64_t* out) = 0;
    /** Number of queued events. */
    virtual int count() = 0;
    /** The most events it queues at once. */
    virtual int capacity() = 0;
    virtual ~iMidiScratchPad() = default;
};

/** What compareAndSetString did. */
enum class eCompareAndSet
{
    /** The value held the expected bytes and now holds the new ones. */
    kSet,
    /** The value holds other bytes (or a float): nothing changed. */
    kDiffers,
    /** Another write or a reader of the old value was in the way: nothing changed, try again. */
    kBusy,
};

/** The per-instance store of named objects. */
class iStore
{
public:
    /** Id of object `name`, created when absent (type 0 float 0.0, type 1 the empty text). */
    virtual int create(const char* name, int type) = 0;
    /** Id of object `name`, or -1. */
    virtual int find(const char* name) = 0;
    /** The fixed capacity. */
    virtual int getMaxObjects() = 0;
    /** Ids handed out so far: 0 … count-1. A freed id stays in that range (named "", holding 0) until a new
        object takes it. */
    virtual int getObjectCount() = 0;
    /** Objects that exist now: the ids handed out less the freed ones not taken again. */
    virtual int getLiveObjectCount() = 0;
    /** The object's name ("" for a freed id); valid until the object is freed. */
    virtual const char* getName(int id) = 0;
    /** A copy of the object's name ("" for a freed id), for a holder of an id whose claims may end on another
        thread meanwhile: the text getName points at goes with the object. */
    virtual void getName(int id, std::string& out) = 0;
    /** kTypeFloat or kTypeString (the type follows the value). */
    virtual int getType(int id) = 0;
    /** Writes a float and notifies listeners when the value changed. */
    virtual void setFloat(int id, float value) = 0;
    /** The float value (0.0 for a string object). */
    virtual float getFloat(int id) = 0;
    /** Writes bytes (length < 0: text plus terminator) and notifies when changed. */
    virtual void setString(int id, const char* data, int length) = 0;
    /** Copies up to maximum bytes of a string value; returns the number copied. */
    virtual int copyString(int id, char* destination, int maximum) = 0;
    /** The text of a string value up to its first NUL (empty for a float object). */
    virtual void getString(int id, std::string& out) = 0;
    /** Bytes in a string value (0 for a float object). */
    virtual int getStringSize(int id) = 0;
    /**
     * Replaces a string value holding exactly expectedLength bytes at expected by length bytes at data (0: the
     * empty value) in one atomic step against every other write, and notifies as setString does. Never waits:
     * kBusy when another writer or a reader was in the way. Allocates nothing when the new value is empty
     * (length 0, or one zero byte), so the audio thread may take a value over with it.
     */
    virtual eCompareAndSet compareAndSetString(int id, const char* expected, int expectedLength, const char* data,
                                               int length) = 0;

    /** Registers a listener on object id; observer null means the handle's observer. A grouped handle
        (ModelListenerGroup.h) registers on the handle it stands for and records the registration. */
    virtual void addListener(const ObserverHandle& handle, int id, int userId, iObserver* observer,
                             bool forceDirect) = 0;
    /** Unregisters the listener matching handle, id, userId (and observer when not null). */
    virtual void removeListener(const ObserverHandle& handle, int id, int userId, iObserver* observer) = 0;
    /** Switches the matching listener's delivery on or off without removing it. */
    virtual void enableListener(const ObserverHandle& handle, int id, int userId, bool enable,
                                iObserver* observer) = 0;
    /** Delivers the handle's queued notifications in this thread; returns the number of calls. */
    virtual int deliverQueued(const ObserverHandle& handle) = 0;
    /** Number of the handle's notifications waiting for deliverQueued (0 for a direct handle); delivers nothing. */
    virtual int countQueued(const ObserverHandle& handle) = 0;
    /** A new direct or queued handle with room for maxListeners listeners (-1 means 8192); release it before the store. */
    virtual ObserverHandle createObserverHandle(iObserver* observer, bool direct, int maxListeners) = 0;

    /**
     * New claims for an owner that makes objects for itself only (a graph a script built). While they are a
     * thread's claim scope (cScopedObjectClaims), an object the store creates on that thread is claimable and
     * claimed by them, and a claimable object found or created there is claimed by them too. When the claims'
     * last holder lets go, every object they claimed that no other claims hold is freed, unless somebody else
     * took it up meanwhile: asked for it with `create` outside any scope, kept it (keepObject), or listens to
     * it. A freed object's name is gone, its id leaves every set ("Set_" objects) and goes to a later object.
     * Objects that existed before, or were made outside a scope, are never freed.
     */
    virtual ObjectClaims createObjectClaims() = 0;
    /** Makes claims (this store's; null: none) the calling thread's claim scope; returns the scope before. */
    virtual iObjectClaims* swapObjectClaimScope(iObjectClaims* claims) = 0;
    /** Keeps object id for the store's life whatever claims it (its id went to a holder the store does not see). */
    virtual void keepObject(int id) = 0;
    /** find and keepObject in one step: the id of name, kept for the store's life; -1 when absent. Claims ending
        meanwhile on another thread cannot free it between the two. */
    virtual int findAndKeep(const char* name) = 0;

    /** Number of live stores in the process. */
    virtual int getInstanceCount() = 0;
    /** The float of this id's name in every live store (0.0 where absent). */
    virtual void getFloatAllInstances(int id, std::vector<float>& out) = 0;
    /** The text of this id's name in every live store (empty where absent). */
    virtual void getStringAllInstances(int id, std::vector<std::string>& out) = 0;
    /** Writes the float to this id's name in every live store that has it. */
    virtual void setFloatAllInstances(int id, float value) = 0;
    /** Writes the text to this id's name in every live store that has it. */
    virtual void setStringAllInstances(int id, const char* text) = 0;

    /** Switches the model monitor; a watch list limits it to names containing one of its texts. */
    virtual void setMonitor(bool on, const std::vector<std::string>* watch) = 0;
    /** Sets the monitor's enabled flag; returns the previous one. */
    virtual bool enableMonitor(bool on) = 0;
    /** True when the monitor is on and watches object id. */
    virtual bool isMonitored(int id) = 0;
    /** True when the monitor is on (whatever it watches): only then do the monitor counts rise. */
    virtual bool isMonitorOn() noexcept = 0;
    /** Monitored writes counted since the last reset. */
    virtual int getMonitorSetCount() = 0;
    /** Monitored reads counted since the last reset. */
    virtual int getMonitorGetCount() = 0;
    /** Sets the monitored write count to 0. */
    virtual void resetMonitorSetCount() = 0;
    /** Sets the monitored read count to 0. */
    virtual void resetMonitorGetCount() = 0;

    /** The store's one MIDI scratch pad. */
    virtual std::shared_ptr<iMidiScratchPad> getMidiScratchPad() = 0;

    /** The pointer stored under key; std::out_of_range when none. */
    virtual void* getUserPointer(const std::string& key) = 0;
    /** Stores or replaces the pointer under key. */
    virtual void setUserPointer(const std::string& key, void* pointer) = 0;

    virtual ~iStore() = default;
};

/** Shared store. */
using pStore = std::shared_ptr<iStore>;

/** Makes claims the calling thread's claim scope of store for the object's life. */
class cScopedObjectClaims
{
public:
    cScopedObjectClaims(const pStore& store, const ObjectClaims& claims)
        : fStore(store), fPrevious(store->swapObjectClaimScope(claims.get()))
    {
    }
    ~cScopedObjectClaims() { fStore->swapObjectClaimScope(fPrevious); }
    cScopedObjectClaims(const cScopedObjectClaims&) = delete;
    cScopedObjectClaims& operator=(const cScopedObjectClaims&) = delete;

private:
    pStore fStore;
    iObjectClaims* fPrevious;
};

/** Makes a store with room for maxObjects objects (at least 2: "InstanceId", "InstanceCount"). */
pStore createStore(int maxObjects);

} // namespace Model
