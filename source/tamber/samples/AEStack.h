#pragma once
// Multisample stacks: the stack file parser (the constructor of scAEStack)
// and the runtime object the drum sampler's voices choose layers, gains and
// round-robin slots from.
//
// A stack file is a tab table: an optional "Version %d" row, product and
// header rows ("Pitch ", "Key2Pitch ", "Key2Gain "), the layer count and
// dynamic range, one row per layer from the top down (VDR and, from version 6,
// the amplitude envelope), the 9 channel gains in dB, then per layer a
// " --- Layer N ---" marker and its slot rows: slot number, jump or loop
// definition and a sample name whose two-character channel field stands for up
// to 9 microphone channels. The suppliers belong to the sample manager; a stack
// holds plain pointers to them.
//
// Threads: built on the sample-set scan's thread; afterwards the selections
// and the layer operations run on the audio thread without lock or
// allocation.

#include <cstdint>
#include <string>
#include <vector>

#include "tamber/globals/AESampleManagerInterface.h"
#include "tamber/globals/MultiSample.h"

/** One amplitude-envelope point: level = value x 0.1 - 90.28511 dB, curve = shape x 1000. */
struct sAEAmpEnvPoint
{
    float time = 0.0f;
    int16_t value = 0;
    int16_t curve = 0;
};

/** One velocity layer of a stack: its slots and amplitude envelope. */
class cAEStackLayer final : public iSampleDataLayer
{
public:
    /** Most envelope points a layer holds. */
    static constexpr int32_t kMaxAmpEnvPoints = 12;
    /** The level of envelope value 0, in dB. */
    static constexpr float kAmpEnvFloorDb = -90.28511f;

    ~cAEStackLayer() override = default;

    const tAESampleSlot* GetCurrentSlot() override;
    const tAESampleSlot* GetSlot(uint32_t index) override;
    int32_t CommitRoundRobin() override;
    /** Envelope segments of no length (equal times, a last point at time 0) jump to their end value. */
    float GetAmpEnvLevel(float time) override;
    float GetPeakAmpEnvLevel() override { return peakAmpEnvLevel; }

    int32_t upperVelocity = 0;
    float vdr = 0.0f;
    std::vector<tAESampleSlot> slots;
    volatile int32_t currentSlot = 0;
    int32_t lastSlot = 0;
    int32_t ampEnvPointCount = 0;
    sAEAmpEnvPoint ampEnvPoints[kMaxAmpEnvPoints];
    volatile int32_t ampEnvSegmentHint = 0;
    float peakAmpEnvLevel = -999.0f;
};

/** A multisample built from its stack file. */
class scAEStack final : public iMultiSample
{
public:
    /** Highest slot number a file may use. */
    static constexpr int32_t kMaxSlot = 2000;
    /** Most layers a marker can name. */
    static constexpr int32_t kMaxLayers = 128;
    /** Largest stack file text read, in bytes. */
    static constexpr size_t kMaxTextBytes = 16 * 1024 * 1024;

    /**
     * Parses text (the file of name) into a stack transposed by keyOffset keys, resolving sample names through
     * manager; kind must be 1 and the playback ratio below maxPitch. Throws xRZFormatException ("Invalid stack
     * file (name, ...)" for the file, "Invalid stack file format (name, ...)" for its slot references).
     */
    scAEStack(const std::string& name, const std::string& text, int32_t kind, int32_t keyOffset,
              iAESampleManager* manager, float maxPitch);
    ~scAEStack() override = default;
    scAEStack(const scAEStack&) = delete;
    scAEStack& operator=(const scAEStack&) = delete;

    bool SelectLayerByLevel(float level, iSampleDataLayer** layer, float* offsetDb, float* inLayerDb) override;
    bool SelectLayerByVelocity(int32_t velocity, bool topLayerOnly, float* gain, iSampleDataLayer** layer) override;
    bool SelectLayerByVelocityPair(int32_t layerVelocity, int32_t gainVelocity, bool randomRoundRobin, float* gain,
                                   iSampleDataLayer** layer, float t) override;
    void ChangeUseCount(int32_t delta, const int32_t* channelMask) override;
    void GetLoadState(int32_t* headReady, int32_t* wholeReady, int32_t* examined, const int32_t* channelMask,
                      bool sparse) override;
    void RequestRange(int32_t priority, int32_t offset, int32_t count, const int32_t* channelMask) override;
    const std::vector<float>& GetChannelGains() override { return channelGains; }
    double GetPitch() override { return pitch; }
    void SetPitch(double value) override { pitch = value; }
    bool HasAmpEnv() override;
    float GetFirstLayerEnvLevel() override;
    float GetLastLayerEnvLevel() override;

    float dynamicRange = 0.0f;
    std::vector<float> channelGains;
    std::vector<cAEStackLayer> layers;
    double pitch = 1.0;
    uint32_t randomState = 0x2545F491u;

private:
    struct sSlotRecord;
    class cFileReader;
    /** Makes the slot's suppliers, after those of the slot it jumps into. */
    void resolveSlot(std::vector<sSlotRecord>& table, sSlotRecord& slot, const std::string& name,
                     iAESampleManager* manager);
    /** Chooses a slot other than the layer's last committed one, from the stack's random state. */
    int32_t nextRoundRobinSlot(const cAEStackLayer& layer);
    /** The layer for velocity, its position inside the layer (0 .. 1) and the sum of the VDRs below it. */
    int32_t layerForVelocity(int32_t velocity, float& rel, float& below) const;
};

/**
 * Shows the "Error in stack (no sample found)" alerts that stacks built since the last call collected (a stack
 * is built under the services' lock, where a modal alert must not wait); Cancel switches them off for the rest
 * of the process. Call without holding the services' lock.
 */
void showCollectedStackAlerts();
