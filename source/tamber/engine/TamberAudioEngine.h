#pragma once
// The audio engine of one instance: it owns the root container "Root" of the
// block graph, the audio-in block that feeds host input into it, the block
// factory and two 64-sample batches (host input collected into one, graph
// output played out of the other). Its own Lua connection runs the product's
// "AudioBoot.lua", which builds the graph through the engine's procedures
// ("createBlock", "connect", "pushMidiEvent", "getLatencySamples") and may
// define a Lua function `process` called once per batch. The engine keeps the
// host transport, sample rate, channel counts and batch time stamp in the
// store, where blocks and scripts read them.
//
// Whatever the host block size, the graph runs in batches of exactly 64
// samples, so the engine adds exactly 64 samples of latency.
//
// A graph at rest is left out: while "SkipRestingGraph" is on (a graph's
// block turns it on while it holds the graph at a pure delay, as a bypass
// does), once the graph's output has been its input delayed by
// "PluginLatencySamples" less the engine's batch, bit for bit, for every
// batch of kRestEntrySeconds, the engine plays that delay itself from
// a ring of recent input and stops running the graph (the host's samples go
// straight into the ring and the delayed ones straight back out, without the
// two batches in between). The first batch that finds a notification queued
// for the graph (or the delay or the channels changed, or a script built on
// or rewired the graph) first replays the last
// kRestReplaySeconds of input through the graph, so that its delay lines, kept
// input and sleep states are those of a graph that never stopped, then runs
// as usual. Only a graph whose changes all
// reach it through the engine's two observer handles, and whose state at rest
// depends on no more than the replayed input, may have the switch turned on.
//
// A graph rests likewise, switch or not, once its input has been digital
// silence (every sample +0) for kSilenceRestSeconds, longer than the graph's
// delay and any tail it plays out, and its output has been silence since: it
// then costs what a bypass costs. The first batch with any other sample wakes
// it with the replay, so every output sample is the one the running graph
// would have played.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/PlugWrap/MidiEvent.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"
#include "tamber/lua/LuaWithModel.h"
#include "tamber/engine/TamberAudioEngineEnvironment.h"
#include "tamber/engine/TamberAudioEngineHandOver.h"
#include "tamber/engine/TamberAudioEngineRetiredBlocks.h"
#include "utilities/AudioThreadFailures.h"

/** What the instance drives the engine through. */
class iAudioEngine
{
public:
    virtual ~iAudioEngine() = default;

    /** Creates the store keys, the root, the audio-in block and runs the boot script; once, before anything else. */
    virtual void init(const Model::pStore& store, const Model::ObserverHandle& observerHandle,
                      const Model::ObserverHandle& paramObserverHandle, const Block::pDriveManager& driveManager) = 0;
    /** Pending work for the instance's settle loop: always 0. Frees the blocks the audio thread let go of and logs
        what it only counted (failed Lua calls, dropped MIDI events), each distinct failure once; the message
        thread's. */
    virtual int32_t idle() = 0;
    /** Takes the host transport (ignored while "OverrideHostTransport" is on); the same six arguments everywhere. */
    virtual void setHostTransport(float tempo, int32_t numerator, int32_t denominator, bool isPlaying,
                                  double ppqPosition, bool jumped) = 0;
    /** Marks the transport stopped. */
    virtual void setHostIsPlaying() = 0;
    /** Takes a new host configuration, adopts a published root and sizes the batches (allocates). */
    virtual void prepare(int32_t numIn, int32_t numOut, float sampleRate, int32_t maxBlockSize, bool offline) = 0;
    /** Runs one host block in place on channels (numIn read, numOut written); MIDI events are not read. */
    virtual void process(int32_t numSamples, float* const* channels, int32_t numIn, int32_t numOut,
                         int32_t numMidiEvents, const PlugWrap::cMidiEvent* midiEvents) noexcept = 0;
    /** The engine's block factory. */
    virtual Block::pBlockFactory getBlockFactory() = 0;
    /** The registry through which other threads hand the engine a new root (adopted at the next prepare). */
    virtual std::shared_ptr<Block::cAudioRootHandOver> getAudioRootHandOver() = 0;
};

