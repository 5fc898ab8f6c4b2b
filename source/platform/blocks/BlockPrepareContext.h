#pragma once
// What whoever prepares a graph hands its blocks and ports beside the sample
// rate: the room one batch has for MIDI events, sized from the host's largest
// block, and where the audio thread counts the events it had to drop beyond
// that room (the idle of the graph's owner reports them). The preparer opens
// a scope around its prepare call; blocks and ports read the context while
// they prepare, on that thread. Without an open scope the defaults apply:
// kMidiEventCapacity events and no failure sink.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/blocks/BlockSystemBuffers.h"
#include "utilities/AudioThreadFailures.h"

namespace Block
{

/** What a graph's prepare gives beside the sample rate. */
struct cPrepareContext
{
    /** MIDI events a port or MIDI block keeps room for in one batch. */
    size_t fMidiEventRoom = kMidiEventCapacity;
    /** Where the audio thread counts dropped MIDI events; may be empty. */
    std::shared_ptr<cAudioThreadFailures> fFailures;
};

/** The largest MIDI room a graph gets, whatever block the host announces: every port and MIDI block reserves a
    multiple of the room at prepare, and a host that announces a block of billions of samples must not make each of
    them ask for gigabytes. A batch is kBatchSize samples long, so this is still hundreds of events a sample. */
constexpr size_t kMaxMidiEventRoom = 16384;

/** The MIDI room for a host whose largest block has maxBlockSize samples: an event on every sample of it (a
    dense block), never less than kMidiEventCapacity and never more than kMaxMidiEventRoom. */
size_t midiEventRoomFor(int32_t maxBlockSize) noexcept;

/** Makes context the one blocks and ports see while they prepare on this thread, for the scope's lifetime. */
class cScopedPrepareContext
{
public:
    explicit cScopedPrepareContext(const cPrepareContext& context) noexcept;
    ~cScopedPrepareContext();

    cScopedPrepareContext(const cScopedPrepareContext&) = delete;
    cScopedPrepareContext& operator=(const cScopedPrepareContext&) = delete;

private:
    const cPrepareContext* fPrevious;
};

/** The context of the innermost open scope of this thread, or the defaults. */
const cPrepareContext& getPrepareContext() noexcept;

} // namespace Block
