#pragma once
// The model sync of one Lua-with-model connection: sixteen relation-spec
// handler slots, each bound to a string object of the store whose text it
// parses, and the sync pass that evaluates the relations whose operands
// changed and moves the noise relations on.
//
// Everything the sync registers lives on its own queued observer handle:
// the spec string objects (observer: the sync, userId: the slot) and every
// watched operand (observer: the handler, userId: the relation's index).
// Direct relations ("D") are evaluated inside the store write that changes
// their operand, on the writer's thread.

#include <array>
#include <memory>

#include "platform/model/Model.h"
#include "tamber/lua/LuaWithModelRelations.h"

class cAudioThreadFailures;

/** What a sync pass that still found changes after its last delivery reports. */
inline constexpr const char* kModelSyncStuckMessage = "cModelSync::doSync() stuck in loop?";

class cModelSync : public Model::iObserver
{
public:
    /** Spec handler slots. */
    static constexpr int kSlotCount = 16;
    /** Size of the buffer a spec text is copied into (its terminating NUL included, it must be shorter). */
    static constexpr int kSpecBufferSize = 16384;
    /** Deliveries one pass makes at most before it gives up on a chain that keeps changing. */
    static constexpr int kMaxFlushes = 16;

    /** A sync with all slots free; init gives it its store. */
    cModelSync();
    /** Releases the handle, then the store, then the handlers from the last slot to the first. */
    ~cModelSync() override;

    cModelSync(const cModelSync&) = delete;
    cModelSync& operator=(const cModelSync&) = delete;

    /** Keeps store, makes the sync's queued observer handle and gives the store to every handler. */
    void init(const Model::pStore& store);
    /** Binds string object id to the next free slot and parses its text now; an id already bound does nothing,
        and with no free slot the refusal is only logged. */
    void hookRelationSpecParam(int id);
    /** The spec string of slot userId changed: parses its new text into that slot's handler. */
    void objectChanged(int id, int userId) override;
    /** One sync pass: with tick, one noise step at tickRate steps per second; then up to kMaxFlushes deliveries
        of the sync's queued notifications, stopping at the first that delivers nothing. A pass that gives up is
        logged, or only counted in quietFailures when given (the audio thread). */
    void doSync(bool tick, float tickRate, cAudioThreadFailures* quietFailures = nullptr);
    /** True when doSync would change nothing: no noise to step and nothing queued for the sync. */
    bool isIdle(bool tick, float tickRate);

    /** The handler of slot (0 … kSlotCount - 1). */
    const cRelationSpecHandler& getHandler(int slot) const { return fRelationSpecs[slot]; }
    /** The sync's queued observer handle. */
    const Model::ObserverHandle& getObserverHandle() const noexcept { return fObserverHandle; }

private:
    std::array<cRelationSpecHandler, kSlotCount> fRelationSpecs;
    Model::pStore fStore;
    Model::ObserverHandle fObserverHandle;
};