/** A new engine reading its boot script, layouts and marker through the process-wide services object. */
std::unique_ptr<iAudioEngine> AudioEngine_createInstance();
/** A new engine reading them through environment. */
std::unique_ptr<iAudioEngine> AudioEngine_createInstance(const pAudioEngineEnvironment& environment);

/** The engine. */
class cTamberAudioEngine final : public iAudioEngine, public iHardCodedLuaListener, public Model::iObserver
{
public:
    /** Makes the factory; creates no store object (that is init's job). Empty environment: the services'. */
    explicit cTamberAudioEngine(pAudioEngineEnvironment environment);
    /** Removes the engine's listener, unlinks the audio-in block from the root, then releases everything. */
    ~cTamberAudioEngine() override;

    cTamberAudioEngine(const cTamberAudioEngine&) = delete;
    cTamberAudioEngine& operator=(const cTamberAudioEngine&) = delete;

    // iAudioEngine
    void init(const Model::pStore& store, const Model::ObserverHandle& observerHandle,
              const Model::ObserverHandle& paramObserverHandle, const Block::pDriveManager& driveManager) override;
    int32_t idle() override;
    void setHostTransport(float tempo, int32_t numerator, int32_t denominator, bool isPlaying, double ppqPosition,
                          bool jumped) override;
    void setHostIsPlaying() override;
    void prepare(int32_t numIn, int32_t numOut, float sampleRate, int32_t maxBlockSize, bool offline) override;
    void process(int32_t numSamples, float* const* channels, int32_t numIn, int32_t numOut, int32_t numMidiEvents,
                 const PlugWrap::cMidiEvent* midiEvents) noexcept override;
    Block::pBlockFactory getBlockFactory() override { return fBlockFactory; }
    std::shared_ptr<Block::cAudioRootHandOver> getAudioRootHandOver() override { return fHandOver; }

    /** Runs the scripts' procedure name ("createBlock", "connect", "pushMidiEvent", "getLatencySamples"). */
    void proc(const std::string& name, const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results) override;
    /** Follows "AudioDebugMonitorPort": the named port's signal replaces the output. */
    void objectChanged(int id, int userId) override;

    /** The root container the engine pulls. */
    const Block::pBlock& getRoot() const noexcept { return fRoot; }
    /** The audio-in block. */
    const Block::pBlock& getAudioIn() const noexcept { return fAudioIn; }
    /** True when the boot script defined a global `process`. */
    bool hasLuaProcess() const noexcept { return fHasProcess; }
    /** The engine's Lua connection (null without a boot script). */
    const std::shared_ptr<iLuaWithModel>& getLua() const noexcept { return fLua; }
    /** MIDI words "pushMidiEvent" queues at most between two prepares; later ones are dropped and counted
        with the graph's dropped MIDI (a script's `process` runs on the audio thread, where the queue must not
        grow). */
    static constexpr size_t kPushedMidiEventCap = 2048;
    /** The MIDI words queued by "pushMidiEvent" since the last prepare. */
    const std::vector<uint64_t>& getPushedMidiEvents() const noexcept { return fPushedMidiEvents; }
    /** Lua calls on the audio thread that failed since init (`process`, change hooks, unsettled relation passes). */
    int32_t getScriptFailureCount() const noexcept { return fScriptFailures.getCount(); }
    /** Batches in which a MIDI port of the graph dropped events beyond its room. */
    int32_t getMidiDropCount() const noexcept { return fGraphFailures->getCount(); }
    /** Blocks the audio thread let go of (replaced by a script, or refused by the graph) that wait for the idle,
        which frees them. */
    size_t getRetiredBlockCount() const noexcept { return fRetiredBlocks.getCount(); }
    /** Blocks freed on the audio thread because every place of the retired list was taken. */
    int32_t getBlocksFreedOnTheAudioThread() const noexcept { return fRetireFailures.getCount(); }

