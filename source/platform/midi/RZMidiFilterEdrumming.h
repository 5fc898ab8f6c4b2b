#pragma once
// The e-drum and custom mapping filter: turns the MIDI of an electronic drum
// kit (or any controller with its own note layout) into the internal drum
// language on channel 16. Each user note goes through a key map onto an entry
// of the master map (internal note, kit-piece slot, choke note); its velocity
// is shaped by a global range, a per-slot curve and a per-entry modifier.
// Polyphonic aftertouch becomes a choke note, the hi-hat pedal an openness
// with chick and splash notes (cRZPedalMotionWindow), and the position
// controllers of snare and rides internal positions that scale velocities.
// mapNoteEvent maps internal events back to the user's layout.
//
// The filter reads no store value: parameters arrive through setParam. It
// writes a few display values into the store while it maps. Everything runs
// on the thread that drives it, apart from popOutputEvents; nothing allocates
// or throws while mapping.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/PlugWrap/MidiEvent.h"
#include "platform/midi/RZPedalMotionWindow.h"
#include "platform/model/Model.h"
#include "utilities/CSVReader.h"

/** Name of a parameter. */
struct cRZParamInfo
{
    char fName[64] = {};
};

/** Parameters addressed by index. */
class iRZSlimSlaveParamInterface
{
public:
    virtual ~iRZSlimSlaveParamInterface() = default;
    virtual int32_t getParamCount() const = 0;
    /** Writes parameter index's name into info. */
    virtual void getParamInfo(int32_t index, cRZParamInfo& info) const = 0;
    virtual void setParam(int32_t index, float value) = 0;
};

/** A MIDI event mapper working in blocks. */
class iRZMidiFilter
{
public:
    virtual ~iRZMidiFilter() = default;
    virtual void beginBlock(int32_t frames) = 0;
    virtual void endBlock() = 0;
    /** Maps event in place; false drops it; *addNoteOff asks for a note-off one sample later. */
    virtual bool filterEvent(PlugWrap::cMidiEvent* event, bool* addNoteOff, bool applyPost) = 0;
    /** Maps an internal event back to the user's layout in place; false drops it. */
    virtual bool mapNoteEvent(PlugWrap::cMidiEvent* event) = 0;
    /** Maps a block of events in place (reverse: back to the user's layout). */
    virtual void processEvents(int32_t frames, std::vector<PlugWrap::cMidiEvent>& events, bool reverse) = 0;
    /** Appends a master-map entry. */
    virtual void addPad(int32_t note, int32_t pad, int32_t choke) = 0;
    /** Moves up to n monitor records into out, discards the rest; returns how many it moved. */
    virtual int32_t popOutputEvents(uint8_t (*out)[8], int32_t n) = 0;
};

/** The e-drum mapping filter's own operation. */
class iRZMidiFilterEdrummingandCustomMapping
{
public:
    virtual ~iRZMidiFilterEdrummingandCustomMapping() = default;
    /**
     * Adds one master-map entry per row from row 3 on (row 1 names the
     * columns, row 2 is not read). False on an unknown kit-piece name (the
     * entries before it stay); true otherwise, also with fewer than 3 rows.
     */
    virtual bool loadMapTable(const cCSVTable& table) = 0;
};

/** One master-map entry. */
struct cRZMasterMapEntry
{
    float fVelocityModifier = 0.5f; ///< 0.5 is neutral
    uint8_t fInternalNote = 0;      ///< 128 and above: no note
    uint8_t fPad = 0;
    uint8_t fChokeNote = 0;
    uint8_t fChokeFlag = 0; ///< 1: polyphonic aftertouch plays the choke note
};

/** A piecewise-linear velocity curve; a point holds x in its low byte, y in its high byte. */
struct cRZVelocityCurve
{
    std::vector<uint16_t> fPoints;
    uint8_t fReverse = 0;

    /** y at x on 0 … last, ending at (last, last) after the last point. */
    int32_t map(int32_t x, int32_t last) const noexcept;
    /** x at y: the same walk on the y axis. */
    int32_t inverse(int32_t y, int32_t last) const noexcept;
};

