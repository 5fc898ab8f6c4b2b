#pragma once
// Hands a complete new audio graph to a running engine without locking the
// audio thread. A thread that built a new root (the window's procedures)
// publishes it here; the registry keeps the root alive and writes only a
// token into the store value "AudioRootPtr" (the text "root:" and a decimal
// number). The engine reads that value at its next prepare, looks the token up
// in its own registry and adopts the root held under it, so a value that a
// script or a restored state overwrote never names memory: an unknown or
// malformed token is ignored. Tokens are used once.
//
// Threads: publish on any thread; take on the thread that prepares the
// engine. One mutex guards the table; the audio thread never comes here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/blocks/BlockSystemInterfaces.h"
#include "platform/model/Model.h"
#include "utilities/OrboThreads.h"

namespace Block
{

/** The engine-owned table of published audio roots. */
class cAudioRootHandOver
{
public:
    /** A registry writing its tokens into the store object "AudioRootPtr" (created when absent). */
    explicit cAudioRootHandOver(const Model::pStore& store);

    cAudioRootHandOver(const cAudioRootHandOver&) = delete;
    cAudioRootHandOver& operator=(const cAudioRootHandOver&) = delete;

    /** Keeps root under a new token and writes the token to "AudioRootPtr"; returns the token. A null root throws. */
    uint64_t publish(const pBlock& root);
    /** The root published under token, removed from the table (and every older one with it); empty when unknown. */
    pBlock take(uint64_t token);
    /** Reads "AudioRootPtr": the token it names, empty for an empty or malformed text. */
    std::optional<uint64_t> readPublishedToken() const;
    /** Number of roots published and not yet taken. */
    size_t getPendingCount() const;

    /** The token text written for token. */
    static std::string formatToken(uint64_t token);
    /** The token of a text formatToken made; empty for anything else. */
    static std::optional<uint64_t> parseToken(const std::string& text) noexcept;

private:
    Model::pStore fStore;
    int fPtrId = -1;
    mutable OrboThreads::Mutex fMutex;
    uint64_t fNextToken = 1;
    std::map<uint64_t, pBlock> fPending;
};

} // namespace Block
