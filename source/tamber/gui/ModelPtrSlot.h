#pragma once
// Hands objects from the message thread to the audio side through a store
// value and keeps each one alive until the audio side has let go of it.
//
// A slot publishes one object at a time: the publication writes a value the
// audio side reads (never a memory address: the registry's list) and
// the slot waits until the audio side changes the slot's count object. While
// it waits, a newer object stays pending (a still newer one replaces it). The
// acknowledgement flips the slot's index and releases the object published
// before the one just adopted, so old objects die on the thread that delivers
// the window's queued notifications, not on the audio side, and then publishes
// what is pending.
//
// Invariant: the slot published last is never written or cleared before the
// count object has changed after that publication.
//
// Its one instance hands sample data to sampler blocks
// (cModelPtrSlot<cSampleDataHolder>, published through cSampleSourceHandOver
// with a content check first); audio roots go straight to the engine's
// cAudioRootHandOver, which keeps the newest one. Message thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/blocks/BlockSystemInterfaces.h"
#include "platform/model/Model.h"
#include "tamber/gui/UseCachedResourceInScope.h"
#include "tamber/sampler/SampleSourceHandOver.h"
#include "tamber/samples/TamberSampleData.h"

/** A window's hold on one sample while it is handed to sampler blocks. */
using cSampleDataHolder = cUseCachedResourceInScope<cTamberSampleData>;

/** How objects of type T reach the audio side; specialised per instance. */
template <typename T>
class cModelPtrSlotHandOver;

/** Sample data: through the sample-source registry, whose list bytes go into the pointer object. */
template <>
class cModelPtrSlotHandOver<cSampleDataHolder>
{
public:
    /** The registry token, empty when the holder had no sample (the empty list was written). */
    using tPublication = std::optional<Block::cSampleSourceToken>;

    /** Publishes through registry, which must outlive the slot. */
    explicit cModelPtrSlotHandOver(Block::cSampleSourceHandOver& registry = Block::cSampleSourceHandOver::instance());

    /** Registers the holder's sample and writes its list into pointerId (the empty list for no sample). */
    tPublication publish(const Model::pStore& store, int32_t pointerId, const std::shared_ptr<cSampleDataHolder>& holder);
    /** Ends the publication and frees the samples no consumer pins any more. */
    void release(tPublication publication);
    /** True when both hold the same sample data (two empty holders included). */
    static bool sameContent(const cSampleDataHolder& a, const cSampleDataHolder& b) noexcept;
    /** True when holder has no sample and pointerId already holds the empty list: no consumer would notice. */
    static bool changesNothing(const Model::pStore& store, int32_t pointerId, const cSampleDataHolder& holder);

private:
    Block::cSampleSourceHandOver* fRegistry;
};

/** The two-slot holder of objects handed to the audio side. */
template <typename T>
class cModelPtrSlot
{
public:
    using pObject = std::shared_ptr<T>;
    using tHandOver = cModelPtrSlotHandOver<T>;

    /** A slot writing into store object pointerId (-1: none yet), with initial pending, not waiting, index 0. */
    cModelPtrSlot(int32_t pointerId, pObject initial, tHandOver handOver)
        : fPointerId(pointerId), fSlots(2), fPending(std::move(initial)), fHandOver(std::move(handOver)),
          fPublications(2)
    {
    }
    /** Ends every publication the slot still holds. */
    ~cModelPtrSlot()
    {
        try
        {
            clear();
        }
        catch (...)
        {
            // Out of memory while collecting: the registry frees what is left when it goes.
        }
    }
    cModelPtrSlot(const cModelPtrSlot&) = delete;
    cModelPtrSlot& operator=(const cModelPtrSlot&) = delete;

    /** Makes object the pending one (one pending before is dropped). */
    void setPending(pObject object) { fPending = std::move(object); }

    /**
     * Publishes the pending object only when its content differs from the one published last, else drops it.
     * An empty object is dropped too where the pointer object is empty already, as the audio side would never
     * acknowledge it.
     */
    void publishIfChanged(const Model::pStore& store)
    {
        if (!fPending)
            return;
        const pObject& last = fSlots[1 - fIndex];
        if ((last && tHandOver::sameContent(*last, *fPending)) ||
            tHandOver::changesNothing(store, fPointerId, *fPending))
        {
            fPending.reset();
            return;
        }
        commit(store);
    }

    /**
     * The audio side adopted the publication: stops waiting, flips the index, releases the object published
     * before it and publishes what is pending. Nothing while not waiting.
     */
    void acknowledge(const Model::pStore& store)
    {
        if (!fWaiting)
            return;
        fWaiting = false;
        fIndex = 1 - fIndex;
        releaseSlot(fIndex);
        publishIfChanged(store);
    }

    /** Ends every publication and drops every object (the owner's teardown). */
    void clear()
    {
        fPending.reset();
        releaseSlot(0);
        releaseSlot(1);
        fWaiting = false;
    }

    /** The store object publications are written into (-1: none). */
    int32_t getPointerId() const noexcept { return fPointerId; }
    /** True from a publication until its acknowledgement. */
    bool isWaiting() const noexcept { return fWaiting; }
    /** The slot the next publication writes (0 or 1). */
    uint64_t getIndex() const noexcept { return fIndex; }
    /** The object in slot i (0 or 1). */
    const pObject& getSlot(uint64_t i) const noexcept { return fSlots[i]; }
    /** The object waiting to be published; empty when none. */
    const pObject& getPending() const noexcept { return fPending; }

private:
    /** Publishes the pending object into the slot at the index; a failing publication changes nothing. */
    void commit(const Model::pStore& store)
    {
        typename tHandOver::tPublication publication = fHandOver.publish(store, fPointerId, fPending);
        releaseSlot(fIndex);
        fSlots[fIndex] = std::move(fPending);
        fPublications[fIndex] = std::move(publication);
        fWaiting = true;
    }
    /** Drops slot i's object, then ends its publication (which may free what the audio side let go). */
    void releaseSlot(uint64_t i)
    {
        fSlots[i].reset();
        typename tHandOver::tPublication publication = std::exchange(fPublications[i], {});
        fHandOver.release(std::move(publication));
    }

    int32_t fPointerId = -1;
    bool fWaiting = false;
    // Sized two once: each slot keeps its place for the holder's whole life.
    std::vector<pObject> fSlots;
    uint64_t fIndex = 0;
    pObject fPending;
    tHandOver fHandOver;
    std::vector<typename tHandOver::tPublication> fPublications;
};
