#pragma once
// The store: a fixed table of object records, each holding its value in two
// lock-free cells. Readers pin the current cell with a compare-and-swap on
// its pin counter; a writer fills the free cell and swaps the current index,
// and whoever unpins a retired cell last frees it. Names map to ids under a
// reader-writer lock; values are never behind a lock. Objects made under
// claims (an audio graph a script built) are freed with them unless somebody
// else took them up; a freed id goes, oldest first, to the next new object.
//
// Lock order: the process-wide store list (ModelMultiInstance.h) is taken
// before a store's locks; the name lock is innermost: it is held only around
// the name table and the claims, and no list or object lock is taken under it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/model/Model.h"
#include "platform/model/ModelReadWriteLock.h"

namespace Model
{

struct cNotificationItem;
class cInternalDataPerObserver;

/** A value in flight: a float's bits, or a counted reference (flag set). */
struct cValueHolder
{
    uint64_t word = 0;
    bool isReference = false;

    /** Holder of a float. */
    static cValueHolder ofFloat(float value) noexcept;
    /** Holder of a reference (the caller keeps its own reference for the call). */
    static cValueHolder ofReference(iRefCounted* value) noexcept;
    /** The float, when not a reference. */
    float asFloat() const noexcept;
    /** The referenced value, when a reference. */
    iRefCounted* asReference() const noexcept;
};

/** One value cell and its pin counter (0 free, 1 claimed, 2 + k published with k readers). */
struct cValueCell
{
    cValueHolder value; // written only while claimed (counter 1), read only while pinned
    std::atomic<uint32_t> pins{0};
};

/** Who may free an object (see iStore::createObjectClaims). */
enum class eObjectOwnership : uint8_t
{
    /** Kept for the store's life. */
    kKept,
    /** Made inside a claim scope and taken up by nobody else: freed when its last claim ends. */
    kClaimed,
    /** Freed: no name, no value, waiting for a new object to take the id. */
    kFreed,
};

/** Everything the store keeps per object id. */
struct cObjectRecord
{
    static constexpr int kCells = 2;

    cObjectRecord() noexcept;
    ~cObjectRecord();

    cValueCell cells[kCells];
    std::atomic<int32_t> current{0};
    std::atomic<int32_t> lastClaimed{0};
    cReadWriteLock lock; // reading while notifying, writing while lists change
    std::vector<cNotificationItem*> directListeners;
    std::vector<cNotificationItem*> queuedListeners;
    // Listeners in the two lists (changed under the write lock): a write finding none notifies nobody
    // and leaves the lock alone.
    std::atomic<int32_t> listenerCount{0};
    // Guarded by the store's name lock.
    eObjectOwnership ownership = eObjectOwnership::kKept;
    int32_t claims = 0; // claims holding a claimed object

    cObjectRecord(const cObjectRecord&) = delete;
    cObjectRecord& operator=(const cObjectRecord&) = delete;
};

class cStore;

/** One owner's claims: the ids it claimed, released when it goes. */
class cObjectClaims final : public iObjectClaims
{
public:
    explicit cObjectClaims(std::weak_ptr<cStore> store) : fStore(std::move(store)) {}
    /** Releases every claim (objects nobody else holds are freed). */
    ~cObjectClaims() override;
    int count() const override;

    cObjectClaims(const cObjectClaims&) = delete;
    cObjectClaims& operator=(const cObjectClaims&) = delete;

private:
    friend class cStore;
    std::weak_ptr<cStore> fStore;
    std::unordered_set<int> fIds; // guarded by the store's name lock
};

class cStore : public iStore, public std::enable_shared_from_this<cStore>
{
public:
    /** A store with room for maxObjects objects; registers it among the live stores. */
    explicit cStore(int maxObjects);
    /** Leaves the live stores and updates their "InstanceCount". */
    ~cStore() override;

    int create(const char* name, int type) override;
    int find(const char* name) override;
    int getMaxObjects() override;
    int getObjectCount() override;
    int getLiveObjectCount() override;
    const char* getName(int id) override;
    void getName(int id, std::string& out) override;
    int getType(int id) override;
    void setFloat(int id, float value) override;
    float getFloat(int id) override;
    void setString(int id, const char* data, int length) override;
    int copyString(int id, char* destination, int maximum) override;
    void getString(int id, std::string& out) override;
    int getStringSize(int id) override;
    eCompareAndSet compareAndSetString(int id, const char* expected, int expectedLength, const char* data,
                                       int length) override;

    void addListener(const ObserverHandle& handle, int id, int userId, iObserver* observer,
                     bool forceDirect) override;
    void removeListener(const ObserverHandle& handle, int id, int userId, iObserver* observer) override;
    void enableListener(const ObserverHandle& handle, int id, int userId, bool enable,
                        iObserver* observer) override;
    int deliverQueued(const ObserverHandle& handle) override;
    int countQueued(const ObserverHandle& handle) override;
    ObserverHandle createObserverHandle(iObserver* observer, bool direct, int maxListeners) override;

    ObjectClaims createObjectClaims() override;
    iObjectClaims* swapObjectClaimScope(iObjectClaims* claims) override;
    void keepObject(int id) override;
    int findAndKeep(const char* name) override;

    int getInstanceCount() override;
    void getFloatAllInstances(int id, std::vector<float>& out) override;
    void getStringAllInstances(int id, std::vector<std::string>& out) override;
    void setFloatAllInstances(int id, float value) override;
    void setStringAllInstances(int id, const char* text) override;

