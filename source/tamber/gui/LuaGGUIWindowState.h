#pragma once
// What a Lua GUI window holds: its store views and ids, its Lua state, its
// resource tables, back buffer, dirty rectangles, jobs, locks and draw-pass
// bookkeeping. Only the window's own files include this; everyone else sees
// the window through LuaGGUIWindow.h.
//
// The members are destroyed in the reverse order of their declaration, so the
// store outlives its listeners and the Lua state outlives every view.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/midi/MidiFilterMapWithModel.h"
#include "platform/model/ModelArray.h"
#include "platform/model/ModelWraps.h"
#include "tamber/analytics/Analytics.h"
#include "tamber/gui/CheckStopExecutor.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/beats/BeatsDB.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/SharedMemoryData.h"
#include "tamber/engine/TamberAudioEngineHandOver.h"
#include "tamber/gui/ModelPtrSlot.h"
#include "tamber/gui/RetiredList.h"
#include "tamber/gui/MidiTakeRecorder.h"
#include "tamber/gui/SampleBufferEntry.h"
#include "tamber/resources/ResourceLock.h"
#include "tamber/gui/StatePointGrid.h"
#include "tamber/samples/SampleDatabase.h"
#include "tamber/samples/TransientAnalysis.h"

/** The process-wide services for a procedure; throws "<procedure>: no global services" when there are none. */
pTamberGlobals requireTamberGlobals(const char* procedure);
class cHttpDownloadAsync;
class iResourceMonitor;
struct cRunProcPrefixTurn;

/** Elapsed-time bookkeeping of the draw or mouse path, switched by "MeasurePerformance". */
struct cTimeMeter
{
    bool on = false;
    int32_t depth = 0;
    int64_t count = 0;
    int64_t start = 0;
    int64_t total = 0;
    int64_t maximum = 0;
};

/** A cloud folder as the window keeps it: the idle tick of its last list request and its files' revisions. */
struct cSharedPresetList
{
    int32_t stamp = 0;
    std::map<std::string, int32_t> entries;
};

/** Everything one window holds; made with the window, before its constructor's body runs. */
struct cLuaGGUIWindow::cState
{
    /** The state of a window for instance; verboseShown is the trace flag at construction. */
    cState(iTamberInstance* instance, bool verboseShown) : fInstance(instance), fVerboseShown(verboseShown) {}
    cState(const cState&) = delete;
    cState& operator=(const cState&) = delete;

    Model::pStore fStore;
    std::shared_ptr<cLuaWithModelConnection> fLua;
    PlugWrap::iHostGUI* fHostGUI = nullptr;
    iTamberInstance* fInstance = nullptr;
    bool fIsRetina = false;

