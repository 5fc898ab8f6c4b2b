#pragma once
// The Lua GUI window of one plug-in instance. It lives from the instance's
// boot to its end, whether or not an editor is open: it keeps its state in
// about ninety named store objects (found or created when it is built) and in
// its own members, runs the GUI scripts in a Lua state of its own, and gives
// those scripts its named procedures through `cpp:proc`.
//
// Built and used on the host's message thread. The procedure table is filled
// once in the constructor and only read afterwards.
//
// Its code is split by subject, each file opening with what it holds and on
// which threads: the table and dispatch (LuaGGUIWindowProcs.cpp), then one file
// per family of procedures, LuaGGUIWindow<Family>Procs.cpp: AudioGraph (roots
// and sample data handed to the engine), Sample (the loaded wave data), SampleMap
// (the database and the dot grid), Analysis ("runTsne", "runTsneDump" as script
// jobs), Beat, Midi, Recorder, Preset, Cloud, Http, Analytics, Job, File, Lock,
// Bitmap, SharedMemory and others; beside them construction, draw pass, input,
// idle (LuaGGUIWindowFlush.cpp, LuaGGUIWindowTransport.cpp) and teardown. The
// private state only those files include is LuaGGUIWindowState.h. Locks: the
// sample-map lock (fStatePointLock, under which draw-list opcode 1025 draws the
// dots) comes before any lock of the sample database; the waveform entries
// change only under fWavePointCacheLock, which the draw record drawWaveform
// holds while it paints.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "platform/PlugWrap/PlugInterfaces.h"
#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockSystemInterfaces.h"
#include "platform/model/Model.h"
#include "platform/model/ModelCache.h"
#include "platform/model/ModelPlugState.h"
#include "platform/model/ModelProgress.h"
#include "tamber/gui/BackgroundDrawer.h"
#include "tamber/gui/DrawListContext.h"
#include "tamber/gui/TamberInstanceInterface.h"
#include "tamber/gui/WaveFormDrawer.h"
#include "tamber/gui/WebBrowserData.h"
#include "tamber/lua/LuaWithModel.h"
#include "tamber/resources/ResourceLock.h"
#include "utilities/OrboThreadPool.h"
#include "utilities/OrboThreads.h"

class cBeatsDB;
class cMidiFilterMapWithModel;
class cLuaWithModelConnection;
class cHttpDownloadAsync;
class cTamberGUIBitmap;
class cTamberSampleData;
struct cSampleBufferEntry;
class iSharedUserResource;
class iResourceMonitor;

/** Process-wide: drawing contexts use the standard RGB colour space (true until a window says otherwise). Linux
    drawing has no colour-space choice, so nothing reads it for drawing; it mirrors the user's marker. */
extern std::atomic<bool> gUseStandardRGBColorSpace;
/** Process-wide: the popup text editor opens as a modal window of its own rather than inside the editor. */
extern std::atomic<bool> gPopupTextEditorOpensModalWindow;

/** Answers whether the main display is a high-density one; the editor installs it. */
using tHiDpiDisplayQuery = bool (*)();
/** Installs the display query (null: none, the headless answer false). */
void setHiDpiDisplayQuery(tHiDpiDisplayQuery query);
/** Whether the main display is high-density: asked once, then the first answer is kept. */
bool isHiDpiDisplay();