    /** True while the graph is left out (its output played from the ring of recent input). */
    bool isGraphResting() const noexcept { return fRest.resting; }
    /** Seconds of batches whose output must equal the delayed input before the graph is left out
        (longer than the ramps a graph runs into its rest). */
    static constexpr float kRestEntrySeconds = 0.05f;
    /** Seconds of input replayed through the graph when it wakes from rest. */
    static constexpr float kRestReplaySeconds = 0.5f;
    /** Longest graph delay (seconds) the engine plays for a resting graph. */
    static constexpr float kRestMaxDelaySeconds = 0.1f;
    /** Seconds of digital silence at the input after which the graph may rest without the switch. */
    static constexpr float kSilenceRestSeconds = 0.5f;

    /** Largest multiplier of "ProcessDriveMul"; larger values count as this. */
    static constexpr int32_t kMaxDriveMul = 16;
    /** Largest sample count a negative "ProcessDriveMul" may ask for per host block. */
    static constexpr int32_t kMaxDriveSamples = 16384;
    /** Default for the longest time an offline prepare waits for "LoadingData" to fall to 0. */
    static constexpr int32_t kLoadingDataWaitLimitMs = 30000;
    /** Sets that longest wait in milliseconds. */
    void setLoadingDataWaitLimit(int32_t milliseconds) noexcept { fLoadingDataWaitLimitMs = milliseconds; }

private:
    /** How a host block's samples meet the batches. */
    enum class eHostRoad
    {
        /** Channel for channel, missing inputs filled (a mono input feeds both sides), extra outputs zeroed. */
        kChannelForChannel,
        /** As kChannelForChannel in; out, a mono host gets the mean of the root's first two channels. */
        kMixDown,
        /** A drive multiplier other than 1: the host block is stretched or squeezed onto the samples run. */
        kStretched,
    };
    /** What the host's transport gives the block: whether it plays and the tempo the clock runs. */
    struct cTransportStep
    {
        bool playing = false;
        double tempo = 0.0;
    };
    /** One host block as the batches see it, fixed before its first sample is exchanged. */
    struct cHostBlock
    {
        float* const* channels = nullptr;
        int32_t numSamples = 0;
        int32_t numIn = 0;
        int32_t numOut = 0;
        int32_t count = 0;   // samples run through the graph
        int32_t rootIn = 0;  // the root's input channels the input batch holds
        int32_t rootOut = 0; // likewise output
        int32_t inCh = 0;    // host channels copied in
        int32_t outCh = 0;   // host channels copied out
        eHostRoad road = eHostRoad::kChannelForChannel;
        bool tick = false;
        bool playing = false;
        double ticksPerSample = 0.0;
    };

    // The host block (TamberAudioEngineProcess.cpp).
    /** Writes the host's channel counts to the store when they differ from what it holds. */
    void publishChannelCounts(int32_t numIn, int32_t numOut, bool readFresh) noexcept;
    /** Takes up a moved position, runs the override's own clock over count samples and answers a resync. */
    cTransportStep followTransport(int32_t count, bool readFresh) noexcept;
    /** The block's channels, counts and road. */
    cHostBlock describeHostBlock(int32_t numSamples, float* const* channels, int32_t numIn, int32_t numOut,
                                 int32_t mul, int32_t count, bool tick, const cTransportStep& transport) const noexcept;
    /** Exchanges the block's samples with the batches, computing each batch once it is full. */
    void exchangeWithBatches(const cHostBlock& block) noexcept;
    /** n host input samples from done on into the input batch. */
    void copyChunkIn(const cHostBlock& block, int32_t done, int32_t n) noexcept;
    /** n output batch samples into the host block from done on. */
    void copyChunkOut(const cHostBlock& block, int32_t done, int32_t n) noexcept;
    /** Both directions of n samples from done on, on the stretched road. */
    void exchangeStretchedChunk(const cHostBlock& block, int32_t done, int32_t n) noexcept;
    /** Raises the stored maxima of the monitor's counts by this batch's counts and restarts the counts. */
    void noteMonitorCounts() noexcept;
    /** Computes one batch from the collected input into the output batch. */
    void runBatch(int32_t numIn) noexcept;
    /** The graph's part of a batch: input gain and wake-up, queued deliveries (when deliver), drive,
        pull, time stamp; true when the output batch is audible. */
    bool runGraph(int32_t numIn, bool deliver) noexcept;

