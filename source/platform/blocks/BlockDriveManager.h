#pragma once
// The processors that get a `drive` call every batch whether or not anybody
// pulls them (generators, samplers, blocks whose tails must drain). Blocks
// register under numbers they make from the manager's counter; the engine's
// prepare rebuilds the drive list from the registrations, highest number
// first, and the engine ticks the list once per batch before it pulls the
// graph. A block switches its own entry on and off by its number.
//
// Threads: registration, removal and rebuild are serialised by one mutex;
// rebuild runs where the engine prepares, or on the audio thread between two
// ticks when a script built a block while the graph plays, never while it
// ticks. `drive` and `setEnabled` run on the audio thread without a lock or
// an allocation. Removal may run on another thread while the list is
// ticked: it detaches the entry and then waits for a tick in progress to
// finish, so a removed processor is never called once `remove` returns.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/blocks/BlockSystemInterfaces.h"
#include "utilities/OrboThreads.h"

namespace Block
{

/** One registration: switched on or off, its place in the drive list (-1 until placed), its processor. */
struct cDriveEntry
{
    bool fEnabled = true;
    int32_t fListIndex = -1;
    iProcessor* fProcessor = nullptr;
};

class cDriveManager
{
public:
    cDriveManager() = default;
    ~cDriveManager() = default;

    cDriveManager(const cDriveManager&) = delete;
    cDriveManager& operator=(const cDriveManager&) = delete;

    /** The registration counter's value, then increments it. */
    int32_t takeNumber() noexcept { return fCounter.fetch_add(1); }
    /** The registration counter's current value. */
    int32_t getCounter() const noexcept { return fCounter.load(); }

    /** Registers processor under key; false (nothing inserted) when the key exists. */
    bool add(int32_t key, iProcessor* processor, bool enabled = true);
    /** Registers processor under base + takeNumber(); that key, or -1 when it existed. */
    int32_t addNext(int32_t base, iProcessor* processor, bool enabled = true);
    /** Removes the registration of key and detaches its list entry; nothing when absent. */
    void remove(int32_t key) noexcept;
    /** Sets the enabled flag of key's drive-list entry; an entry not yet placed leaves the list untouched. */
    void setEnabled(int32_t key, bool enabled) noexcept;
    /** The enabled flag of key's drive-list entry (false when not placed). */
    bool isEnabled(int32_t key) const noexcept;
    /** A copy of key's registration, empty when absent. */
    std::optional<cDriveEntry> findEntry(int32_t key) const;
    /** Number of registrations. */
    size_t getRegistrationCount() const;

    /** Rebuilds the drive list from the registrations, highest number first; keeps each placed entry's switch. */
    void rebuild();
    /** Calls drive(timeStamp) on every enabled processor of the drive list, in list order. */
    void drive(int32_t timeStamp) noexcept;
    /** The numbers of the drive list in list order (removed entries included until the next rebuild). */
    std::vector<int32_t> getDriveOrder() const;

private:
    /** A drive-list entry; flag and processor are written by blocks and by removal while the list is ticked. */
    struct cListEntry
    {
        int32_t fKey = -1;
        std::atomic<bool> fEnabled{false};
        std::atomic<iProcessor*> fProcessor{nullptr};

        cListEntry(int32_t key, bool enabled, iProcessor* processor) noexcept
            : fKey(key), fEnabled(enabled), fProcessor(processor)
        {
        }
        cListEntry(const cListEntry& other) noexcept
            : fKey(other.fKey), fEnabled(other.fEnabled.load()), fProcessor(other.fProcessor.load())
        {
        }
        cListEntry& operator=(const cListEntry&) = delete;
    };

    /** The list entry of key (binary search; the list is sorted by falling key), null when not placed. */
    const cListEntry* findListEntry(int32_t key) const noexcept;

    mutable OrboThreads::Mutex fMutex;
    std::atomic<int32_t> fCounter{0};
    std::map<int32_t, cDriveEntry> fRegistrations;
    std::vector<cListEntry> fDriveList;
    std::atomic<uint32_t> fTickGeneration{0}; // odd while a tick runs
};

} // namespace Block