    Model::cFloatWrap fDrawPerf;
    Model::cFloatWrap fRetina;
    Model::cFloatWrap fRetinaOverride;
    Model::cFloatWrap fUseStandardRGBColorSpace;
    Model::cFloatWrap fBigDebugEnable;
    Model::cFloatWrap fResourceCacheUsage;
    Model::cFloatWrap fResourceCacheMaxUsage;
    Model::cFloatWrap fZoom;
    Model::cFloatWrap fDragDropActive;
    Model::cFloatWrap fMouseX;
    Model::cFloatWrap fMouseY;
    Model::cFloatWrap fMouseDown;
    Model::cFloatWrap fRMouseDown;
    Model::cFloatWrap fMMouseDown;
    Model::cFloatWrap fMousePosChange;
    Model::cFloatWrap fMouseWheelX;
    Model::cFloatWrap fMouseWheelY;
    Model::cFloatWrap fMouseWheelReverse;
    Model::cFloatWrap fShiftKeyDown;
    Model::cFloatWrap fControlKeyDown;
    Model::cFloatWrap fAltKeyDown;
    Model::cFloatWrap fCmdWinKeyDown;
    Model::cFloatWrap fGuiWindowIsOpen;
    Model::cStringWrap fKeyEventData;
    Model::cFloatWrap fIdleFps;
    Model::cFloatWrap fDrawFps;
    Model::cFloatWrap fVerboseTrace;
    Model::cFloatWrap fDebugRenderArea;
    Model::cFloatWrap fDrawBackground;
    Model::cFloatWrap fUseAsyncDrawer;
    Model::cFloatWrap fOpenGLEnabledForWindow;
    Model::cStringWrap fMainBackground;
    int32_t fBackgroundBitmapId = -1;
    Model::cStringWrap fTextEditorText;
    Model::cFloatWrap fTextEditorIsEditing;
    std::vector<std::shared_ptr<cTamberGUIBitmap>> fBitmapBuffers;
    // The most the pixel arrays of all bitmap buffers in the table may take together.
    int64_t fBitmapBufferLimitBytes = kDefaultBitmapBufferLimitBytes;
    std::vector<std::shared_ptr<iSharedUserResource>> fBitmaps;
    std::vector<std::shared_ptr<iSharedUserResource>> fFonts;
    // The root under construction and what only its blocks use (their handles, drive manager and the claims on
    // the store objects made for them); handed over together. The services go after the blocks.
    Block::pAudioRoot fRootServices;
    Block::pBlock fRootBlock;
    // "AudioRootPtrCount" once the window listens to it (the engine's adoptions), else -1.
    int32_t fAudioRootCountId = -1;
    // Sample-data hand-overs to the audio side, keyed by the id of the count object that acknowledges them.
    std::map<int32_t, cModelPtrSlot<cSampleDataHolder>> fSampleDataSlots;
    std::vector<std::shared_ptr<cWebBrowserData>> fWebBrowsers;
    // Declared before the pool, so they go after it: the pool has waited for the running ones by then.
    std::map<int32_t, std::unique_ptr<OrboThreads::ThreadPoolJob>> fJobs;
    // Jobs a script deleted while they ran: no id any more, destroyed once they have left the pool.
    cRetiredList<std::unique_ptr<OrboThreads::ThreadPoolJob>> fRetiredJobs;
    int32_t fNextJobHandle = 0;
    // Finished jobs let go of to keep at most kMaxFinishedJobs.
    uint64_t fDroppedJobCount = 0;
    // Jobs runProc refused because kMaxUnfinishedJobs were queued or running.
    uint64_t fRefusedJobCount = 0;
    // Per model prefix, which of its jobs writes the prefix's status objects (the newest).
    std::map<std::string, std::shared_ptr<cRunProcPrefixTurn>> fJobPrefixTurns;
    // True while idle runs, so the idle procedure called from the script's own idle does not recurse.
    bool fIdleRunning = false;
    std::unique_ptr<OrboThreads::ThreadPool> fThreadPool = std::make_unique<OrboThreads::ThreadPool>();
    cCheckStopExecutor fCheckStop;
    // Made with the window; its thread is stopped first thing in the teardown, before any member it draws with.
    std::unique_ptr<cBackgroundDrawer> fBackgroundDrawer = std::make_unique<cBackgroundDrawer>();
    int32_t fTimeStampId = -1;
    int32_t fSampleRateId = -1;
    int32_t fHostTempoId = -1;
    int32_t fHostPositionId = -1;
    int32_t fHostIsPlayingId = -1;
    int32_t fHostIsDrivingId = -1;
    float fLastHostPosition = -1.0f;
    float fLastTimeStamp = 0.0f;
    int32_t fHostCheckCountdown = 4;
    // The MIDI take, made at the first idle (after construction made its store objects).
    std::unique_ptr<cMidiTakeRecorder> fMidiTake;
    // setRecordedMidiEventsFromMidiText's event bytes, reused from call to call.
    std::vector<uint8_t> fRecordedMidiBuffer;
    int32_t fRecordingMidiId = -1;
    int32_t fRecordedMidiTextId = -1;
    int32_t fHostTimeSignRatioId = -1;
    int32_t fRecordedMidiEventsId = -1;
    int32_t fRecordedMidiBeatLengthId = -1;
    int32_t fRecordedMidiPositionId = -1;
    int32_t fRecordingMidiStopOnRewindId = -1;
    int32_t fRecordingMidiStopOnHostStopId = -1;
    int32_t fRecordedMidiTrimBegSecsId = -1;
    int32_t fRecordedMidiTrimEndId = -1;
    int32_t fCommandLineId = -1;
    int32_t fTotalBytesDownloadedId = -1;
    int32_t fCurrentDownloadSpeedId = -1;
    int32_t fCurrentDownloadStateId = -1;
    int32_t fCurrentDownloadFileId = -1;
    int32_t fCurrentDownloadHashId = -1;
    int32_t fCurrentBytesDownloadedId = -1;
    int32_t fCurrentBytesToDownloadId = -1;
    bool fBootDone = false;
    sdBitmap fBackBuffer;
    int32_t fBackBufferWidth = 0;
    int32_t fBackBufferHeight = 0;
    int32_t fWindowWidth = 0;
    int32_t fWindowHeight = 0;
    Model::ObserverHandle fObserverHandle;    // handle A
    Model::ObserverHandle fLuaObserverHandle; // handle B: the Lua connection's
    std::vector<cWindowRect> fInvalidRects; // new rectangles, gathered since the last send
    std::vector<cWindowRect> fPaintRects;   // sent rectangles, invalidated and not yet drawn
    Model::cFloatWrap fForceDoOneLuaPass;
    Model::cFloatWrap fNumDrawingPasses;
    Model::cFloatWrap fForceOsClipRect;
    // The draw-rate measurement behind "TamberDrawFps" (milliseconds; 0 = not yet stamped).
    double fDrawRateFirst = 0.0;
    double fDrawRatePrevious = 0.0;
    double fDrawRateMs = 0.0;
    int32_t fDrawRateFrames = 0;
    double fDrawRateReported = 0.0; // when "TamberDrawFps" was last written
    Model::cFloatWrap fPlugWidth;
    Model::cFloatWrap fPlugHeight;
    int32_t fIdleCounter = 0;
    Model::cFloatWrap fIdleTimerTick;
    int32_t fTraceTextCursor = 0;
    std::map<std::string, cSharedPresetList> fSharedPresetLists;
    int32_t fSharedPresetsListId = -1;
    int32_t fMeasurePerformanceId = -1;
    int32_t fFlushIdleObserverEnableId = -1;
    cTimeMeter fDrawMeter;
    cModelArray fDrawTimeHistory;
    cTimeMeter fMouseMeter;
    cModelArray fMouseTimeHistory;
    cModelArray fProcessTimeHistory;
    Model::ObserverHandle fInstanceQueuedHandle;
    Model::ObserverHandle fInstanceHandle;
    Block::pDriveManager fDriveManager;
    bool fVerboseShown = false;
    std::unordered_set<std::string> fAutoReleaseLocks;
    std::map<std::string, std::shared_ptr<OrboThreads::MutexLock>> fHeldMutexes;
    std::map<std::string, pResourceLock> fHeldResourceLocks;
    std::recursive_mutex fBitmapLock;
    // Guards fWavePointCache: drawWaveform reads an entry while the waveform procedures create or refill it.
    std::recursive_mutex fWavePointCacheLock;
    std::recursive_mutex fFontLock;
    std::recursive_mutex fStatePointLock;
    // The draw lists' clip stacks: one for the back buffer (draw pass and background drawer, which never walk
    // at once), one for bitmap buffers, so a walk into a buffer never pops what a back-buffer walk pushed.
    std::vector<tClipRect> fClipStack;
    std::vector<tClipRect> fBitmapBufferClipStack;
    // The pushes past each stack's depth limit that were not recorded (see cDrawListContext::clipPushesIgnored).
    size_t fClipPushesIgnored = 0;
    size_t fBitmapBufferClipPushesIgnored = 0;
    cDelayReverbGraph fDelayReverbGraph;
    std::mutex fDelayReverbGraphLock;
    // The interpreter errors of painting already shown: each is shown once, not at every pass of every paint, until
    // a paint interprets its draw lists without one (the draw list changed). A script builds its list anew for each
    // pass, often from the pass's clip, so the list's bytes alone cannot tell a change. Painting runs on the message
    // thread or the drawer's.
    std::mutex fDrawListErrorLock;
    std::set<std::string> fDrawListErrorsShown;
    bool fDrawListErrorInPaint = false;
    std::unordered_map<int32_t, cWaveFormDrawer> fWavePointCache;
    // Its budget (the tests lower it) and the entries let go of for it, under fWavePointCacheLock as well.
    size_t fWavePointMaxEntries = kMaxWavePointEntries;
    uint64_t fWavePointMaxBytes = kMaxWavePointBytes;
    uint64_t fDroppedWavePoints = 0;
    // The shared memory blocks the window has touched, by the scripts' names; the teardown removes its instance's.
    std::map<std::string, cSharedMemoryData> fSharedMemory;
    // The block locks a shared memory procedure holds while it runs, by resource key.
    std::map<std::string, pResourceLock> fSharedMemoryLocks;
    std::shared_ptr<Model::iCache> fCache;
    std::map<std::string, cProcEntry> fProcs;
    // What the idle applied last of the cache limit and the colour space, so it re-applies only after a change.
    float fAppliedCacheMaxUsage = 0.0f;
    float fAppliedColorSpace = 0.0f;
    bool fColorSpaceApplied = false;