    // Resting graph (TamberAudioEngineRest.cpp).
    /** Sizes and clears the ring of recent input (allocates). */
    void prepareRest();
    /** Copies the collected input batch into the ring while "SkipRestingGraph" is on; forgets it when off. */
    void recordInput() noexcept;
    /** The graph's delay now: "PluginLatencySamples" less the engine's batch; -1 when the ring cannot play it. */
    int32_t restDelay() noexcept;
    /** Counts the batch at ring sample `at` into the run of digitally silent input batches. */
    void noteInputSilence(int32_t at) noexcept;
    /** Whether rest is allowed at all: the switch is on, or the input has been silent long enough. */
    bool restAllowed() noexcept;
    /** Whether a notification waits on the engine's handles or the adopted root's. */
    bool notificationsQueued() const noexcept;
    /** Whether a resting graph may stay out for this batch (or a running one be left out). */
    bool mayRest(int32_t numIn) noexcept;
    /** Plays the delayed input into the output batch in the graph's place and moves the time stamp on. */
    void playRestBatch() noexcept;
    /** After a rest batch: whether the next batch may be kept in the ring alone (see cRestState::direct). */
    bool mayKeepInRing() const noexcept;
    /** The batch boundary of a batch kept in the ring alone: rests on when nothing changed, else does what
        runBatch does with that batch. */
    void runRingBatch(int32_t numIn) noexcept;
    /** Puts a batch kept in the ring alone into the input and output batches and leaves that mode. */
    void leaveRing() noexcept;
    /** Where the batch being collected is written in the ring. */
    int32_t nextRingPosition() const noexcept;
    /** The host road of a batch kept in the ring alone: n samples from done on, input into the ring and the
        delayed input out, channel for channel as the batches would carry them. */
    void copyThroughRing(float* const* channels, int32_t done, int32_t n, int32_t numIn, int32_t inCh, int32_t outCh,
                         int32_t numOut) noexcept;
    /** A whole host block of a resting graph kept in the ring: copies it through the ring at once and meets
        its batch boundaries; false (nothing done) when a boundary in it may not rest or it is too long. */
    bool restBlockInRing(float* const* channels, int32_t count, int32_t numIn, int32_t inCh, int32_t outCh,
                         int32_t numOut) noexcept;
    /** Replays the input the graph missed (at most kRestReplaySeconds) and leaves rest. */
    void wakeFromRest(int32_t numIn) noexcept;
    /** After a batch the graph ran: counts outputs equal to the delayed input and enters rest after enough. */
    void noteGraphOutput(int32_t numIn, bool audible) noexcept; // a batch that is not audible was cleared
    /** Copies the 64 ring samples of each channel that start `back` samples before the current batch. */
    void readRing(int32_t back, Block::cAudioBatchBuffer& into, int32_t channels) const noexcept;
    /** The graph's part of a prepare: links the host's input and the output, sizes the batches, prepares every
        block and its ports, rebuilds the drive lists and the ring of recent input (allocates). */
    void prepareGraph(int32_t numIn, int32_t numOut, size_t midiRoom);
    /** Prepares a block a script built after the graph was prepared (its `process` or a change hook on the
        audio thread) at the graph's rate and MIDI room, with its ports, as the graph's prepare would have. */
    void prepareBuiltBlock(const Block::pBlock& block);
    /** Adopts the newest root published, when "AudioRootPtr" names a publication not adopted yet; the root let
        go of goes back to the hand-over, to be freed on the publisher's thread. */
    void updateAudioRoot();
    /** Files the link from the audio-in block's "out" to the root's "inAudio" when that port exists and it is missing. */
    void linkAudioInToRoot();
    /** Undoes the link filed by linkAudioInToRoot. */
    void unlinkAudioIn() noexcept;
    /** Drops the caller's hold of block. The last hold of a block on the audio thread parks it in the retired
        list, its drive entries (its children's too) switched off, for the idle to free; elsewhere, or when
        the list is full (counted), the block dies here. */
    void letGoOfBlock(Block::pBlock& block) noexcept;
    /** Resolves "AudioDebugMonitorPort" against the current root. */
    void resolveMonitorConnection();
    /** Runs the boot script under the boot limits and learns whether it defines `process`; a failing script gives
        one alert. Afterwards every call gets the audio thread's budget. */
    void runBootScript(const cAudioBootScript& script);
    /** Delivers the queued notifications of the engine's handles and of the adopted root's, parameters first. */
    void deliverQueuedNotifications();
    /** Calls the Lua model sync and hooks with tickRate ticks a second; failures are counted, never thrown. */
    void sendLuaNotifications(bool tick, float tickRate) noexcept;
    /** Offline: delivers queues and notifications until "LoadingData" is 0 or the time limit passes. */
    void waitForLoadingData();
    /** Reads a float key. */
    float getKey(int id) const noexcept { return fStore->getFloat(id); }
    /** Writes a float key. */
    void setKey(int id, float value) const { fStore->setFloat(id, value); }