/** A rectangle in window units. */
struct cWindowRect
{
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

/** The most a window's bitmap buffers take together at first: room for two buffers of the largest image. */
constexpr int64_t kDefaultBitmapBufferLimitBytes = int64_t(512) << 20;

/** One procedure scripts may call: what runs, and whether a background job may run it. */
struct cProcEntry
{
    std::function<void(const LuaBind::LuaValueList&, LuaBind::LuaValueList&)> procedure;
    bool allowInJob = false;
};

class cLuaGGUIWindow : public PlugWrap::iGUI, public iHardCodedLuaListener, public Model::iObserver
{
public:
    /** A member procedure: reads its arguments from position 1 on and appends its results. */
    using tMemberProc = void (cLuaGGUIWindow::*)(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** A member procedure that also takes the fixed mode text it was registered with. */
    using tMemberProcWithMode = void (cLuaGGUIWindow::*)(const LuaBind::LuaValueList& args,
                                                         LuaBind::LuaValueList& results, std::string mode);

    /**
     * Builds the window: its store objects, its Lua state, font 0, the "luaInit" scripts and "GUIBoot.lua". Every
     * failure after the members exist is shown in an alert and construction returns normally.
     */
    cLuaGGUIWindow(iTamberInstance* instance, const Model::pStore& store, const Model::ObserverHandle& firstHandle,
                   const Model::ObserverHandle& secondHandle, const Block::pDriveManager& driveManager);
    /** Gives the script its closeApp, runs the end-of-entry routine, asks the jobs to exit and waits until every
        one has left the pool (warning once a second after the first), then frees the members in reverse order. */
    ~cLuaGGUIWindow() override;

    cLuaGGUIWindow(const cLuaGGUIWindow&) = delete;
    cLuaGGUIWindow& operator=(const cLuaGGUIWindow&) = delete;

    // PlugWrap::iGUI. The input entries do nothing while an alert shows, end in the end-of-entry routine and show
    // what they catch in an alert.
    /** "MouseX", "MouseY", then "MousePosChange" = x * 1000 + 1000 + 1000 + y. */
    void mouseMove(float x, float y) override;
    /** "MouseDown" (left) or "RMouseDown" (right) = 1; the middle button is ignored. */
    void mouseDown(float x, float y, PlugWrap::eButton button) override;
    /** "MouseDown" (left) or "RMouseDown" (right) = 0; the middle button is ignored. */
    void mouseUp(float x, float y, PlugWrap::eButton button) override;
    /** Adds the deltas to "MouseWheelX" and "MouseWheelY"; "MouseWheelReverse" = -1 or 1. */
    void mouseWheelMove(float x, float y, float deltaX, float deltaY, bool reversed) override;
    /** "KeyEventData", then the script's keyEvent('keyDown'|'keyUp'|'keyRepeat'); true when it handled the key. */
    bool keyEvent(PlugWrap::eKeyEventType type, const std::string& keyName) override;
    /**
     * The paint entry: repaints the rectangles the window asked the editor for (or the host's, see
     * "ForceOsClipRect") from the script's draw lists, at single or double resolution (retina receives which),
     * directly or through the background drawer, and appends the changed regions of the back buffer to
     * dirtyRects. Catches every error; its alerts wait for the next idle.
     */
    void draw(int32_t x, int32_t y, int32_t width, int32_t height, std::vector<cDirtyRect>& dirtyRects,
              float pixelScale, bool& retina) override;
    /** A mouse move to x, y, then the script's mouseFilesDropped with one UTF-8 path per file. */
    void filesDropped(float x, float y, const std::vector<std::wstring>& paths) override;
    /** "TextEditorText" in UTF-8, then "TextEditorIsEditing" 0 when finished, else 1. */
    void setTextEditResult(const std::wstring& text, bool finished) override;
    /** Remembers the size; the back buffer follows at the next setRetina. */
    void setWindowSize(int32_t width, int32_t height) override;
    /** "OpenGLEnabledForWindow" = 1 or 0. */
    void setOpenGLEnabled(bool enabled) override;

    // The window's own operations.
    /** Re-creates the back buffer at the window size (scale 2 when hiRes) when the flag or the size changed or when
        forced, and queues the whole window. hiRes at a size whose double-density image passes the image limit
        while its single one does not gives scale 1; a size beyond the limit even so leaves the window without one. */
    virtual void setRetina(bool hiRes, bool force);
    /** One delivery round: the scripts' and the window's queued notifications, else the calls deferred with
        doLater; the number delivered or run. */
    virtual int flush();
    /** The message-thread idle: modifier keys, tick, trace lines, one command line, deliveries, cache limit, the
        script's idle, the colour space; then the end-of-entry routine. Failures are shown in an alert. */
    virtual void idle();
    /** Opens towards an editor: keeps hostGUI, re-creates the web views, runs the script's openWindow, sends. */
    virtual void openWindow(PlugWrap::iHost* host, PlugWrap::iHostGUI* hostGUI);
    /** Closes towards the editor: forgets it, runs the script's closeWindow, drops web views and back buffer.
        An error of the script's handler is thrown after the rest of the close has run. */
    virtual void closeWindow();

    // Flush, dirty rectangles and web views.
    /** Flushes until a round delivers nothing (at most 200 working rounds), then runs the script's hover update. */
    void GUIFlush();
    /** The end of the idle and of every input entry: GUIFlush, the release of the global locks marked for it,
        then sendDirtyRects. */
    void endEntryPoint();
    /** Clips a rectangle to the applied size and merges it into the new rectangles (nothing while 0 x 0). */
    void addDirtyRect(int32_t x, int32_t y, int32_t width, int32_t height);
    /** Moves the new rectangles into the sent ones and invalidates every sent rectangle at the editor (nothing
        while closed: the new ones wait for the next opening). */
    void sendDirtyRects();
    /** Creates record's view at the editor when it has none and goes to its address (nothing without hostGUI). */
    void openWebBrowser(cWebBrowserData& record, PlugWrap::iHostGUI* hostGUI);
    /** Appends a web-view record; its index is the web view's id. */
    size_t addWebBrowser(std::shared_ptr<cWebBrowserData> record);
    /** The web-view records by id. */
    const std::vector<std::shared_ptr<cWebBrowserData>>& getWebBrowsers() const noexcept;
    /** The editor interface while open, else null. */
    PlugWrap::iHostGUI* getHostGUI() const noexcept;
    /** Dirty rectangles gathered since the last send. */
    const std::vector<cWindowRect>& getNewRects() const noexcept;
    /** Rectangles invalidated at the editor and not yet drawn. */
    const std::vector<cWindowRect>& getSentRects() const noexcept;
    /** The back buffer's size in window units (0 x 0 while closed). */
    int32_t getAppliedWidth() const noexcept;
    int32_t getAppliedHeight() const noexcept;
    /** The back buffer the draw pass paints into. */
    const sdBitmap& getBackBuffer() const noexcept;
    /** The drawer the asynchronous draw pass feeds. */
    cBackgroundDrawer& getBackgroundDrawer() noexcept;

    // Input helpers, global locks and jobs.
    /** The id of the text object name, created with defaultText when missing; with withAudioToGui also a float
        companion name + ".AudioToGui", created at 1 when missing (an existing one is left as it is). */
    static int32_t findOrCreateModelObject(const Model::pStore& store, const char* name, const char* defaultText,
                                           bool withAudioToGui);
    /** Keeps a taken global lock under name until a procedure, the end of an entry or the window releases it. */
    void holdGlobalLock(const std::string& name, std::shared_ptr<OrboThreads::MutexLock> lock);
    /** Marks the global lock name for release when the current entry point ends. */
    void releaseGlobalLockAtEntryEnd(const std::string& name);
    /** Whether the window holds the global lock name. */
    bool isGlobalLockHeld(const std::string& name) const;
    /** Runs job on the window's pool, which the window keeps under the returned handle until it is deleted, or
        until it has finished and a later start finds more than kMaxFinishedJobs finished jobs. */
    int32_t startJob(std::unique_ptr<OrboThreads::ThreadPoolJob> job);
    /** The most finished jobs a start leaves the window for its scripts; past it the oldest finished ones go. */
    static constexpr size_t kMaxFinishedJobs = 256;
    /** The most jobs the window's pool may hold queued or running when runProc starts one; past it runProc refuses. */
    static constexpr size_t kMaxUnfinishedJobs = 256;
    /** The most bytes the argument copies of the jobs not yet run may take together with a new one's; past it
        runProc refuses (a job started when no other one holds any). */
    static constexpr uint64_t kMaxUnfinishedJobBytes = uint64_t(256) << 20;
    /** The most waveform entries a window keeps: far more than it shows at once. */
    static constexpr size_t kMaxWavePointEntries = 256;
    /** The most bytes the waveform entries' samples and pyramids take together (the newest may pass it alone). */
    static constexpr uint64_t kMaxWavePointBytes = uint64_t(256) << 20;
    /** The most MIDI filter maps a window makes. */
    static constexpr size_t kMaxMidiFilterMaps = 64;
    /** The stop check of the window's jobs. */
    Model::iCheckStop& getCheckStop() noexcept;
    /** Milliseconds the destructor waits for a job before each warning. */
    static constexpr int32_t kJobWaitMs = 1000;

    /** Runs procedure name on the caller's thread; an unknown name throws "No such proc: <name>". */
    void proc(const std::string& name, const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results) override;
    /** Store changes the window listens to: hand-overs adopted (user ids 0 and 1), "MainBackground" (2) and
        "MeasurePerformance" (3); other user ids do nothing. */
    void objectChanged(int id, int userId) override;

    /**
     * Tells whether a bitmap or font file for name exists in domain: a three-letter extension is dropped, then
     * ".png", ".jpg", ".tga" (or their "_2x" forms for retina) are tried in order. found holds the last name tried.
     */
    bool findBitmapResource(const char* domain, const char* name, bool flat, std::string& found, bool retina);

    /**
     * Loads a bitmap spec (a resource name with '|' commands) as a pair of cache entries, single and double
     * resolution, without decoding; answers its id (an existing pair's when the same pair is there), −1 when
     * no file is found.
     */
    int32_t loadBitmap(const std::string& domain, const std::string& spec, bool flat);
    /** The bitmap or bitmap buffer an id names, held by holder; null when none (see cDrawListContext). */
    cTamberGUIBitmap* getBitmapBuffer(int32_t id, cUseCachedResourceInScope<cTamberGUIBitmap>& holder);
    /**
     * The context the interpreter draws with: this window's tables and locks, and the clip stack of the back
     * buffer (the draw pass and the background drawer) or of the bitmap buffers.
     */
    cDrawListContext getDrawListContext(bool bitmapBuffers);
    /**
     * Interprets count floats of a draw list (floats is its whole storage, the spare floats included) and its
     * texts onto destination. When painting (not a bitmap buffer), an error already shown is traced instead of
     * thrown again, until a paint interprets its draw lists without an error.
     */
    void drawFromFloatSpec(sdBitmap& destination, int32_t count, const std::vector<float>& floats,
                           const std::vector<std::string>& strings, bool bitmapBuffer = false);
    /**
     * Copies the script's draw list out of "GUIPrimitivesN", "GUIPrimitives", "GUIStringPrimitivesN" and
     * "GUIStringPrimitives": count floats plus 20 zero floats, the texts plus 20 empty ones. Throws on a missing
     * global.
     */
    void getGUIPrimitives(int32_t& count, std::vector<float>& floats, std::vector<std::string>& strings);

    /** Throws "<procedure>: missing argument <n>" unless args holds position n. */
    static void requireArgument(const char* procedure, const LuaBind::LuaValueList& args, size_t n);

    // What tests and the window's owner read.
    /** The procedure table. */
    const std::map<std::string, cProcEntry>& getProcedures() const noexcept;
    /** The window's Lua connection; empty when construction stopped before it was made. */
    const std::shared_ptr<cLuaWithModelConnection>& getLua() const noexcept;
    /** The font table (pairs: even entries single, odd entries double resolution). */
    std::vector<std::shared_ptr<iSharedUserResource>> getFonts();
    /** The bitmap table (pairs, as the font table). */
    std::vector<std::shared_ptr<iSharedUserResource>> getBitmaps();
    /** The bitmap-buffer table (an empty pointer marks a deleted buffer). */
    std::vector<std::shared_ptr<cTamberGUIBitmap>> getBitmapBuffers();
    /** Sets the most bytes the bitmap buffers' pixels may take together (kDefaultBitmapBufferLimitBytes at first). */
    void setBitmapBufferLimit(int64_t bytes);
    /** The most bytes the bitmap buffers' pixels may take together. */
    int64_t getBitmapBufferLimit();
    /** True once "GUIBoot.lua" ran without an exception. */
    bool isBootDone() const noexcept;
    /** Whether the back buffer is at double density. */
    bool isRetina() const noexcept;
    /** The id of the loaded background bitmap, -1 for none. */
    int32_t getBackgroundBitmapId() const noexcept;
    /** The root container the window's scripts build graphs in; empty before construction made it. */
    const Block::pBlock& getRootBlock() const noexcept;
    /** The parameter cache the value-scaling procedures use; empty before construction made it. */
    const std::shared_ptr<Model::iCache>& getCache() const noexcept;

    /** The resource-cache limit in bytes for a limit of gibibytes: clamped to 0 … 2147483647, NaN as 0. */
    static int32_t resourceCacheLimitBytes(float gibibytes);

private:
    // What the window holds, defined in LuaGGUIWindowState.h for the window's own files.
    struct cState;
    // The tests' access to the state (tests/tamber/gui/LuaGGUIWindowTestAccess.h).
    friend struct cLuaGGUIWindowTestAccess;

    struct cStoreObject;
    static const std::vector<cStoreObject>& storeObjects();
    struct cConstructionFacts;

    void construct(const pTamberGlobals& globals);
    void establishStep(int step, const cConstructionFacts& facts);
    void runInitScripts(const pTamberGlobals& globals);
    void runBootScript(const pTamberGlobals& globals);
    void loadDefaultFont(const pTamberGlobals& globals);

    // Procedure table.
    void populateProcMapping();
    void registerMemberProc(const std::string& name, tMemberProc member, bool allowInJob);
    void registerProc(const std::string& name,
                      std::function<void(const LuaBind::LuaValueList&, LuaBind::LuaValueList&)> procedure,
                      bool allowInJob);
    void registerProcWithMode(const std::string& name, tMemberProcWithMode member, const std::string& mode,
                              bool allowInJob);
    // One registration function per procedure family.
    void registerBitmapAndFontProcs();
    void registerAutomationProcs();
    void registerHostViewProcs();
    void registerJobProcs();
    void registerUtilityProcs();
    void registerSharedMemoryProcs();
    void registerLockProcs();
    void registerAudioGraphProcs();
    void registerCrossInstanceProcs();

    // Procedures.
    // Bitmaps, bitmap buffers and text (LuaGGUIWindowBitmapProcs.cpp).
    void procGetTextExtent(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void procCreateBitmapBuffer(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void procDeleteBitmapBuffer(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void procDrawToBitmapBuffer(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void procIsBitmapBufferValid(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void procLoadBitmap(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void procGetBitmapSize(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void procGetBitmapFrameCount(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void procCreateBitmapFromWav(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** loadFont(domain, name, flat): the id of the font pair (the one loaded before for the same files), -1 when no
        file is found. */
    void procLoadFont(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    int32_t loadFont(const std::string& domain, const std::string& name, bool flat);
    // Host automation gestures and repaints (LuaGGUIWindowAutomationProcs.cpp).
    /** The store id named by argument 1, -1 when the store lacks it (or there is no instance). */
    int32_t automationParamId(const char* procedure, const LuaBind::LuaValueList& args);
    void procBeginEditAutomationParam(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void procSetEditAutomationParam(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void procEndEditAutomationParam(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void procWantRepaint(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    // The popup text editor and web views (LuaGGUIWindowHostViewProcs.cpp).
    /** The web-view record named by argument 1; throws naming the id when the table has none. */
    cWebBrowserData& webBrowserRecord(const char* procedure, const LuaBind::LuaValueList& args);
    void procCreateTextEditor(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void procCreateWebBrowser(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void procGoToURL(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** Lets go of the web views scripts closed from inside their own callbacks. */
    void releaseRetiredWebViews() noexcept;
    // Background jobs (LuaGGUIWindowJobProcs.cpp).
    /** runProc(table, ...): the procedure's results, or with "async" true the id of its new job. */
    void procRunProc(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** runProcHandle(id, command[, time-out]): "status", "get", "stop" or "delete" of job id. */
    void procRunProcHandle(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** Destroys the deleted jobs that have left the pool. */
    void releaseRetiredJobs();
    /** The argument bytes held by the window's jobs (deleted ones too) that have not finished yet. */
    uint64_t unfinishedJobBytes() const;
    // Utility procedures (LuaGGUIWindowUtilityProcs.cpp).
    /** testProc(table, delay, name, value[, anything]): reports progress, sets store object name to value and
        answers value; a fifth argument makes it throw "testProc error" after the value was set. */
    void procTestProc(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    // Files, folders, domains, launching and drags out of the window (LuaGGUIWindowFileProcs.cpp), and the
    // system facts (LuaGGUIWindowSystemStatsProcs.cpp).
    void registerFileProcs();
    void registerSystemStatsProcs();
    /** chooseFolder(title, initial folder): the chosen folder ending in "/", "" on cancel. */
    void procChooseFolder(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** chooseFile(title, initial path, patterns): the chosen file with "/" separators, "" on cancel. */
    void procChooseFile(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setPermissionsRecursive(domain, path, flat): resolves the resource through the services. */
    void procSetPermissionsRecursive(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** execute(action, domain, path[, arguments[, flag[, flat]]]): opens or runs the resource; a boolean. */
    void procExecute(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getDomainPath(domain): the domain's folder. */
    void procGetDomainPath(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setDomainPath(domain, folder): the domain resolves to folder in every instance until the process ends. */
    void procSetDomainPath(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** isFolder(domain, path): whether the resource is an existing folder. */
    void procIsFolder(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** isFolderEmpty(domain, path): whether the folder has no items. */
    void procIsFolderEmpty(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** performExternalDragDropOfFiles(files[, domain or domains]): whether the editor started the drag. */
    void procPerformExternalDragDropOfFiles(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** exportMidiDbToMidiFiles(): does nothing. */
    void procExportMidiDbToMidiFiles(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getSystemStats(): one table of facts about the computer, its user and its processor. */
    void procGetSystemStats(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);

    // Shared memory blocks (LuaGGUIWindowSharedMemoryProcs.cpp).
    /** getOrCreateSharedMemory(name): the block's text, made empty when missing; nothing while its lock is held
        elsewhere. */
    void procGetOrCreateSharedMemory(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getSharedMemory(name): the block's text; nothing while its lock is held elsewhere or when no block exists. */
    void procGetSharedMemory(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setSharedMemory(unused, name, function): calls the Lua function (a global or a dotted path of table fields)
        with the block's text and stores the string it answers; true when stored, nothing when it answered nothing
        or a text the block cannot hold. Waits for the block's lock. */
    void procSetSharedMemory(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** clearSharedMemory(name): zeroes the block, made when missing. Waits for the block's lock. */
    void procClearSharedMemory(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** The two readers: the block's text under its lock tried once; size 0 reads only a block that exists. */
    void readSharedMemory(const char* procedure, const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results,
                          size_t size);
    class cSharedMemoryLock;
    // Named mutexes and resource locks (LuaGGUIWindowLockProcs.cpp).
    /** lockMutex(name[, autoRelease]): waits for the named mutex and holds it; autoRelease marks it for the end of
        the entry point. */
    void procLockMutex(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** tryLockMutex(name[, autoRelease]): true when the window now holds the named mutex through this call. */
    void procTryLockMutex(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** unlockMutex(name): releases the window's hold and its mark; a name not held is ignored. */
    void procUnlockMutex(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** lockResource(domain, name[, timeoutMs]): true when the window holds the resource's inter-process lock. */
    void procLockResource(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** unlockResource(domain, name): releases the window's resource lock; a key not held is ignored. */
    void procUnlockResource(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** The key of a resource lock in the window's table: domain + "__" + name. */
    static std::string resourceLockKey(const std::string& domain, const std::string& name);
    /** The lock the window holds under key (through lockResource or a shared memory procedure running), else empty. */
    pResourceLock findHeldResourceLock(const std::string& key) const;

    // The audio graph and its hand-overs to the audio side (LuaGGUIWindowAudioGraphProcs.cpp).
    /** createBlock(name, type, argument, prefix[, state set, prefix set]): a block in the root under construction. */
    void procCreateBlock(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** connect(from, to): two ports inside the root under construction. */
    void procConnect(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** swapAudioRoot(): hands the root under construction to the engine and starts an empty one. */
    void procSwapAudioRoot(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setOfflineRendering(on): starts or stops the instance's continuous offline rendering. */
    void procSetOfflineRendering(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** The container side of the root under construction; throws naming procedure when there is none. */
    Block::iConstruct& rootUnderConstruction(const char* procedure);
    /** The engine's block factory; throws naming procedure without an engine. */
    Block::pBlockFactory engineBlockFactory(const char* procedure);
    /** Starts a new, empty root under construction made through factory (its ports as wide as the product's bus
        layouts) with services of its own; the one before is left to the caller. */
    void startRootUnderConstruction(const Block::pBlockFactory& factory);
    /** Hands holder's sample to the list object name (made when absent), acknowledged through name + "Count". */
    void handOverSampleData(const std::string& name, std::shared_ptr<cUseCachedResourceInScope<cTamberSampleData>> holder);
    /** The audio side adopted a hand-over: acknowledges the sample-data slot of id (user id 0), or frees the roots
        the engine let go of (1). */
    void acknowledgeHandOver(int id, int userId);

    // Plug state, presets (LuaGGUIWindowPresetProcs.cpp) and cloud texts (LuaGGUIWindowCloudProcs.cpp).
    void registerPresetProcs();
    void registerCloudProcs();
    /** getState([set]): the members of the set ("Set_State") as a table of texts. */
    void procGetState(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setState(table[, set]): restores the set's members from a table of texts (all strings, checked first);
        answers the list of float members whose text was no number (they kept their values). */
    void procSetState(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** dumpState(): writes "Set_State" as name = "value" lines to the user's "Settings/StateDump.txt". */
    void procDumpState(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** listPresets(): withdrawn; shows "deprecated" and answers an empty table. */
    void procListPresets(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** loadPreset(address): fetches a preset text and restores "Set_State" from it, whole or not at all: a failed
        fetch changes nothing, a cut or malformed preset raises an error and changes nothing. */
    void procLoadPreset(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** savePreset(): sends "Set_State" as preset rows with "PresetTypeName" to the endpoint. */
    void procSavePreset(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** Restores set setName from state under rule: "Set_State" through the instance (as its host restores it),
        any other set, or a window without an instance, straight into the store. */
    cPlugStateResult applyStateSet(const std::map<std::string, std::string>& state, const std::string& setName,
                                   ePlugStateRule rule);
    /** getTextResourceInCloud(folder, name): the listed revision of a cloud text, its local copy, or nothing. */
    void procGetTextResourceInCloud(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** saveTextResourceInCloud(folder, name, -, text): uploads a cloud text and keeps it as the local copy. */
    void procSaveTextResourceInCloud(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** One request to the endpoint for folder: with save an upload of name's text, else a list request made at
        most once per 120 s of idle time and only for a folder with a record. A successful answer becomes the
        folder's file list and "SharedPresetsList"; nothing is sent without an endpoint. */
    void cloudRequest(const std::string& folder, bool save, const std::string& name, const std::string& text);
    /** Stores text as folder's local copy of name and its stamp (the listed revision, else "local file"). */
    void writeSyncStamp(const std::string& folder, const std::string& name, const std::string& text);
    // Resource monitors and HTTP requests (LuaGGUIWindowResourceMonitorProcs.cpp, LuaGGUIWindowHttpProcs.cpp).
    void registerResourceMonitorProcs();
    /** The monitor the window holds under name (a share, so a kill meanwhile does not end it); throws naming
        procedure and name when the window holds none. */
    std::shared_ptr<iResourceMonitor> resourceMonitor(const char* procedure, const std::string& name);
    /** createResourceMonitor(name, prefix, extensions): takes the process's monitor of that name or a new one. */
    void procCreateResourceMonitor(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** killResourceMonitor(name): lets go of the window's share; an unknown name is ignored. */
    void procKillResourceMonitor(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** addMonitoredResources(name, {domain, ...}): watches the domains' folders too. */
    void procAddMonitoredResources(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** removeMonitoredResources(name, {domain, ...}): stops watching the domains' folders. */
    void procRemoveMonitoredResources(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** updateMonitoredResources(name, {[domain] = anything, ...}): watches exactly those domains' folders. */
    void procUpdateMonitoredResources(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** startResourceMonitoring(name): goes online. */
    void procStartResourceMonitoring(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** stopResourceMonitoring(name): goes offline. */
    void procStopResourceMonitoring(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** isResourceMonitorOnline(name): whether live watching runs. */
    void procIsResourceMonitorOnline(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getResourceMonitorNotifications(runTable, name[, lastState[, domains]]): the notification text; may run as
        a job. */
    void procGetResourceMonitorNotifications(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getResourceModifiedCTime(domain, name, flat): the file's modification time in whole seconds since 1970. */
    void procGetResourceModifiedCTime(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    void registerHttpProcs();
    /** httpGet(...): the retired name; shows "deprecated" and sends nothing. */
    void procHttpGet(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** httpRequest(url, method, fields[, token[, acceptJson]]): status and body, waited for (with a time limit). */
    void procHttpRequest(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** httpRequestAsync(resultName, url, method, fields[, token[, acceptJson]], tries): "<status>,<body>" into the
        store string resultName, on a thread of its own once the window's running request has ended; a request
        still waiting then is replaced. */
    void procHttpRequestAsync(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** Starts the waiting asynchronous request once the running one has ended. */
    void startQueuedHttpDownload();
    /** Makes download the window's running request and starts its thread. */
    void startHttpDownload(std::shared_ptr<cHttpDownloadAsync> download);
    /** The largest response body a script's request takes: a part of what its Lua state may hold. */
    int64_t scriptHttpBodyLimit() const;

    // Cross-instance procedures and MIDI data for this instance (LuaGGUIWindowCrossInstanceProcs.cpp).
    /** mergeMidiOfAllPlugInstances(name): merges every instance's MIDI text under name into this instance's
        object; answers the instance count (below 2: nothing is read or written). */
    void procMergeMidiOfAllPlugInstances(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setRecordedMidiEventsFromMidiText(text): "RecordedMidiEvents" = the first track's events, absolute times. */
    void procSetRecordedMidiEventsFromMidiText(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setInAllInstances(name, value): a number or a text (up to its first zero byte) into every instance. */
    void procSetInAllInstances(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getFromAllInstances(name): {[1] = oldest instance's value, ..., [n] = newest's}. */
    void procGetFromAllInstances(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setKeyTrig(name, key, settings...): queues a 21-byte key-trigger record for the key-trigger block. */
    void procSetKeyTrig(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);

    // The audio recorder's take as a file and as waveform points (LuaGGUIWindowRecorderProcs.cpp).
    void registerRecorderProcs();
    /** The most waveform points one call may ask for (4 MiB of floats per copy). */
    static constexpr int64_t kMaxWavePoints = int64_t(1) << 20;
    /** saveWaveFileFromAudioRecorder(recorder, domain, path[, fade s, first, end, flag, gain]): writes the take as a
        24-bit stereo WAV file; nothing on success, else an error text ("...:nothing to save" without a take). */
    void procSaveWaveFileFromAudioRecorder(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getWavePointsFromAudioRecorder(recorder, points, object[, start, end, absolute, normalise]): the take's
        signed peaks as floats into object and into its waveform entry (normalised there by the largest magnitude
        when asked); the largest signed point. */
    void procGetWavePointsFromAudioRecorder(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** scaleWaveFormDrawer(factor, object): object's floats times factor into its waveform entry, if it has one. */
    void procScaleWaveFormDrawer(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** Sets the waveform entry of id to one channel of samples under the waveform lock; a missing entry is made
        with the default style when create is set, else nothing changes. */
    void refillWaveFormDrawer(int32_t id, std::vector<float> samples, bool create = true);
    /** Puts built (its levels made) into the waveform entry of id under the waveform lock, keeping the entry's
        style; a missing entry is made with the default style when create is set, else nothing changes. Then
        lets go of the least recently used other entries past kMaxWavePointEntries or kMaxWavePointBytes. */
    void storeWaveFormDrawer(int32_t id, cWaveFormDrawer built, bool create);
    // Wave data: the loaded-sample table, peaks, loop analysis, hand-over to the audio side, resource copy and
    // sample export (LuaGGUIWindowSampleProcs.cpp).
    void registerSampleProcs();
    /** scanAndManageSamples(folders): the table's values, in key order, go to the services' sample-set scan. */
    void procScanAndManageSamples(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** spliceLoop(domain, path, flat, slices, records, peaks, strengths, cutoff, sensitivity, spacing): the
        transients of the sample's mono mix into the store objects that exist; their Lua-table text, frame count. */
    void procSpliceLoop(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** compareWavFiles(domain, path, flat, domain, path, flat): the largest difference over the first channel of
        two samples of equal shape, else 1. */
    void procCompareWavFiles(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getWaveFileInfo(domain, path, flat): {samplerate, channels, numsamples}. */
    void procGetWaveFileInfo(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** loadWavFile(domain, path, flat): the index of the table entry of the resource (the ".obac" twin when only
        it exists), a new one unless it was loaded before; -1 when neither exists. */
    void procLoadWavFile(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** addSampleData(source, offset, channel, count, target, offset, channel[, mode[, gain]]): deprecated; mixes a
        span of one loaded sample into another, refusing bad spans and a target handed to the audio side. */
    void procAddSampleData(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getWavLength(index): the entry's frame count. */
    void procGetWavLength(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getWavRate(index): the entry's sample rate. */
    void procGetWavRate(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getWavPeaks(index, points, name[, asText[, domain, path, flat]]): the peak overview into the store object
        and the waveform cache (under the object's id); with asText also its Lua-table text. */
    void procGetWavPeaks(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getSampleParent(domain, path): "Core 0" plus the digit of the "Core 0<n>" folder a sound lies under. */
    void procGetSampleParent(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** swapWavData(index, name[, reload]): hands the entry's sample (index -1: none) to the list object name. */
    void procSwapWavData(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** copyResource(domain, path, source domain, source path, skip, flat[, source flat]): nothing, or the error. */
    void procCopyResource(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** exportSampleResource(domain, path, source domain, source path, skip, flat[, gain[, remove]]): the decoded
        sample as a 24-bit WAV, replacing the destination only once encoded; nothing, or the error text. */
    void procExportSampleResource(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** The table entry at argument position of procedure; a Lua error names an index outside the table. */
    cSampleBufferEntry sampleBufferEntry(const char* procedure, const LuaBind::LuaValueList& args,
                                                size_t position);
    // MIDI files, player slots and patterns (LuaGGUIWindowMidiProcs.cpp).
    void registerMidiProcs();
    /** loadMidiFile(domain, path, flat[, prefix[, slot]]) / loadMidiFileToHex(domain, path, flat): into the player
        slot when a prefix is given, else the file as a Lua table (mode "") or hex text ("toHex"); nil without tracks. */
    void procLoadMidiFile(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results, std::string mode);
    /** saveMidiFile(domain, path, table): the Lua table written as a MIDI file into the domain. */
    void procSaveMidiFile(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setMidiFile(table, prefix[, slot[, writeHeader]]): the Lua table into a player slot. */
    void procSetMidiFile(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setTextMidiFile(object, prefix[, slot]) / saveMidiFileFromHex(object, path[, name[, bare[, map]]]): the hex
        text of object into a player slot (time signature text, BPM, first track name) or saved in "user" ("fromHex"),
        its first track mapped back to the user's layout by the map when one is given. */
    void procMidiHexText(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results, std::string mode);
    /** saveMidiFileFromEvents(prefix, slot, path, name[, bare]): a player slot saved as a MIDI file in "user". */
    void procSaveMidiFileFromEvents(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setTrigPresetMidi(path, domain, flat, prefix, suffix, soft, loud, threshold): a file's notes as a trigger
        pattern in prefix + "_" + suffix, its length in prefix + "_LengthPPQ", 60 BPM. */
    void procSetTrigPresetMidi(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** processMidiFile(settings, prefix, slot, prefix, slot): one player slot through the offline pattern pass into
        another; an unknown setting name throws "processMidiFile paramparse Failed!" before any change. */
    void procProcessMidiFile(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** sendMidiEvent(object, time, status, data1, data2[, map]): appends one event to an event object, if it exists;
        through a map's key map first (dropped when the map drops it; channel 16 unless the map is bypassed). */
    void procSendMidiEvent(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** createMidiFilterMap(prefix, table): a filter map over prefix + "_" objects from its CSV table; its handle (the
        one made before for the same prefix and table); past kMaxMidiFilterMaps maps it throws. */
    void procCreateMidiFilterMap(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** filterMapMidiFile(map, source, target, prefix, keyMapOnly[, unfiltered]): an event object through a map (its
        length from prefix + "_LengthPPQ") into target; an unknown map leaves the events as they are. */
    void procFilterMapMidiFile(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** The map of a script's handle with its queued changes delivered, or null for a handle outside the list. */
    cMidiFilterMapWithModel* deliveredMidiFilterMap(int32_t handle);

    // The beat library: the window's beat database and its procedures (LuaGGUIWindowBeatProcs.cpp).
public:
    /** Runs the weighted beat search described by the store objects under prefix over the window's beat database
        and writes its one-line-per-group list and hit count under the same prefix. */
    void doBeatsDBQuery(const std::string& prefix);
    /** The window's beat database (its group index kept). */
    cBeatsDB& getBeatsDB() noexcept;

private:
    void registerBeatProcs();
    /** Erases the beats whose index drop holds (cBeatsDB::eraseEntries) and writes the last search's list again. */
    void eraseBeats(const std::function<bool(int32_t index)>& drop);
    /** refreshBeatsCsv(csv path, domain, master map): rescans the domain's MIDI files, replaces the user's beats
        (recordings stay) and writes the scanned beats to the user CSV file; a failed scan changes nothing. */
    void procRefreshBeatsCsv(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** dumpMidiDbtoFile(domain, path): writes the whole database as a beat CSV file. */
    void procDumpMidiDbtoFile(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** addBeatToDB(hex MIDI, 19 columns): the new record's index; an empty MIDI text adds nothing. */
    void procAddBeatToDB(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** removeBeatFromDB(index): erases the record; an index outside the database raises an error. */
    void procRemoveBeatFromDB(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** removeBeatsWithLibraryFromDB(library): erases every record of that Library. */
    void procRemoveBeatsWithLibraryFromDB(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** analyzeTextMidi(hex MIDI): swing, complexity, intensity, hi-hat and snare type names, three step patterns. */
    void procAnalyzeTextMidi(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getBeatIdFromFileName(name): the highest index with that FileName, or nil. */
    void procGetBeatIdFromFileName(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getBeatIdFromGroupAndVariant(group, variant): the lowest index with both, or -1. */
    void procGetBeatIdFromGroupAndVariant(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getBeatFromDB(index): the record's descriptive fields as a table. */
    void procGetBeatFromDB(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getBeatVariants(prefix, index): the record's group as list text into prefix + "ListVariants_Entries". */
    void procGetBeatVariants(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getBeatFileName(index): the record's FileName; "" (and a log line) outside the database. */
    void procGetBeatFileName(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setBeatIsFavorite(index, flag) or (group, variant, flag): sets IsFavorite in memory. */
    void procSetBeatIsFavorite(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getBeatsDBCategories(): {{category}, ...} ordered ignoring ASCII case. */
    void procGetBeatsDBCategories(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getBeatsDBTimeSigns(): {{time signature}, ...}. */
    void procGetBeatsDBTimeSigns(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getBeatLibraries(["user" | "app"]): {{library}, ...} of the user's beats or of the packs'. */
    void procGetBeatLibraries(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    // Usage reports (LuaGGUIWindowAnalyticsProcs.cpp).
    void registerAnalyticsProcs();
    /** analyticsInitialize([context]): makes the window's reporter when the user agreed, has not opted out and a
        collector is configured; once only. */
    void procAnalyticsInitialize(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** analyticsShutDown(): destroys the reporter (which reports the plug-in session's end). */
    void procAnalyticsShutDown(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** analyticsGuiStart(): opens a window session on the reporter. */
    void procAnalyticsGuiStart(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** analyticsGuiEnd(): closes the window session on the reporter. */
    void procAnalyticsGuiEnd(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** analyticsParameterChanged(name, value): reports a number, boolean or text value of a parameter. */
    void procAnalyticsParameterChanged(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** False after dropping the reporter because the user's consent is gone; true otherwise (also without one, and
        after dropping one that was silenced while the consent was away). */
    bool analyticsConsentHolds();

    // The sample analysis that fills the sample map, run as a script job (LuaGGUIWindowAnalysisProcs.cpp).
    void registerAnalysisProcs();
    /** runTsne(options, domains, sounds, settings, output name, batch size) and runTsneDump(...): analyses the
        sounds and hands their records to the script in batches through the output object (dump: writes the
        spectrogram files instead of placing sounds on the map); returns nothing. */
    void runSampleAnalysis(const LuaBind::LuaValueList& args, bool dump);

    // The sample map: the sample database's columns, loads, filters and searches, the grid of its dots and the
    // Splice desktop application's sample folders (LuaGGUIWindowSampleMapProcs.cpp).
    void registerSampleMapProcs();
    /** setCategoryColor(category, colour): the colour of a category's samples from the next load on. */
    void procSetCategoryColor(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setGridSettings(steps, maxPerCell): the dot grid's cells per axis and base dots per cell. */
    void procSetGridSettings(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setSampleDatabaseColumns(key, category, hash, domain, factory domain, x, y, z, w): what loads read. */
    void procSetSampleDatabaseColumns(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** loadSampleDatabase(domain, path, query): the rows of a read-only query; {sampleCount, filterCount}. The dots
        stay until the next filter. */
    void procLoadSampleDatabase(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setSampleDatabaseFilter(domain, path, query): marks the rows the query names and refills the dots;
        {sampleCount, filterCount}. */
    void procSetSampleDatabaseFilter(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getSampleSimilarityList(count, maxDistance, onlyFiltered, onlyFactory, x, y, z, w): {{name, distance}, ...},
        nearest first. */
    void procGetSampleSimilarityList(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** getSampleCoordinates(name): x, y, z, w of a known name; nothing otherwise. */
    void procGetSampleCoordinates(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** setSpaceRect(x, y, width, height): the map's area in window pixels, for hit tests. */
    void procSetSpaceRect(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** findSpliceFolders(): the Splice desktop application's sample folders as a list table. */
    void procFindSpliceFolders(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results);
    /** Replaces the dots by one per database row (opaque when filtered), under the sample-map lock; throws
        "mismatched count" and keeps the dots when the database's views disagree in length. */
    void refillStatePoints();

    // The draw pass (LuaGGUIWindowDraw.cpp).
    class cDrawMeasure;
    class cDrawPass;
    enum class eDrawPerf : int32_t;
    void drawPass(int32_t x, int32_t y, int32_t width, int32_t height, std::vector<cDirtyRect>& drawn,
                  float pixelScale, bool& retina);
    void measureDrawRate();
    /** Closes a draw-rate measurement that no frame closed (the frames slowed or stopped): idle only. */
    void settleDrawRate();
    void advanceDrawHistory();
    void formPassList(int32_t x, int32_t y, int32_t width, int32_t height, int32_t s);
    void checkPassRect(size_t index, const cWindowRect& r);
    void runScriptDraw();
    void drawMainBackground();
    void drawTestMode(eDrawPerf mode, int32_t s, std::vector<cDirtyRect>& drawn);
    void appendRegion(const cWindowRect& r, int32_t s, std::vector<cDirtyRect>& drawn) const;
    void endPass();
    // Around one paint's passes: a paint without an interpreter error lets an error be shown again.
    void beginDrawListErrorPaint();
    void endDrawListErrorPaint();
    double drawClockMilliseconds() const;
    uint32_t nextDebugRandom() noexcept;
    /** Keeps an alert of the pass for the next idle (a paint shows none). */
    void queueDrawAlert(const std::string& text, bool asGUIException) noexcept;
    /** Shows the alerts the draw passes kept; the idle calls it. */
    void showPendingDrawAlerts();

    void idleSteps();
    void copyTraceLines();
    void passCommandLine();
    void applyResourceCacheLimit();
    void applyColorSpace();
    /** The host transport watch ("HostIsPlaying", "HostIsDriving") and the MIDI take (LuaGGUIWindowTransport.cpp). */
    void watchHostTransport();
    /** Delivery of the MIDI filter maps' queued handles; the maps come with their procedures. */
    void deliverMidiFilterMaps();
    // Teardown steps whose members come with their procedures.
    /** Drops the sample-data hand-overs before any other member. */
    void clearSampleDataSlots();
    /** Cancels the running asynchronous HTTP request and waits for its thread; drops the waiting one. */
    void stopHttpRequest();
    /** Removes the shared-memory blocks this window made for its instance. */
    void removeSharedMemory();
    void finishJobs();
    /** Lets go of the oldest finished jobs past kMaxFinishedJobs, counting them. */
    void dropOldestFinishedJobs();

    // The window's only member: made before the constructor's body, freed after the destructor's.
    const std::unique_ptr<cState> fState;
};

/** The string a script's table holds under key, defaultText when it has none; a value of another type raises the
    binding's type mismatch. */
std::string getTableString(const LuaBind::LuaValueMap& table, const char* key, const std::string& defaultText);
