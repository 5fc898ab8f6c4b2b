#pragma once
// The drum sampler block ("cKTSampler"): the drum sampler engine in a graph.
// Its argument text is the sampler configuration (output ports, kit-piece
// slots, keymap). It has one MIDI input, "inMidi", and one output per
// configured port, each handing out its own subset of the engine's global
// output channels.
//
// The engine renders at most once per time stamp into the block's mix buffer
// (64 samples per global channel): either when the drive manager drives the
// block (after the MIDI source woke it; the drive entry switches itself off
// after each drive) or when a consumer pulls an output with a time stamp not
// rendered yet. All MIDI events of a batch reach the engine before it renders.
//
// Construction and destruction on the graph's building thread; prepare
// outside any batch; process, drive and wake on the audio thread, without
// allocation, lock or trace.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/model/Model.h"
#include "tamber/sampler/RZAudioEngine.h"

namespace Block
{

/** Base of the block's drive-manager number (the manager's counter is added). */
constexpr int32_t kKTSamplerDriveBase = 60001;

class cKTSamplerBlock final : public abcBlock, public Model::iObserver
{
public:
    /**
     * Reads the configuration of args into a fresh scAEGlobals held by the engine and registers "inMidi", the
     * configured output ports and the drive entry. A malformed configuration throws xRZFormatException; a port
     * name used twice throws cConnectException "Port already registred".
     */
    explicit cKTSamplerBlock(const cCreateArguments& args);
    /** Removes the drive entry first, so no drive reaches the engine while it is destroyed. */
    ~cKTSamplerBlock() override;

    cKTSamplerBlock(const cKTSamplerBlock&) = delete;
    cKTSamplerBlock& operator=(const cKTSamplerBlock&) = delete;

    /** Sets the engine's rate, resets the 200 voices and sizes the cross-modulation glide to 20 ms. */
    void prepare(float sampleRate) override;
    /** Hands out output port's channels for the batch's time stamp, rendering the engine once per stamp. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing: the block has no MIDI output. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Renders a new time stamp, wakes the outputs that sound after a batch with MIDI, switches the entry off. */
    void drive(int32_t timeStamp) noexcept override;
    /** Switches the drive entry on (MIDI arrived). */
    void wake(int32_t port, int32_t timeStamp) noexcept override;
    /** A change of "TimeStamp" drives the block with its value; other ids are ignored. */
    void objectChanged(int id, int userId) override;

    /** The engine. */
    cRZAudioEngine& engine() noexcept { return fEngine; }
    /** Global output channels (entries of the configuration's channel map). */
    int32_t getChannelCount() const noexcept { return static_cast<int32_t>(fChannelPointers.size()); }
    /** Floats allocated for the mix buffer (64 per channel; 0 for none). */
    int32_t getMixBufferSize() const noexcept { return fMixBufferSize; }
    /** Mix channel c's 64 samples of the last render. */
    const float* getMixChannel(int32_t c) const noexcept { return fChannelPointers[static_cast<size_t>(c)]; }
    /** Whether channel c received nothing in the last render. */
    bool isChannelSilent(int32_t c) const noexcept
    {
        return (fSilentFlags[static_cast<size_t>(c) / 32] >> (static_cast<uint32_t>(c) % 32)) & 1u;
    }
    /** The time stamp of the last rendered batch (-1 before the first). */
    int32_t getLastStamp() const noexcept { return fLastStamp; }
    /** Renders since construction (for tests of the once-per-stamp rule). */
    int64_t getRenderCount() const noexcept { return fRenderCount; }

private:
    /** Renders the batch of timeStamp; returns the MIDI events handed to the engine. */
    int32_t renderBatch(int32_t timeStamp) noexcept;

    std::vector<float> fMixBuffer;
    int32_t fMixBufferSize = 0;
    std::vector<float*> fChannelPointers;
    cRZAudioEngine fEngine;
    cConnection fMidiInput;
    cConnection* fMidiInputSlot = &fMidiInput;
    std::vector<cConnection*> fOutputSlots;
    int32_t fTimeStampId = -1;
    int32_t fLastStamp = -1;
    int64_t fRenderCount = 0;
    /** Bit c of word c / 32: channel c received nothing from any voice in the last render. */
    std::vector<uint32_t> fSilentFlags;
};

/** Factory of "cKTSampler" (no trace scope). */
pBlock createKTSamplerBlock(const cCreateArguments& args);

} // namespace Block
