#pragma once
// Blocks the audio thread let go of (one a script replaced under its name
// while the graph plays, or one it built that the graph refused), kept until
// the engine's idle frees them on the message thread. A block's teardown ends
// its store listeners and its drive entry and frees what it holds, under the
// store's and the drive manager's locks; the audio thread must not wait on
// those, so it only parks the block here.
//
// A fixed row of places, so keeping a block allocates nothing and takes no
// lock: each place is owned by one side at a time through its flag, the audio
// thread fills an empty one, the idle empties a full one. When every place is
// taken (nobody ran the idle for a while) keep refuses and the caller frees
// the block where it is, as it would without the row: the graph edit still
// takes effect, only its cleanup costs the audio thread, and the caller
// counts that.
//
// Threads: keep on one thread at a time (the audio thread); release on one
// thread at a time (the idle's), while keep may run.

#include <array>
#include <atomic>
#include <cstddef>

#include "platform/blocks/BlockSystemInterfaces.h"

namespace Block
{

class cRetiredBlocks
{
public:
    /** Blocks that can wait for the idle at once: far more than a script replaces between two idles. */
    static constexpr size_t kCapacity = 64;

    cRetiredBlocks() = default;
    /** Frees what is still kept, on the destroying thread. */
    ~cRetiredBlocks() = default;

    cRetiredBlocks(const cRetiredBlocks&) = delete;
    cRetiredBlocks& operator=(const cRetiredBlocks&) = delete;

    /** Takes block over until release, leaving block empty; false (block left as it was) when every place is
        taken or block is empty. Allocates nothing, takes no lock, frees nothing. */
    bool keep(pBlock& block) noexcept;
    /** Frees every block kept; the number freed. */
    size_t release() noexcept;
    /** Blocks kept now. */
    size_t getCount() const noexcept;

private:
    struct cPlace
    {
        std::atomic<bool> fFull{false};
        pBlock fBlock;
    };

    std::array<cPlace, kCapacity> fPlaces;
    size_t fNextPlace = 0; // keep's side only: where the search for an empty place starts
};

} // namespace Block
