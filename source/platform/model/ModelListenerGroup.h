#pragma once
// The listeners one party registered through the handles it was given, kept
// so that all of them can be removed in one step. A grouped handle stands for
// one of a store's handles: a listener registered through it is registered on
// that handle and recorded in the group; delivering, counting and switching
// go to that handle unchanged. The block factory gives every block grouped
// handles, and the block's last owner removes the group's listeners before
// the block's teardown begins (Block::abcBlock::stopOutsideCalls), so no
// notification reaches members that are being destroyed.
//
// Threads: registrations and removals come from the threads that build,
// prepare and tear down graphs (one mutex guards the record), never from the
// audio thread; removeAll waits for a delivery in flight, as removeListener
// does.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/model/Model.h"

namespace Model
{

/** Registrations made through grouped handles. */
class cListenerGroup
{
public:
    /** One registration as the store made it: on handle (a store's own), observer resolved. */
    struct cEntry
    {
        ObserverHandle handle;
        iStore* store = nullptr;
        int id = -1;
        int userId = 0;
        iObserver* observer = nullptr;
    };

    cListenerGroup() = default;
    cListenerGroup(const cListenerGroup&) = delete;
    cListenerGroup& operator=(const cListenerGroup&) = delete;

    /** Removes every registration still recorded; once it returns none of those listeners is called again. */
    void removeAll() noexcept;
    /** Registrations recorded. */
    int count() const;

    /** Records a registration the store made (the store calls it). */
    void add(cEntry entry);
    /** Forgets the first recorded registration matching handle, id, userId and observer (null: any observer). */
    void forget(const iObserverHandle* handle, int id, int userId, iObserver* observer) noexcept;

private:
    mutable std::mutex fMutex;
    std::vector<cEntry> fEntries;
};

/** A handle standing for a store's handle; what is registered through it is recorded in its group. */
class cGroupedObserverHandle final : public iObserverHandle
{
public:
    cGroupedObserverHandle(ObserverHandle target, std::shared_ptr<cListenerGroup> group)
        : fTarget(std::move(target)), fGroup(std::move(group))
    {
    }

    /** The store's handle it stands for. */
    const ObserverHandle& getTarget() const noexcept { return fTarget; }
    /** The group recording its registrations. */
    const std::shared_ptr<cListenerGroup>& getGroup() const noexcept { return fGroup; }

    int countQueued() const noexcept override { return fTarget->countQueued(); }
    int countListeners() const noexcept override { return fTarget->countListeners(); }

private:
    ObserverHandle fTarget;
    std::shared_ptr<cListenerGroup> fGroup;
};

/** A handle standing for target (itself unwrapped when grouped) that records into group; empty for an empty target. */
ObserverHandle makeGroupedHandle(const ObserverHandle& target, const std::shared_ptr<cListenerGroup>& group);
/** The grouped handle behind handle; null when it is none. */
const cGroupedObserverHandle* asGroupedHandle(const ObserverHandle& handle) noexcept;
/** The group recording handle's registrations; null when handle is no grouped handle. */
std::shared_ptr<cListenerGroup> listenerGroupOf(const ObserverHandle& handle) noexcept;

} // namespace Model