class cRZMidiFilterEdrummingandCustomMapping : public iRZSlimSlaveParamInterface,
                                               public iRZMidiFilter,
                                               public iRZMidiFilterEdrummingandCustomMapping
{
public:
    static constexpr int32_t kFixedParams = 246;
    static constexpr int32_t kPads = 18;
    static constexpr int32_t kHihatCurve = 18;
    static constexpr int32_t kSampleRateParam = 244;

    cRZMidiFilterEdrummingandCustomMapping(const Model::pStore& store, const std::string& prefix);

    int32_t getParamCount() const override;
    void getParamInfo(int32_t index, cRZParamInfo& info) const override;
    void setParam(int32_t index, float value) override;

    void beginBlock(int32_t frames) override;
    void endBlock() override;
    bool filterEvent(PlugWrap::cMidiEvent* event, bool* addNoteOff, bool applyPost) override;
    bool mapNoteEvent(PlugWrap::cMidiEvent* event) override;
    void processEvents(int32_t frames, std::vector<PlugWrap::cMidiEvent>& events, bool reverse) override;
    void addPad(int32_t note, int32_t pad, int32_t choke) override;
    int32_t popOutputEvents(uint8_t (*out)[8], int32_t n) override;
    /** True while "MAP_Internal_NoProcessing" is set: events pass unmapped. */
    bool isBypassed() const noexcept { return fNoProcessing; }

    bool loadMapTable(const cCSVTable& table) override;

    /** Pad index of a kit-piece slot name, or -1. */
    static int32_t padIndex(const char* name) noexcept;

    const std::vector<cRZMasterMapEntry>& getMasterMap() const noexcept { return fMasterMap; }
    cRZPedalMotionWindow& getWindow() noexcept { return *fWindow; }
    /** Switches the store writes off (for owners without a store to show to). */
    void setWithModel(bool on) noexcept { fWithModel = on; }

private:
    struct cPositionSource
    {
        int32_t fReverse = 0;
        int32_t fController = -1;
        float fLow = 0.0f;
        float fHigh = 0.0f;
        float fVelComp = 0.0f;
    };

    void write(int id, float value) noexcept;
    /** The entry idx maps to, or null when idx is 0 or outside the master map. */
    const cRZMasterMapEntry* entry(int32_t idx) const noexcept;
    void setChokeFlag(int32_t entryIndex, float value) noexcept;
    void postStep(PlugWrap::cMidiEvent& e) noexcept;
    void rebuildReverse() noexcept;

    Model::pStore fStore;
    std::string fPrefix;
    std::unique_ptr<cRZPedalMotionWindow> fWindow;
    int32_t fPedalController1 = 4;
    int32_t fPedalController2 = 1;
    bool fLearnActive = false;
    int fLearnActiveId = -1;
    int fLearnKeyId = -1;
    int fHihatInId = -1;
    int fHihatOutId = -1;
    std::array<int, kPads> fPreVelIds{};
    std::array<int, kPads> fPostVelIds{};
    std::array<int, 3> fPositionFeedbackIds{};
    float fChickSensitivity = -1.0f;
    float fSplashSensitivity = 0.0f;
    bool fNoProcessing = false;
    bool fIgnoreAll = false;
    float fTempo = 120.0f;
    int32_t fSampleRate = -1;
    float fGlobalLow = 0.0f;
    float fGlobalHigh = 1.0f;
    std::array<cPositionSource, 3> fPositions{};
    std::array<cRZVelocityCurve, 19> fCurves;
    std::vector<cRZMasterMapEntry> fMasterMap;
    std::array<uint8_t, 128> fKeyMap{};
    std::array<uint8_t, 128> fReverseKeyMap{};
    bool fReverseValid = false;
    int32_t fBlockLength = 0;
    bool fWithModel = true;
};

/** Owning holder of one filter made for a store and prefix. */
class pRZMidiFilterEdrummingandCustomMapping
{
public:
    pRZMidiFilterEdrummingandCustomMapping(const Model::pStore& store, const std::string& prefix);
    ~pRZMidiFilterEdrummingandCustomMapping();
    pRZMidiFilterEdrummingandCustomMapping(const pRZMidiFilterEdrummingandCustomMapping&) = delete;
    pRZMidiFilterEdrummingandCustomMapping& operator=(const pRZMidiFilterEdrummingandCustomMapping&) = delete;

    cRZMidiFilterEdrummingandCustomMapping* operator->() const noexcept { return fFilter; }
    cRZMidiFilterEdrummingandCustomMapping& operator*() const noexcept { return *fFilter; }

private:
    cRZMidiFilterEdrummingandCustomMapping* fFilter;
};