    // The draw pass (LuaGGUIWindowDraw.cpp).
    struct cPendingAlert
    {
        std::string text;
        bool asGUIException = false; // through the GUI exception report, else a plain alert
    };
    std::function<double()> fDrawClock;
    uint32_t fDebugRandom = 0x2545F491u;
    std::vector<cPendingAlert> fPendingDrawAlerts;

    // Resource monitors and HTTP requests (LuaGGUIWindowResourceMonitorProcs.cpp, LuaGGUIWindowHttpProcs.cpp).
    // The monitor table by name; a background notification job reads it while the script may change it.
    std::mutex fResourceMonitorsLock;
    std::map<std::string, std::shared_ptr<iResourceMonitor>> fResourceMonitors;
    // One asynchronous request runs at a time; the newest asked for meanwhile waits, not started, until an idle
    // finds the running one ended. The alert of a request that had to wait shows once until the window's requests
    // are all done.
    std::shared_ptr<cHttpDownloadAsync> fHttpDownload;
    std::shared_ptr<cHttpDownloadAsync> fQueuedHttpDownload;
    bool fHttpWaitAlertShown = false;
    // The longest an httpRequest may hold the message thread, in milliseconds.
    int64_t fHttpRequestTimeLimitMs = 60 * 1000;

    // Wave data (LuaGGUIWindowSampleProcs.cpp): the loaded-sample table, only ever appended to and one row per
    // resource, and the state of the loop analysis.
    std::vector<cSampleBufferEntry> fSampleBuffers;
    cTransientAnalysis fTransientAnalysis;

