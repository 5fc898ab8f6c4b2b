/*
 * Keeps named float and byte-string values in a fixed table of records that several threads can
 * read and write at once. create and find turn a name into an id under the name lock, and the
 * value methods then work from the id alone. set compares against the current cell, publishes a
 * changed value into the other cell and then notifies, while compareAndSetString does this as one
 * conditional exchange that never waits for a cell. Objects made in a thread's claim scope carry a
 * claim count; releaseClaims withdraws their names, cleans sets and values, and only then offers
 * the ids for reuse.
 */
#include "platform/model/ModelStore.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/model/ModelMidiScratchPad.h"
#include "platform/model/ModelMultiInstance.h"
#include "platform/model/ModelObservers.h"
#include "platform/model/ModelSets.h"
#include "platform/model/ModelString.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace Model
{
namespace
{
/** Keeps a cell pinned for its lifetime, so exceptions cannot leak a pin. */
class cPinnedCell
{
public:
    // Takes over a pin that already exists: the caller passes the result of pin(), and the
    // destructor gives back exactly that one pin.
    cPinnedCell(cValueCell& cell, void (*unpin)(cValueCell&) noexcept) : cell(cell), unpin(unpin) {}
    ~cPinnedCell() { unpin(cell); }
    // The reference is good only while this object lives; after the unpin a writer may refill the
    // cell.
    const cValueHolder& value() const noexcept { return cell.value; }
    const iString* string() const noexcept
    {
        // Cells only ever hold the store's own string values by reference.
        return cell.value.isReference ? static_cast<const iString*>(cell.value.asReference()) : nullptr;
    }

    cPinnedCell(const cPinnedCell&) = delete;
    cPinnedCell& operator=(const cPinnedCell&) = delete;

private:
    cValueCell& cell;
    void (*unpin)(cValueCell&) noexcept;
};

/** Drops the caller's reference on a value made for one set call. */
struct cReleaseReference
{
    void operator()(iRefCounted* value) const noexcept { value->release(); }
};
} // namespace

// ---- value holders and records ----

cValueHolder cValueHolder::ofFloat(float value) noexcept
{
    // Copies the bit pattern, not the number, into the low half of the word: 1.0f is stored as
    // 0x3F800000 with the flag clear. memcpy avoids the undefined behaviour of reading a float
    // through an integer pointer.
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return {bits, false};
}

// Takes no reference of its own. publish adds one for the cell, so a holder that is only passed
// around costs no counting.
cValueHolder cValueHolder::ofReference(iRefCounted* value) noexcept
{
    return {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value)), true};
}

