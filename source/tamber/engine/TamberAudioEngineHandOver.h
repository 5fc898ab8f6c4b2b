#pragma once
// Hands complete new audio graphs to a running engine without locking the
// audio thread. A thread that built a new root (the window's procedures)
// publishes it here with what only its blocks use: two queued observer
// handles and a drive manager of its own, so nothing reaches those blocks on
// the audio thread before the engine adopts the root (or after it let go of
// it), and the claims on the store objects made for it, freed with it. The
// registry writes only a token into the store value "AudioRootPtr" (the text
// "root:" and a decimal number); the engine reads that value at its next
// prepare and adopts the newest root published, so a value that a script or
// a restored state overwrote never names memory: a token this registry did
// not issue, or one already adopted, is ignored.
//
// Every queue here is short: one pending root (a newer publication frees the
// one it replaces, on the publishing thread), and at most kMaxRetiredRoots
// roots the engine let go of, kept until the publisher's thread frees them
// (releaseRetired, after the count object "AudioRootPtrCount" moved): old
// graphs die there, not where the engine prepares, unless the publisher
// stopped coming (then the oldest beyond the cap dies at the prepare).
//
// A script's graph to the engine: the window's createBlock and connect build a
// root under construction with these services (cAudioRoot); swapAudioRoot
// starts the next one, optimises the built one (cContainer::optimisePorts) and
// publishes it (LuaGGUIWindowAudioGraphProcs.cpp). The engine's next prepare
// (cTamberAudioEngine::updateAudioRoot) takes the newest root, wires the host
// input to it, delivers and ticks its services from then on, retires the root
// it let go of here and adds 1 to "AudioRootPtrCount"; that change reaches the
// window's queued handle, whose handler frees the retired roots on the
// message thread. Every block's last owner first ends its outside calls
// (abcBlock::stopOutsideCalls), then destroys it.
//
// Threads: publish and releaseRetired on the publisher's thread; take and
// retire on the thread that prepares the engine. One mutex guards the table;
// the audio thread never comes here.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/blocks/BlockSystemInterfaces.h"
#include "platform/model/Model.h"
#include "utilities/OrboThreads.h"

namespace Block
{

/**
 * A root with what only its blocks use. Members go in reverse order: the graph first, then its handles and drive
 * manager, then the claims (freeing the objects nobody else took up once the blocks stopped listening).
 */
struct cAudioRoot
{
    /** The store objects made for the graph. */
    Model::ObjectClaims fObjects;
    /** Queued handle the blocks' own listeners go on; delivered by the engine while the root is live. */
    Model::ObserverHandle fObserverHandle;
    /** Queued handle the blocks' parameters bind to; likewise. */
    Model::ObserverHandle fParamObserverHandle;
    /** The blocks' drive registrations; rebuilt and ticked by the engine while the root is live. */
    pDriveManager fDriveManager;
    /** The root container. */
    pBlock fRoot;
};

/** Shared root with its services. */
using pAudioRoot = std::shared_ptr<cAudioRoot>;

/** Listener room of a root's handles: what one script-built graph may register. */
constexpr int kAudioRootObserverListeners = 4096;
/** Likewise for the parameter handle. */
constexpr int kAudioRootParamListeners = 8192;

/** The services of a new root for store: two queued handles (no observer of their own), a drive manager, claims. */
pAudioRoot makeAudioRootServices(const Model::pStore& store);

/** The engine-owned table of published audio roots. */
class cAudioRootHandOver
{
public:
    /** Roots the engine let go of that wait for the publisher's thread at most. */
    static constexpr size_t kMaxRetiredRoots = 4;

    /** A registry writing its tokens into the store object "AudioRootPtr" (created when absent). */
    explicit cAudioRootHandOver(const Model::pStore& store);
    /** Frees what it still holds. */
    ~cAudioRootHandOver();

    cAudioRootHandOver(const cAudioRootHandOver&) = delete;
    cAudioRootHandOver& operator=(const cAudioRootHandOver&) = delete;

    /**
     * Keeps root as the pending one under a new token and writes the token to "AudioRootPtr"; returns the
     * token. The root pending before, never adopted, and the retired roots are freed here. A null root throws.
     */
    uint64_t publish(pAudioRoot root);
    /** The same for a root without services of its own. */
    uint64_t publish(const pBlock& root);
    /**
     * The pending root when token is one this registry issued and no root published under it or later was
     * taken yet (it is the newest one, whatever token named it); removed from the table, its own token put in
     * takenToken when given. Empty otherwise.
     */
    pAudioRoot take(uint64_t token, uint64_t* takenToken = nullptr);
    /** Keeps a root the engine let go of until releaseRetired; beyond the cap the oldest is freed here. */
    void retire(pAudioRoot root);
    /** Frees the retired roots (the publisher's thread). */
    void releaseRetired();
    /** Reads "AudioRootPtr": the token it names, empty for an empty or malformed text. */
    std::optional<uint64_t> readPublishedToken() const;
    /** Number of roots published and not yet taken (0 or 1). */
    size_t getPendingCount() const;
    /** Number of retired roots not yet freed. */
    size_t getRetiredCount() const;

    /** The token text written for token. */
    static std::string formatToken(uint64_t token);
    /** The token of a text formatToken made; empty for anything else. */
    static std::optional<uint64_t> parseToken(const std::string& text) noexcept;

private:
    Model::pStore fStore;
    int fPtrId = -1;
    mutable OrboThreads::Mutex fMutex;
    uint64_t fNextToken = 1;
    uint64_t fTakenToken = 0; // the token of the last root taken
    uint64_t fPendingToken = 0;
    pAudioRoot fPending;
    std::deque<pAudioRoot> fRetired;
};

} // namespace Block