    // The beat library (LuaGGUIWindowBeatProcs.cpp), its group index kept for the variant lists.
    cBeatsDB fBeatsDB = [] {
        cBeatsDB db;
        db.indexGroups = true;
        return db;
    }();
    // Where the last search wrote its list, and with which grid switch: the list names records by index, so an
    // erase writes it again from the renumbered results.
    bool fBeatQueryListed = false;
    std::string fBeatQueryPrefix;
    bool fBeatQueryGridEnable = false;
    // Usage reports (LuaGGUIWindowAnalyticsProcs.cpp): the reporter, empty unless the user agreed, and the services
    // its transfers need, kept until it is gone.
    pTamberGlobals fAnalyticsServices;
    std::unique_ptr<iAnalytics> fAnalytics;
    // Set (from any thread) once the reporter's emitter was told the consent is gone, which silences it for good,
    // even when the user agrees again before the next procedure.
    std::shared_ptr<std::atomic<bool>> fAnalyticsSilenced;
    // MIDI filter maps (LuaGGUIWindowMidiProcs.cpp): only ever appended to, so a map's handle is its position.
    std::vector<std::shared_ptr<cMidiFilterMapWithModel>> fMidiFilterMaps;
    // The prefix and table text each map was made from, by handle: the same pair is answered with the same map.
    std::vector<std::pair<std::string, std::string>> fMidiFilterMapSources;
    // sendMidiEvent (LuaGGUIWindowMidiProcs.cpp): the events it dropped at an object's cap, whether this run of drops
    // was traced, and per object id the note-ons dropped by channel and key whose note-offs are still to come.
    uint64_t fDroppedMidiEvents = 0;
    bool fMidiDropNoted = false;
    std::map<int32_t, std::vector<uint32_t>> fDroppedNoteOns;
    // The sample map (LuaGGUIWindowSampleMapProcs.cpp): the rows loaded by the scripts' queries, and their dots,
    // which only the holder of fStatePointLock touches; that lock is taken before any of the database's.
    cSampleDatabase fSampleDatabase;
    cStatePointGrid fStatePointGrid;
    // The names of the rows the dots were made from: a load keeps the dots until the next filter, and a dot whose
    // row now holds another sample names nothing.
    std::vector<std::string> fStatePointNames;
    // The longest a load of the sample map may take, in milliseconds.
    int64_t fSampleMapLoadTimeLimitMs = kSampleMapLoadTimeLimitMs;
};