    pAudioEngineEnvironment fEnvironment;
    Model::pStore fStore;
    Model::ObserverHandle fParamObserverHandle;
    Model::ObserverHandle fObserverHandle;
    Block::pDriveManager fDriveManager;
    Block::pBlockFactory fBlockFactory;
    Block::cConnection fOutputConnection;
    Block::pBlock fRoot;
    Block::pBlock fAudioIn;
    Block::cConnection fInputLink;           // audio-in "out" -> root "inAudio", as filed (no ends when absent)
    std::shared_ptr<Block::cAudioRootHandOver> fHandOver;
    uint64_t fAdoptedToken = 0;              // the last token taken from the hand-over
    // The services of a root taken from the hand-over (its own handles and drive manager, delivered and ticked
    // beside the engine's own); null while the engine's own root plays.
    Block::pAudioRoot fAdoptedRoot;
    Block::cConnection fMonitorConnection;
    std::shared_ptr<iLuaWithModel> fLua;
    bool fHasProcess = false;
    pTamberGlobals fGlobals;
    Block::cAudioBatchBuffer fOutputBatch;
    Block::cAudioBatchBuffer fInputBatch;
    int32_t fInputFill = 0;
    std::vector<uint64_t> fPushedMidiEvents;
    bool fSyncEveryBatch = false;
    Model::cFloatWrap fMonitorSetCountMax;
    Model::cFloatWrap fMonitorGetCountMax;
    Model::cFloatWrap fProcessDriveMul;
    Model::cFloatWrap fModelSyncDriveEnable;

