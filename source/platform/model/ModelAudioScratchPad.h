#pragma once
// How the window takes a recording out of a recorder block: the block
// registers its `iAudioScratchPad` face in the store's named pointers under
// its block name, and a reader on another thread finds it there and asks for
// wave points or for a complete 24-bit stereo WAV file image.
//
// Lifetime: a recorder may be prepared again (its buffers reallocated) or
// destroyed while a reader works. So the entry is looked up and used only
// inside `useAudioScratchPad`, which holds one process-wide lock for the
// whole use, and recorders set their entry and reallocate what readers see
// only while holding the same lock (`publishAudioScratchPad`,
// `withdrawAudioScratchPad`, `cAudioScratchPadGuard`). A reader therefore
// locks, uses and unlocks an image inside one use; the pointer it got is
// never valid after the use returns. The audio thread never takes the lock.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/model/Model.h"

namespace Model
{

/** A recorder seen from a reader thread. */
class iAudioScratchPad
{
public:
    /** Whether the recorder holds recorded audio. */
    virtual bool hasData() = 0;
    /**
     * Marks the recorder's WAV file image busy and returns it with its length
     * in byteSize; null with byteSize 0 when there is nothing to give or
     * another reader holds the image. The frame range, fade (seconds), gain
     * and flag mean what the recorder says.
     */
    virtual const uint8_t* lockWavData(uint32_t& byteSize, int32_t startFrame, int32_t endFrame, float fadeOutSeconds,
                                       float gain, bool flag) = 0;
    /** Clears the busy mark when image is what lockWavData returned; anything else is ignored. */
    virtual void unlockWavData(const uint8_t* image) = 0;
    /** Number of frames the recorder can give. */
    virtual int32_t getNumFrames() = 0;
    /** Appends about numPoints signed or magnitude peaks of the frame range to points. */
    virtual void getWavePoints(int32_t startFrame, int32_t endFrame, bool flag, int32_t numPoints,
                               std::vector<float>& points) = 0;

protected:
    // Nobody deletes a recorder through this face.
    ~iAudioScratchPad() = default;
};

/**
 * Looks up the entry name in store's named pointers and calls use with it
 * (null when the entry is null) while holding the scratch-pad lock.
 * std::out_of_range when no recorder ever registered under name (nothing is
 * called then). Exceptions of use pass through after the lock is released.
 */
void useAudioScratchPad(iStore& store, const std::string& name, const std::function<void(iAudioScratchPad*)>& use);

/** Registers pad under name (replacing what was there), under the scratch-pad lock. */
void publishAudioScratchPad(iStore& store, const std::string& name, iAudioScratchPad* pad);

/**
 * Sets the entry name to null when it still leads to pad (a later recorder of
 * the same name keeps its entry). Waits for a reader inside a use.
 */
void withdrawAudioScratchPad(iStore& store, const std::string& name, iAudioScratchPad* pad);

/** Holds the scratch-pad lock: no reader is inside a use meanwhile (recorders reallocating). */
class cAudioScratchPadGuard
{
public:
    cAudioScratchPadGuard();
    ~cAudioScratchPadGuard();

    cAudioScratchPadGuard(const cAudioScratchPadGuard&) = delete;
    cAudioScratchPadGuard& operator=(const cAudioScratchPadGuard&) = delete;

private:
    std::unique_lock<std::recursive_mutex> fLock;
};

} // namespace Model