float cValueHolder::asFloat() const noexcept
{
    const auto bits = static_cast<uint32_t>(word);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Meaningful only when isReference is set; for a float the word would be turned into a bogus
// pointer.
iRefCounted* cValueHolder::asReference() const noexcept
{
    return reinterpret_cast<iRefCounted*>(static_cast<uintptr_t>(word));
}

cObjectRecord::cObjectRecord() noexcept
{
    // Cell 0 starts out published with no readers (counter 2) and matches current = 0, so a record
    // can be read before its first write. Cell 1 stays at 0, free for the first publish.
    cells[0].value = cValueHolder::ofFloat(0.0f);
    cells[0].pins.store(2);
}

cObjectRecord::~cObjectRecord()
{
    // A freed cell was reset to an empty holder, so only cells still holding a reference are
    // released here, each once.
    for (cValueCell& cell : cells)
        if (cell.value.isReference)
            cell.value.asReference()->release();
}

// ---- construction ----

pStore createStore(int maxObjects)
{
    // Shared ownership is needed, not just convenient: createObjectClaims relies on
    // weak_from_this, which gives an empty pointer for a store no shared_ptr owns.
    return std::make_shared<cStore>(maxObjects);
}

cStore::cStore(int maxObjects) : capacity(maxObjects)
{
    // Every store starts with "InstanceId" and "InstanceCount"; a smaller
    // capacity would fail half-way through registration.
    if (maxObjects < 2)
        TRACED_THROW(std::invalid_argument("Model store capacity must be at least 2, got " +
                                           std::to_string(maxObjects)));
    // The array is allocated once at full size and never grows, so a cObjectRecord reference stays
    // valid for as long as the store does.
    records = std::make_unique<cObjectRecord[]>(static_cast<size_t>(maxObjects));
    // With the full capacity reserved, appending a name in create does not reallocate the vector.
    names.reserve(static_cast<size_t>(maxObjects));
    cString::zeroLength();
    cString::emptyText();
    midiScratchPad = std::make_shared<cMidiScratchPad>();

    cStoreList& list = cStoreList::instance();
    // Registration comes before liveCount() below, so the number written takes in this store.
    list.registerStore(*this);
    try
    {
        instanceCountId = create("InstanceCount", kTypeFloat);
        setFloatAllInstances(instanceCountId, static_cast<float>(list.liveCount()));
    }
    catch (...)
    {
        // A constructor that throws gets no destructor call, so the list entry must be taken out
        // here or it would point at a dead store.
        list.unregisterStore(*this);
        throw;
    }
}

cStore::~cStore()
{
    // Unregistering first makes liveCount() below leave this store out and keeps the all-instances
    // write from reaching it.
    cStoreList::instance().unregisterStore(*this);
    try
    {
        // Exceptions from the update are logged and swallowed, because one leaving a destructor
        // would end the process.
        if (instanceCountId >= 0)
            setFloatAllInstances(instanceCountId, static_cast<float>(cStoreList::instance().liveCount()));
    }
    catch (const std::exception& e)
    {
        trace("cStore::~cStore: updating InstanceCount failed: %s", e.what());
    }
    catch (...)
    {
        trace("cStore::~cStore: updating InstanceCount failed");
    }
}

// ---- names and ids ----

namespace
{
// Kept out of line: every read and write checks its id, and the check alone belongs on that road.
[[noreturn, gnu::cold, gnu::noinline]] void throwIdOutOfRange(int id, int count)
{
    TRACED_THROW(std::out_of_range("Model object id " + std::to_string(id) + " out of range (" +
                                   std::to_string(count) + " objects)"));
}
} // namespace

// The gate for ids coming from callers: with 5 objects it accepts 0 to 4. A freed id still passes,
// since freeing does not lower objectCount; isFreed is the separate test for that.
cObjectRecord& cStore::record(int id)
{
    const int count = objectCount.load();
    if (id < 0 || id >= count) [[unlikely]]
        throwIdOutOfRange(id, count);
    return records[static_cast<size_t>(id)];
}

// Returns the id of an existing object or makes a new one. An existing object keeps its value when
// a float is asked for, but is emptied when a string is asked for.
int cStore::create(const char* name, int type)
{
    if (name == nullptr)
        TRACED_THROW(std::invalid_argument("Model object name is null"));
    int id = find(name);
    // Inside a scope, find has already claimed an existing object, so only a caller without a
    // scope has to look at the ownership below.
    cObjectClaims* scope = claimScope();
    bool kept = true;
    bool made = false;
    if (id >= 0 && scope == nullptr)
    {
        cScopedReadLock hold(storeLock);
        kept = records[static_cast<size_t>(id)].ownership == eObjectOwnership::kKept;
    }
    if (!kept)
    {
        // Asked for by name outside any claim scope: whoever asks keeps it. Its last claims may have freed it
        // since it was found; then its id is no longer this name's and the name is made again below.
        cScopedWriteLock hold(storeLock);
        const auto it = nameIndex.find(name);
        id = it == nameIndex.end() ? -1 : it->second;
        if (id >= 0 && records[static_cast<size_t>(id)].ownership == eObjectOwnership::kClaimed)
            records[static_cast<size_t>(id)].ownership = eObjectOwnership::kKept;
    }
    if (id < 0)
    {
        cScopedWriteLock hold(storeLock);
        // find gave up its lock before this one was taken, so the name is looked up again;
        // otherwise two threads could make the same name twice.
        const auto it = nameIndex.find(name);
        if (it != nameIndex.end())
        {
            // Made by another thread meanwhile.
            id = it->second;
            cObjectRecord& r = records[static_cast<size_t>(id)];
            if (scope != nullptr)
                claimLocked(r, id, *scope);
            else if (r.ownership == eObjectOwnership::kClaimed)
                r.ownership = eObjectOwnership::kKept;
        }
        else
        {
            // Freed ids go first, and only then is the table extended. With capacity 4, count 4
            // and id 2 freed, the new object gets id 2; with no freed id the call throws before
            // anything has changed.
            const int count = objectCount.load();
            const bool reuse = !freeIds.empty();
            if (!reuse && count >= capacity)
                TRACED_THROW(std::runtime_error("Max nr of model objects exceeded"));
            id = reuse ? freeIds.front() : count;
            // names stores a pointer to this key's characters. unordered_map does not move its
            // elements on a rehash, so the pointer holds until the entry is erased.
            const auto inserted = nameIndex.emplace(name, id).first;
            cObjectRecord& r = records[static_cast<size_t>(id)];
            // A string object holds its empty text from the moment its name can be found: written after the
            // lock, it would wipe what another thread that found the name wrote first (members of a new set).
            const cValueHolder initial = type == kTypeString ? cValueHolder::ofReference(&cString::emptyText())
                                                             : cValueHolder::ofFloat(0.0f);
            if (reuse)
            {
                // From here the id belongs to the new name. The value must be published even for a
                // float, because the record has been used before.
                freeIds.pop_front();
                names[static_cast<size_t>(id)] = inserted->first.c_str();
                publish(r, initial); // a write to the freed id meanwhile is not this object's
            }
            else
            {
                // A fresh float needs no write: the record's constructor left 0.0f in it.
                if (type == kTypeString)
                    publish(r, initial);
                names.push_back(inserted->first.c_str());
                // Raised last, because record() lets an id through as soon as the count covers it;
                // value and name must be in place by then.
                objectCount.store(count + 1);
            }
            made = true;
            r.ownership = eObjectOwnership::kKept;
            r.claims = 0;
            if (scope != nullptr)
            {
                // The ownership has to be set before the call, as claimLocked ignores objects that
                // are not kClaimed. The claim count then goes from 0 to 1.
                r.ownership = eObjectOwnership::kClaimed;
                claimLocked(r, id, *scope);
            }
        }
    }
    if (type != kTypeString)
        return id;
    if (!made)
    {
        setBytes(id, "", 1); // an existing object is emptied
        return id;
    }
    // Made holding its empty text: counted and logged as the write it stands for.
    if (monitorEnabled.load(std::memory_order_relaxed) && isWatched(id, true))
    {
        monitorSetCount.fetch_add(1);
        trace("Model Monitor set:  %s = %s (was 0)", name,
              monitorValueText(cValueHolder::ofReference(&cString::emptyText())).c_str());
    }
    return id;
}

// Returns -1 for a null or unknown name. Inside a claim scope this is more than a lookup: finding
// a claimed object adds a claim, so it outlives the claims of whoever made it.
int cStore::find(const char* name)
{
    if (name == nullptr)
        return -1;
    int id = -1;
    bool claimable = false;
    {
        // Kept objects need only this shared lock; the exclusive one further down is taken just to
        // add a claim.
        cScopedReadLock hold(storeLock);
        const auto it = nameIndex.find(name);
        if (it == nameIndex.end())
            return -1;
        id = it->second;
        claimable = records[static_cast<size_t>(id)].ownership == eObjectOwnership::kClaimed;
    }
    if (claimable)
        if (cObjectClaims* scope = claimScope())
        {
            // Looked up again: its last claims may have freed it meanwhile, and its id gone to another name.
            cScopedWriteLock hold(storeLock);
            const auto again = nameIndex.find(name);
            if (again == nameIndex.end())
                return -1;
            id = again->second;
            claimLocked(records[static_cast<size_t>(id)], id, *scope);
        }
    return id;
}

// ---- claims ----

namespace
{
/** The claim scope of the calling thread: claims, and the store they belong to. */
struct cClaimScope
{
    // A thread has a single scope for all stores together. The store pointer lets each store
    // ignore a scope that belongs to another.
    const cStore* store = nullptr;
    cObjectClaims* claims = nullptr;
};
thread_local cClaimScope tClaimScope;

/** The name of a freed id. */
constexpr const char* kFreedName = "";
} // namespace

cObjectClaims::~cObjectClaims()
{
    // The claims do not keep their store alive. Once it is gone, its records went with it and
    // there is nothing left to release.
    if (const std::shared_ptr<cStore> store = fStore.lock())
        store->releaseClaims(*this);
}

int cObjectClaims::count() const
{
    return static_cast<int>(fIds.size());
}

ObjectClaims cStore::createObjectClaims()
{
    return std::make_shared<cObjectClaims>(weak_from_this());
}

// Sets the calling thread's scope and returns the earlier one so the caller can put it back; null
// ends the scope. The scope is a raw pointer, so claims must be swapped out before they are
// destroyed.
iObjectClaims* cStore::swapObjectClaimScope(iObjectClaims* claims)
{
    auto* own = dynamic_cast<cObjectClaims*>(claims);
    // Catches foreign implementations, claims of another store and claims whose store has expired,
    // for which lock() yields null.
    if (claims != nullptr && (own == nullptr || own->fStore.lock().get() != this))
        TRACED_THROW(std::invalid_argument("Model object claims belong to another store"));
    cObjectClaims* previous = tClaimScope.store == this ? tClaimScope.claims : nullptr;
    tClaimScope = own != nullptr ? cClaimScope{this, own} : cClaimScope{};
    return previous;
}

cObjectClaims* cStore::claimScope() const noexcept
{
    return tClaimScope.store == this ? tClaimScope.claims : nullptr;
}

void cStore::claimLocked(cObjectRecord& r, int id, cObjectClaims& scope)
{
    // The insert makes repeated claims harmless: if one owner finds an object twice and another
    // finds it once, claims is 2, matching the two decrements in releaseClaims.
    if (r.ownership != eObjectOwnership::kClaimed || !scope.fIds.insert(id).second)
        return;
    ++r.claims;
}

bool cStore::isFreed(int id)
{
    cObjectRecord& r = record(id);
    cScopedReadLock hold(storeLock);
    return r.ownership == eObjectOwnership::kFreed;
}

// Turns a claimed object into a permanent one. A freed object is left alone, since its name is
// already gone.
void cStore::keepObject(int id)
{
    cObjectRecord& r = record(id);
    cScopedWriteLock hold(storeLock);
    if (r.ownership == eObjectOwnership::kClaimed)
        r.ownership = eObjectOwnership::kKept;
}

int cStore::findAndKeep(const char* name)
{
    if (name == nullptr)
        return -1;
    // One exclusive lock covers both lookup and change, so the last claim cannot end between
    // finding the object and keeping it.
    cScopedWriteLock hold(storeLock);
    const auto it = nameIndex.find(name);
    if (it == nameIndex.end())
        return -1;
    cObjectRecord& r = records[static_cast<size_t>(it->second)];
    if (r.ownership == eObjectOwnership::kClaimed)
        r.ownership = eObjectOwnership::kKept;
    return it->second;
}

// Works in three stages: withdraw the names under the lock, clean up without it, then hand over
// the ids under it again. Until the last stage create cannot give the ids out.
void cStore::releaseClaims(cObjectClaims& claims) noexcept
{
    std::vector<int> freed;
    try
    {
        {
            cScopedWriteLock hold(storeLock);
            // Reserved before any record is touched, so running out of memory cannot strike after
            // some names are already withdrawn.
            freed.reserve(claims.fIds.size());
            for (const int id : claims.fIds)
            {
                cObjectRecord& r = records[static_cast<size_t>(id)];
                // The count drops only for claimed objects. With two claims the first release
                // leaves 1 and the object stays; the second reaches 0 and goes on to free it.
                if (r.ownership != eObjectOwnership::kClaimed || --r.claims > 0)
                    continue;
                if (r.listenerCount.load() != 0)
                {
                    // Somebody listens to it: it is theirs now.
                    r.ownership = eObjectOwnership::kKept;
                    continue;
                }
                // The key is copied into a temporary because names points into the very entry
                // being erased; the pointer is replaced right after so that it does not dangle.
                nameIndex.erase(std::string(names[static_cast<size_t>(id)]));
                names[static_cast<size_t>(id)] = kFreedName;
                r.ownership = eObjectOwnership::kFreed;
                freed.push_back(id);
            }
            claims.fIds.clear();
            std::sort(freed.begin(), freed.end()); // taken again lowest first
            // Takes ids that are neither live nor reusable yet out of getLiveObjectCount. With 10
            // ids and 3 being freed it gives 10 - 0 - 3 = 7, and still 10 - 3 - 0 = 7 after the
            // handover.
            freeingCount += static_cast<int32_t>(freed.size());
        }
        if (freed.empty())
            return;
        {
            // A cached answer belongs to the old name. Left in place, it would decide whether the
            // next object under this id is watched.
            std::lock_guard<std::mutex> hold(monitorMutex);
            if (watchCache)
                for (const int id : freed)
                    watchCache->erase(id);
        }
        // No new object can take the ids yet: the sets and the values are cleaned first.
        dropFromSets(freed);
        // Replacing the value drops the cell's reference to an old string as soon as its last
        // reader unpins.
        for (const int id : freed)
            publish(records[static_cast<size_t>(id)], cValueHolder::ofFloat(0.0f));
    }
    catch (const std::exception& error)
    {
        trace("Model store: freeing claimed objects failed: %s", error.what());
    }
    // Also reached after a clean-up that threw, so the ids return to use and freeingCount comes
    // back into balance.
    cScopedWriteLock hold(storeLock);
    freeIds.insert(freeIds.end(), freed.begin(), freed.end());
    freeingCount -= static_cast<int32_t>(freed.size());
}

void cStore::dropFromSets(const std::vector<int>& freed)
{
    const std::unordered_set<int> gone(freed.begin(), freed.end());
    std::vector<int> sets;
    {
        // Only the ids are collected under the lock. The member lists are edited after it is
        // released, because the name lock must stay innermost.
        cScopedReadLock hold(storeLock);
        const size_t prefix = std::strlen(kSetPrefix);
        for (size_t id = 0; id < names.size(); ++id)
            if (std::strncmp(names[id], kSetPrefix, prefix) == 0)
                sets.push_back(static_cast<int>(id));
    }
    for (const int setId : sets)
        editSetMembers(*this, setId, [&](std::vector<int32_t>& members) {
            const auto end =
                std::remove_if(members.begin(), members.end(), [&](int32_t id) { return gone.count(id) != 0; });
            if (end == members.end())
                return false;
            members.erase(end, members.end());
            return true;
        });
}

int cStore::getMaxObjects()
{
    return capacity;
}

// Counts every id handed out so far, freed ones included, which makes it the upper bound for
// walking over ids.
int cStore::getObjectCount()
{
    return objectCount.load();
}

int cStore::getLiveObjectCount()
{
    cScopedReadLock hold(storeLock);
    return objectCount.load() - static_cast<int>(freeIds.size()) - freeingCount;
}

// The pointer refers to the store's own copy of the name and lasts until the object is freed. For
// objects that may be freed, use the overload that copies.
const char* cStore::getName(int id)
{
    record(id);
    cScopedReadLock hold(storeLock);
    return names[static_cast<size_t>(id)];
}

void cStore::getName(int id, std::string& out)
{
    record(id);
    cScopedReadLock hold(storeLock);
    out = names[static_cast<size_t>(id)]; // copied while the name cannot go
}

// ---- lock-free cells ----

cValueCell& cStore::pin(cObjectRecord& r) noexcept
{
    for (;;)
    {
        cValueCell& cell = r.cells[r.current.load()];
        uint32_t pins = cell.pins.load();
        if (pins < 2)
            continue; // the index was stale: a writer has just replaced this cell
        // Succeeds only if the counter is unchanged since it was read, so a cell freed in between
        // cannot be pinned. A failed exchange starts over with a fresh index.
        if (cell.pins.compare_exchange_weak(pins, pins + 1))
            return cell;
    }
}

void cStore::unpin(cValueCell& cell) noexcept
{
    // The published hold counts as one pin, so a current cell never falls to 1 through its
    // readers. Reaching 1 means that hold is gone and nobody reads the cell.
    if (cell.pins.fetch_sub(1) - 1 == 1)
        freeCell(cell); // retired, and we were its last reader
}

void cStore::freeCell(cValueCell& cell) noexcept
{
    if (cell.value.isReference)
        cell.value.asReference()->release();
    // The value is cleared before the counter reaches 0, because from then on a writer may claim
    // and fill the cell.
    cell.value = cValueHolder{};
    cell.pins.store(0);
}

// Waits until one of the cells is free, so the calling thread must not hold a pin on this record.
void cStore::publish(cObjectRecord& r, const cValueHolder& holder) noexcept
{
    const int last = r.lastClaimed.load();
    // The search starts two past the last claimed cell, or at 0 when that runs off the end. With
    // two cells it starts at 0 each time; if cell 0 is current, k moves on to 1.
    const int first = last + 2 < cObjectRecord::kCells ? last + 2 : 0;
    int k = first;
    for (;;)
    {
        uint32_t expected = 0;
        if (r.cells[k].pins.compare_exchange_strong(expected, 1))
            break;
        k = (k + 1) % cObjectRecord::kCells;
        if (k == first)
            std::this_thread::yield(); // both cells published or still pinned by readers
    }
    r.lastClaimed.store(k);
    cValueCell& cell = r.cells[k];
    // The cell's own reference is taken before the value becomes visible, so the caller can drop
    // its own once this returns.
    if (holder.isReference)
        holder.asReference()->addRef();
    cell.value = holder;
    // The counter must reach 2 before the index moves, or readers sent to this cell would spin in
    // pin.
    cell.pins.store(2);
    const int previous = r.current.exchange(k);
    // Gives up the published hold of the replaced cell: with no readers it goes from 2 to 1 and is
    // freed here, otherwise the last reader frees it.
    unpin(r.cells[previous]);
}

// ---- values ----

int cStore::getType(int id)
{
    cPinnedCell cell(pin(record(id)), &cStore::unpin);
    return cell.value().isReference ? kTypeString : kTypeFloat;
}

float cStore::getFloat(int id)
{
    cObjectRecord& r = record(id);
    if (monitorEnabled.load(std::memory_order_relaxed))
        monitorGet(id);
    cPinnedCell cell(pin(r), &cStore::unpin);
    return cell.value().isReference ? 0.0f : cell.value().asFloat();
}

void cStore::setFloat(int id, float value)
{
    set(id, cValueHolder::ofFloat(value));
}

void cStore::setString(int id, const char* data, int length)
{
    // Checked up front so that a bad id is reported before bad data and before a copy is
    // allocated.
    record(id);
    setBytes(id, data, length);
}

void cStore::setBytes(int id, const char* data, int length)
{
    if (length < 0)
    {
        if (data == nullptr)
            data = "";
        // A negative length means terminated text, and the terminator is counted: "abc" is stored
        // as 4 bytes. Null becomes "" with length 1, which differs from the zero-length value.
        length = static_cast<int>(std::strlen(data)) + 1;
    }
    if (length == 0)
        set(id, cValueHolder::ofReference(&cString::zeroLength()));
    else if (data == nullptr)
        TRACED_THROW(std::invalid_argument("Model setString: null data with length " + std::to_string(length)));
    else if (length == 1 && data[0] == '\0')
        set(id, cValueHolder::ofReference(&cString::emptyText()));
    else
    {
        // This reference lasts only for the set call. If the value is published the cell holds its
        // own; if it equals the old one, the new copy is deleted again.
        const std::unique_ptr<iRefCounted, cReleaseReference> value(new cString(data, length));
        set(id, cValueHolder::ofReference(value.get()));
    }
}

// Returns 0 when the object holds a float, the destination is null or there is no room for a
// single byte.
int cStore::copyString(int id, char* destination, int maximum)
{
    cPinnedCell cell(pin(record(id)), &cStore::unpin);
    if (cell.string() == nullptr || maximum < 1 || destination == nullptr)
        return 0;
    return cell.string()->copy(destination, maximum);
}

void cStore::getString(int id, std::string& out)
{
    cPinnedCell cell(pin(record(id)), &cStore::unpin);
    if (cell.string() == nullptr)
        out.clear();
    else
        cell.string()->get(out);
}

int cStore::getStringSize(int id)
{
    cPinnedCell cell(pin(record(id)), &cStore::unpin);
    return cell.string() == nullptr ? 0 : cell.string()->size();
}

void cStore::set(int id, const cValueHolder& holder)
{
    cObjectRecord& r = record(id);
    bool equal;
    {
        // The pin has to end with this block. If another writer retires the cell meanwhile,
        // publish would wait forever for a cell this thread itself keeps pinned.
        cPinnedCell cell(pin(r), &cStore::unpin);
        const cValueHolder& old = cell.value();
        if (old.isReference != holder.isReference)
            equal = false;
        else if (holder.isReference)
            equal = old.asReference()->isEqual(*holder.asReference());
        else
            equal = old.asFloat() == holder.asFloat(); // -0.0 == 0.0; NaN never equal
    }
    // The id is checked already; with the monitor off (nearly always) nothing more is asked.
    const bool monitored = monitorEnabled.load(std::memory_order_relaxed) && isWatched(id, true);
    if (equal)
    {
        if (monitored)
        {
            monitorSetCount.fetch_add(1);
            trace("Model Monitor set:  (no change) %s = %s", getName(id), monitorValueText(holder).c_str());
        }
        return;
    }
    // Logged before publishing, so that reading the object by id still yields the value being
    // replaced.
    if (monitored)
    {
        monitorSetCount.fetch_add(1);
        trace("Model Monitor set:  %s = %s (was %s)", getName(id), monitorValueText(holder).c_str(),
              monitorValueText(id).c_str());
    }
    // Published before the listeners are told, so one that reads the object back does not get the
    // replaced value.
    publish(r, holder);
    notifyPublished(id, r, monitored);
}

void cStore::notifyPublished(int id, cObjectRecord& r, bool monitored)
{
    // Without listeners there is nobody to tell (one added meanwhile reads this value when it reads).
    if (!monitored && r.listenerCount.load() == 0)
        return;
    cScopedReadLock hold(r.lock);
    notify(id, r, monitored);
}

eCompareAndSet cStore::compareAndSetString(int id, const char* expected, int expectedLength, const char* data,
                                           int length)
{
    cObjectRecord& r = record(id);
    // Lengths are explicit here, without the negative shorthand of setString. Null is accepted
    // only together with length 0.
    if (expectedLength < 0 || length < 0 || (expectedLength > 0 && expected == nullptr) ||
        (length > 0 && data == nullptr))
        TRACED_THROW(std::invalid_argument("Model compareAndSetString: bad lengths or null data"));
    // The empty values are shared constants: taking a value over allocates nothing.
    std::unique_ptr<iRefCounted, cReleaseReference> made;
    iRefCounted* value = &cString::zeroLength();
    if (length == 1 && data[0] == '\0')
        value = &cString::emptyText();
    else if (length > 0)
    {
        made.reset(new cString(data, length));
        value = made.get();
    }

    const bool monitored = monitorEnabled.load(std::memory_order_relaxed) && isWatched(id, true);
    bool changed = false;
    const eCompareAndSet result = exchangeIfHeld(r, expected, expectedLength, value, changed);
    // Covers a different value, a busy cell and a new value equal to the held one; the last
    // returns kSet yet notifies nobody.
    if (!changed)
        return result;
    if (monitored)
    {
        monitorSetCount.fetch_add(1);
        trace("Model Monitor set:  %s = %s (compare and set)", getName(id), monitorValueText(id).c_str());
    }
    notifyPublished(id, r, monitored);
    return eCompareAndSet::kSet;
}

eCompareAndSet cStore::exchangeIfHeld(cObjectRecord& r, const char* expected, int expectedLength,
                                      iRefCounted* value, bool& changed) noexcept
{
    changed = false;
    cValueCell& held = pin(r);
    // The cell's position in the array is its index, 0 or 1, which can be compared with current.
    const int index = static_cast<int>(&held - r.cells);
    const auto* old = held.value.isReference ? static_cast<const cString*>(held.value.asReference()) : nullptr;
    // A stale pin (the index moved on meanwhile) holds a value that is no longer the object's.
    if (old == nullptr || !old->holds(expected, expectedLength) || r.current.load() != index)
    {
        unpin(held);
        return eCompareAndSet::kDiffers;
    }
    if (old->isEqual(*value))
    {
        unpin(held);
        return eCompareAndSet::kSet; // nothing to change, nobody to tell
    }
    // The other cell, unless a writer has claimed it or a reader still holds the value it retired.
    static_assert(cObjectRecord::kCells == 2, "the exchange claims the one cell that is not current");
    const int spare = 1 - index;
    cValueCell& cell = r.cells[spare];
    uint32_t free = 0;
    // Tries once instead of looping like publish, so the caller gets kBusy and decides itself
    // whether to try again.
    if (!cell.pins.compare_exchange_strong(free, 1))
    {
        unpin(held);
        return eCompareAndSet::kBusy;
    }
    value->addRef();
    cell.value = cValueHolder::ofReference(value);
    cell.pins.store(2);
    int current = index;
    // The pin on the held cell keeps it from being refilled, so an index that still matches means
    // the very value compared above is still the current one.
    if (!r.current.compare_exchange_strong(current, spare))
    {
        unpin(cell); // never published: frees it again
        unpin(held);
        return eCompareAndSet::kDiffers;
    }
    r.lastClaimed.store(spare);
    // With no other readers the counter stands at 3 here: the first unpin takes it to 2, the
    // second to 1, which frees the cell.
    unpin(held); // the replaced value's published hold
    unpin(held); // ours: whoever reads it last frees it
    changed = true;
    return eCompareAndSet::kSet;
}

// ---- scratch pad and user pointers ----

std::shared_ptr<iMidiScratchPad> cStore::getMidiScratchPad()
{
    return midiScratchPad;
}

// An unknown key throws, so a null result means that null was stored under the key.
void* cStore::getUserPointer(const std::string& key)
{
    std::lock_guard<std::mutex> hold(userPointerMutex);
    const auto it = userPointers.find(key);
    if (it == userPointers.end())
        throw std::out_of_range("unordered_map::at: key not found");
    return it->second;
}

void cStore::setUserPointer(const std::string& key, void* pointer)
{
    std::lock_guard<std::mutex> hold(userPointerMutex);
    // Replaces an earlier pointer under the same key. The store does not own what it points to and
    // deletes neither the old nor the new object.
    userPointers[key] = pointer;
}

} // namespace Model