    void setMonitor(bool on, const std::vector<std::string>* watch) override;
    bool enableMonitor(bool on) override;
    bool isMonitored(int id) override;
    bool isMonitorOn() noexcept override;
    int getMonitorSetCount() override;
    int getMonitorGetCount() override;
    void resetMonitorSetCount() override;
    void resetMonitorGetCount() override;

    std::shared_ptr<iMidiScratchPad> getMidiScratchPad() override;

    void* getUserPointer(const std::string& key) override;
    void setUserPointer(const std::string& key, void* pointer) override;

    /** The one writer behind setFloat, setString and create: compares, publishes, notifies. */
    void set(int id, const cValueHolder& holder);

    /** Throws std::out_of_range when id was freed. */
    void throwIfFreed(int id);
    /** After a listener went in: when its object was freed meanwhile, takes it out again and throws. */
    void afterAdding(const ObserverHandle& handle, int id, int userId, iObserver* observer);
    /** True when id was freed and no new object has taken it. */
    bool isFreed(int id);
    /** Ends claims' claims and frees what nobody else holds (claims' destructor calls it). */
    void releaseClaims(cObjectClaims& claims) noexcept;

    /** Unregisters a listener through a handle that is being destroyed. */
    void removeListenerOf(cInternalDataPerObserver* handle, int id, int userId, iObserver* observer);

    cStore(const cStore&) = delete;
    cStore& operator=(const cStore&) = delete;

private:
    friend class cStoreList;

    /** Throws std::out_of_range unless id names an existing object. */
    cObjectRecord& record(int id);
    /** Pins the current cell and returns it; pair with unpin. */
    cValueCell& pin(cObjectRecord& r) noexcept;
    /** Unpins a cell pinned by pin, freeing it when it was retired and this was the last reader. */
    static void unpin(cValueCell& cell) noexcept;
    /** Frees a cell: drops its reference and marks it free. */
    static void freeCell(cValueCell& cell) noexcept;
    /** Installs a new value (the publishing half of set). */
    void publish(cObjectRecord& r, const cValueHolder& holder) noexcept;
    /** The atomic half of compareAndSetString: installs value when the object holds the expected bytes;
        changed tells whether a new value was published. */
    eCompareAndSet exchangeIfHeld(cObjectRecord& r, const char* expected, int expectedLength, iRefCounted* value,
                                  bool& changed) noexcept;
    /** The calling thread's claim scope when it is one of this store's, else null. */
    cObjectClaims* claimScope() const noexcept;
    /** Claims existing object id for scope (once per claims); the name lock is held for writing. */
    static void claimLocked(cObjectRecord& r, int id, cObjectClaims& scope);
    /** Takes every freed id out of the member lists of the store's sets. */
    void dropFromSets(const std::vector<int>& freed);
    /** Tells the listeners (and the monitor) of a value just published. */
    void notifyPublished(int id, cObjectRecord& r, bool monitored);
    /** Calls direct listeners and queues queued ones; the object's lock is held for reading. */
    void notify(int id, cObjectRecord& r, bool monitored);
    /** Stores a byte value through set. */
    void setBytes(int id, const char* data, int length);
    /** Finds a listener item of the object (the object's lock is held). */
    cNotificationItem* findListener(cObjectRecord& r, cInternalDataPerObserver* handle, int id, int userId,
                                    iObserver* observer, std::vector<cNotificationItem*>** list,
                                    size_t* index) noexcept;
    /** The store's own handle a grouped handle stands for; any other handle itself. */
    static const ObserverHandle& targetOf(const ObserverHandle& handle) noexcept;
    /** Checks that handle is one of this store's and returns it. */
    cInternalDataPerObserver* ownHandle(const ObserverHandle& handle);

    /** True when the monitor watches id's name (substring test; cache used when asked). */
    bool isWatched(int id, bool useCache);
    /** The monitor's text of a value: "%g", or the byte count and the first bytes. */
    std::string monitorValueText(int id);
    /** The monitor's text of a held value. */
    static std::string monitorValueText(const cValueHolder& value);
    /** Counts and logs a monitored read. */
    void monitorGet(int id);

    std::unique_ptr<cObjectRecord[]> records;
    std::atomic<int32_t> objectCount{0};
    std::unordered_map<std::string, int> nameIndex;
    cReadWriteLock storeLock; // guards nameIndex and names

    // Model monitor; the watch list and cache are guarded by monitorMutex
    // because reads, writes and registrations on any thread consult them.
    std::atomic<bool> monitorEnabled{false};
    std::mutex monitorMutex;
    std::shared_ptr<std::map<int, bool>> watchCache;
    std::shared_ptr<std::vector<std::string>> watchList;
    std::atomic<int32_t> monitorSetCount{0};
    std::atomic<int32_t> monitorGetCount{0};

    std::vector<const char*> names;
    // Freed ids, oldest first, for new objects to take (guarded by storeLock), and ids on their way there.
    std::deque<int> freeIds;
    int32_t freeingCount = 0;
    int32_t capacity;
    std::shared_ptr<iMidiScratchPad> midiScratchPad;
    // Guarded by userPointerMutex: instances hand objects to each other
    // from whichever thread sets them up.
    std::mutex userPointerMutex;
    std::unordered_map<std::string, void*> userPointers;
    int instanceCountId = -1;
};

} // namespace Model
