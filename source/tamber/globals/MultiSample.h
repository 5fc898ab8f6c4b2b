#pragma once
// One multisample (a kit piece's stroke: its velocity layers of round-robin
// slots) as the services object's stack table holds it, and one of its
// layers. The sample-data layer implements both (scAEStack, cAEStackLayer in
// tamber/samples/AEStack.h); they are declared here, below both that layer
// and the services, because the services object hands stacks out.
//
// Threads: the selections and the layer operations run on the audio thread:
// they take no lock and allocate nothing.

#include <cstdint>
#include <vector>

class iAESampleDataSupplier;

/** One round-robin slot: 9 channel places (0 close, 1 overhead, 2 room, 3 to 8 by number), null where empty. */
using tAESampleSlot = std::vector<iAESampleDataSupplier*>;

/** One velocity layer of a multisample. */
class iSampleDataLayer
{
public:
    /** The slot chosen last by a selection; null when the layer has no slots. */
    virtual const tAESampleSlot* GetCurrentSlot() = 0;
    /** Slot index, or index modulo the slot count when index is not below it; null when the layer has no slots. */
    virtual const tAESampleSlot* GetSlot(uint32_t index) = 0;
    /** Remembers the chosen slot as the one the next random choice avoids; returns it. */
    virtual int32_t CommitRoundRobin() = 0;
    /** The amplitude envelope's level in dB at time seconds after the note's start. */
    virtual float GetAmpEnvLevel(float time) = 0;
    /** The envelope's highest level in dB (-999 when the layer has no envelope). */
    virtual float GetPeakAmpEnvLevel() = 0;

protected:
    // Layers live inside their stack and are never deleted through this interface.
    virtual ~iSampleDataLayer() = default;
};

/** A multisample of the stack table. */
class iMultiSample
{
public:
    /**
     * Chooses the layer for level (0 softest .. 1 loudest) and its round-robin slot; offsetDb gets the layer's
     * top below full scale, inLayerDb how far below that top the level lies (both may be null). False when the
     * chosen layer has no slots.
     */
    virtual bool SelectLayerByLevel(float level, iSampleDataLayer** layer, float* offsetDb, float* inLayerDb) = 0;
    /** Chooses the layer and slot for velocity (or the top layer, slot 0) and the linear gain that goes with it. */
    virtual bool SelectLayerByVelocity(int32_t velocity, bool topLayerOnly, float* gain, iSampleDataLayer** layer) = 0;
    /**
     * The layer by layerVelocity, the gain by gainVelocity (t = 1: the layer's top at full scale); the slot by
     * round robin or, without randomRoundRobin, in proportion to the velocity inside the layer.
     */
    virtual bool SelectLayerByVelocityPair(int32_t layerVelocity, int32_t gainVelocity, bool randomRoundRobin,
                                           float* gain, iSampleDataLayer** layer, float t) = 0;
    /** Adds delta to the use count of every supplier; channelMask is null or 9 flags (0 leaves a place out). */
    virtual void ChangeUseCount(int32_t delta, const int32_t* channelMask) = 0;
    /** Counts suppliers whose head (32768 frames) and whole data are resident; sparse looks at every 4th layer and
        every 2nd slot. Each supplier is taken and released around its test. */
    virtual void GetLoadState(int32_t* headReady, int32_t* wholeReady, int32_t* examined, const int32_t* channelMask,
                              bool sparse) = 0;
    /** Asks every supplier (chosen as ChangeUseCount chooses them) to make the range resident. */
    virtual void RequestRange(int32_t priority, int32_t offset, int32_t count, const int32_t* channelMask) = 0;
    /** The 9 linear channel gains. */
    virtual const std::vector<float>& GetChannelGains() = 0;
    /** The playback pitch factor (1 plays at the recorded pitch). */
    virtual double GetPitch() = 0;
    /** Sets the playback pitch factor. */
    virtual void SetPitch(double pitch) = 0;
    /** True when the first layer holds an amplitude envelope. */
    virtual bool HasAmpEnv() = 0;
    /** The first layer's envelope level at 0.14 s. */
    virtual float GetFirstLayerEnvLevel() = 0;
    /** The last (loudest) layer's envelope level at 0.14 s. */
    virtual float GetLastLayerEnvLevel() = 0;

    virtual ~iMultiSample() = default;
};