    int fTimeStampId = -1;
    int fSampleRateId = -1;
    float fSampleRate = 0.0f;
    int fHostTempoId = -1;
    int fHostTimeSignId = -1;
    int fHostTimeSignRatioId = -1;
    int fHostIsPlayingId = -1;
    int fHostPositionId = -1;
    int fHostResyncPositionId = -1;
    int fHostResyncBeatPositionId = -1;
    int fHostResyncTimeStampId = -1;
    int fHostPositionBeatId = -1;
    int fHostPositionFracId = -1;
    int fHostMarkFirstBeatId = -1;
    int fHostFirstBeatOffsetId = -1;
    int fFreeRunningModeId = -1;
    int fForceResyncId = -1;
    int fOverrideHostTransportId = -1;
    int fNumInChannelsId = -1;
    int fNumOutChannelsId = -1;
    int fAudioRootPtrCountId = -1;
    int fIsOfflineId = -1;
    int fLoadingDataId = -1;
    int fAudioDebugMonitorPortId = -1;
    int fVerboseTraceAudioId = -1;

    int32_t fRootInChannels = 0;
    int32_t fRootOutChannels = 0;
    uint32_t fGraphEdits = 0;     // blocks made and connections filed through the procedures (it only counts on)
    size_t fPreparedMidiRoom = 0; // the MIDI room the graph got at its last prepare; 0 before the first
    double fFreeRunFraction = 0.0;
    int32_t fFreeRunTicks = 0;
    float fLastOverride = 0.0f;
    int32_t fTimeStamp = 0;
    double fHostPosition = 0.0;              // ticks; the store keeps it as float
    float fPublishedHostPosition = 0.0f;     // what was last written to "HostPosition"
    int32_t fLoadingDataWaitLimitMs = kLoadingDataWaitLimitMs;
    uint32_t fStressCountState = 0x9E3779B9u; // the stress mode's counts ("ProcessDriveMul" 0); never 0
    bool fListening = false;                 // the engine listens to "AudioDebugMonitorPort"

    // The resting graph's state: a ring of the collected input, channel after channel, a whole number of
    // batches long; position of the current batch; how much is recorded; the run of batches that matched.
    struct cRestState
    {
        std::vector<float> ring;
        int32_t channels = 0;
        int32_t length = 0;       // samples per channel
        int32_t position = 0;     // where the current batch starts
        int64_t recorded = 0;     // samples recorded since prepare
        int32_t matchedRun = 0;   // batches in a row whose output was the delayed input
        int32_t replayBatches = 0;
        int32_t entryBatches = 0;
        bool resting = false;
        bool stampUnpublished = false; // rested batches moved the time stamp on without writing it
        int32_t delay = 0;        // the graph delay played while resting
        int32_t numIn = 0;        // the host's input count when rest began
        uint32_t graphEdits = 0;  // fGraphEdits when rest began: a script that edits the graph wakes it
        int64_t restedBatches = 0;
        int64_t silentRun = 0;        // input samples in a row, whole batches, that were all +0
        int64_t silenceEntry = 0;     // silentRun from which the graph may rest without the switch
        // While resting, the batch being collected goes straight from the host into the ring and the host's
        // output straight from the ring (the input and output batches are left as they are).
        bool direct = false;
    };
    cRestState fRest;
    Model::cFloatWrap fSkipRestingGraph;
    Model::cFloatWrap fLatencySamples;
    // The keys the host road reads every block: they change seldom, so a read leaves the store alone until
    // somebody (this engine too) writes them.
    Model::cWatchedFloat fWatchedNumIn;
    Model::cWatchedFloat fWatchedNumOut;
    Model::cWatchedFloat fWatchedHostPosition;
    Model::cWatchedFloat fWatchedHostIsPlaying;
    Model::cWatchedFloat fWatchedOverride;
    Model::cWatchedFloat fWatchedHostTempo;
    Model::cWatchedFloat fWatchedForceResync;

    // What the audio thread let go of, freed by the idle.
    Block::cRetiredBlocks fRetiredBlocks;
    // What the audio thread only counts; idle reports it.
    cAudioThreadFailures fScriptFailures;
    cAudioThreadFailures fRetireFailures;
    std::shared_ptr<cAudioThreadFailures> fGraphFailures = std::make_shared<cAudioThreadFailures>();
};
