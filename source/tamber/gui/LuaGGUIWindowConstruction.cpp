// The window's construction: its store objects (one table drives every
// find-or-create, in construction order), the marker-file switches, its Lua
// state, font 0, the "luaInit" scripts and "GUIBoot.lua".

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/model/ModelSets.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/globals/TamberGlobalsUserResources.h"
#include "tamber/gui/GUIExceptionReport.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "tamber/lua/MicroprofileLua.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
// The five marker paths are looked up in the "user" domain, and only whether the resource exists
// counts; its contents are never read here. Two of them work in reverse: the colour-space and
// clip-rectangle markers turn their default from 1 to 0, while the async-drawer marker turns its
// default from 0 to 1.
constexpr const char* kColorSpaceMarker = "Settings/noncorrected_colorspace.txt";
constexpr const char* kPopupEditorMarker = "Settings/popuptexteditor_openmodelwindow.txt";
constexpr const char* kAsyncDrawerMarker = "Settings/use_async_drawer.txt";
constexpr const char* kClipRectMarker = "Settings/use_opt_cliprect.txt";
constexpr const char* kProfilingMarker = "Settings/enable_microprofile.txt";
constexpr const char* kNoBootMessage =
    "No GUIBoot found!\nIf downloaded, make sure the zip was extracted correctly.\nOtherwise check your installation.";
// Number of entries in each of the three measured-time arrays that construct() creates: draw,
// mouse and process times.
constexpr int32_t kHistoryLength = 128;

void reportException(const std::string& text)
{
    reportGUIException(text);
}

bool userMarkerExists(iTamberGlobals& globals, const char* path)
{
    return globals.resourceExists("user", path, false);
}

// The groups of store objects, in the order construction establishes them.
enum eObjectGroup
{
    // The numeric values decide nothing: establishStep() compares them only for equality, and the
    // real order comes from the sequence of calls in construct(). A new group therefore needs its
    // own call there, or its rows are never established.
    kGroupRetina,
    kGroupColorSpace,
    kGroupSharedPresets,
    kGroupPointer,
    kGroupKeys,
    kGroupViews,
    kGroupAsyncDrawer,
    kGroupClipRect,
    kGroupCacheLimit,
    kGroupCacheUse,
    kGroupBackground,
    kGroupEditor,
    kGroupMeasure,
    kGroupHost,
    kGroupRecorder,
    kGroupDownloads,
    kGroupFont,
    kGroupSize,
};

} // namespace

// Kept out of the anonymous namespace: the window's store-object records use them.
namespace LuaGGUIWindowObjects
{
// How the default of a new object is found.
enum class eDefault
{
    // The row's own defaultValue is used as it stands; the other rules replace it with a value
    // taken from cConstructionFacts.
    kFixed,
    kRetina,          // 1 on a high-density display
    kVerbose,         // 1 while verbose tracing is on
    kColorSpace,      // 0 with the colour-space marker, else 1
    kAsyncDrawer,     // 1 with the async-drawer marker, else 0
    kClipRect,        // 0 with the clip-rectangle marker, else 1
};

// How the window holds an object.
enum class eHold
{
    // The hold decides which member pointer of the row is followed, so it must agree with the one
    // that is filled in: the three float views use view, kStringView uses stringView, kId uses
    // idMember, and kNotHeld uses none.
    kView,       // float view, no handle: reads go to the store
    kViewA,      // float view through handle A (cached)
    kViewB,      // float view through handle B (cached)
    kStringView, // string view
    kId,         // id member
    kNotHeld,    // for the scripts only (or read once)
};
} // namespace LuaGGUIWindowObjects

using LuaGGUIWindowObjects::eDefault;
using LuaGGUIWindowObjects::eHold;

// Filled in step by step by construct(), not all at once. Each marker field must be set before the
// group whose default depends on it is established; until then it reads false, which means "no
// marker".
struct cLuaGGUIWindow::cConstructionFacts
{
    bool isRetina = false;
    bool verbose = false;
    bool colorSpaceMarker = false;
    bool asyncDrawerMarker = false;
    bool clipRectMarker = false;
};

// One row of the table. The members are named by pointers to members of cState, not by addresses,
// so the same row serves every window: establishStep() applies it to its own fState. At most one
// of view, stringView and idMember is non-null.
struct cLuaGGUIWindow::cStoreObject
{
    int group;
    const char* name;
    int kind; // Model::kTypeFloat or Model::kTypeString
    float defaultValue;
    const char* defaultText;
    eDefault rule;
    eHold hold;
    // Set for the float views only, and null in all other rows.
    Model::cFloatWrap cLuaGGUIWindow::cState::*view;
    Model::cStringWrap cLuaGGUIWindow::cState::*stringView;
    int32_t cLuaGGUIWindow::cState::*idMember;
    // Passed back as the userId of objectChanged(), so it must match a branch there. The table
    // uses 2 for "MainBackground" and 3 for "MeasurePerformance".
    int listenerUserId; // -1: the window does not listen to it
};

// The table is a function-local static, built on the first call and then shared by all windows. It
// holds names, defaults and member pointers but no state of a particular window.
const std::vector<cLuaGGUIWindow::cStoreObject>& cLuaGGUIWindow::storeObjects()
{
    using W = cState;
    // Builds a float view row. The two trailing defaults give the common case, a view without a
    // handle and a fixed default; a row that needs a special rule must also spell out its hold,
    // because the rule comes last.
    const auto view = [](int group, const char* name, float value, Model::cFloatWrap W::*member,
                         eHold hold = eHold::kView, eDefault rule = eDefault::kFixed) {
        return cStoreObject{group, name, Model::kTypeFloat, value, "", rule, hold, member, nullptr, nullptr, -1};
    };
    // Builds a float row of which the window keeps only the id, for objects it reads or writes
    // through the store, as objectChanged() does with fMeasurePerformanceId.
    const auto id = [](int group, const char* name, float value, int32_t W::*member, int listener = -1) {
        return cStoreObject{group,   name,    Model::kTypeFloat, value, "", eDefault::kFixed, eHold::kId,
                            nullptr, nullptr, member,            listener};
    };
    // The text counterpart of id: new objects start as an empty string, and the window does not
    // listen to them.
    const auto textId = [](int group, const char* name, int32_t W::*member) {
        return cStoreObject{group, name, Model::kTypeString, 0.0f, "", eDefault::kFixed, eHold::kId,
                            nullptr, nullptr, member, -1};
    };
    const auto textView = [](int group, const char* name, Model::cStringWrap W::*member, int listener = -1) {
        return cStoreObject{group,   name,   Model::kTypeString, 0.0f, "", eDefault::kFixed, eHold::kStringView,
                            nullptr, member, nullptr,            listener};
    };
    // Objects that must exist with a default, though the window keeps neither a view nor an id:
    // all three member pointers stay null.
    const auto notHeld = [](int group, const char* name, float value) {
        return cStoreObject{group,   name,    Model::kTypeFloat, value, "", eDefault::kFixed, eHold::kNotHeld,
                            nullptr, nullptr, nullptr,           -1};
    };

    // Within a group, rows are established from top to bottom. The value in a row matters only
    // when the object is new, so changing a default here has no effect on a store that already has
    // the object.
    static const std::vector<cStoreObject> table = {
        view(kGroupRetina, "TamberRetina", 0.0f, &W::fRetina, eHold::kView, eDefault::kRetina),
        view(kGroupRetina, "TamberRetinaOverride", -1.0f, &W::fRetinaOverride),
        view(kGroupRetina, "TamberDrawPerf", 0.0f, &W::fDrawPerf),
        view(kGroupColorSpace, "UseStandardRGBColorSpace", 1.0f, &W::fUseStandardRGBColorSpace, eHold::kViewA,
             eDefault::kColorSpace),
        textId(kGroupSharedPresets, "SharedPresetsList", &W::fSharedPresetsListId),
        view(kGroupPointer, "DragDropActive", 0.0f, &W::fDragDropActive),
        view(kGroupPointer, "TamberZoom", 1.0f, &W::fZoom),
        view(kGroupPointer, "MouseX", 0.0f, &W::fMouseX),
        view(kGroupPointer, "MouseY", 0.0f, &W::fMouseY),
        view(kGroupPointer, "MouseDown", 0.0f, &W::fMouseDown),
        view(kGroupPointer, "RMouseDown", 0.0f, &W::fRMouseDown),
        view(kGroupPointer, "MMouseDown", 0.0f, &W::fMMouseDown),
        view(kGroupPointer, "MousePosChange", 0.0f, &W::fMousePosChange),
        view(kGroupPointer, "MouseWheelX", 0.0f, &W::fMouseWheelX),
        view(kGroupPointer, "MouseWheelY", 0.0f, &W::fMouseWheelY),
        view(kGroupPointer, "MouseWheelReverse", 1.0f, &W::fMouseWheelReverse),
        view(kGroupPointer, "ShiftKeyDown", 0.0f, &W::fShiftKeyDown),
        view(kGroupPointer, "ControlKeyDown", 0.0f, &W::fControlKeyDown),
        view(kGroupPointer, "AltKeyDown", 0.0f, &W::fAltKeyDown),
        view(kGroupPointer, "CmdWinKeyDown", 0.0f, &W::fCmdWinKeyDown),
        view(kGroupPointer, "GuiWindowIsOpen", 0.0f, &W::fGuiWindowIsOpen),
        textView(kGroupKeys, "KeyEventData", &W::fKeyEventData),
        notHeld(kGroupKeys, "EscapeKeyDown", 0.0f),
        notHeld(kGroupKeys, "UpKeyDown", 0.0f),
        notHeld(kGroupKeys, "DownKeyDown", 0.0f),
        notHeld(kGroupKeys, "LeftKeyDown", 0.0f),
        notHeld(kGroupKeys, "RightKeyDown", 0.0f),
        view(kGroupViews, "TamberIdleFps", 0.0f, &W::fIdleFps),
        view(kGroupViews, "TamberDrawFps", 0.0f, &W::fDrawFps),
        view(kGroupViews, "verboseTrace", 0.0f, &W::fVerboseTrace, eHold::kView, eDefault::kVerbose),
        view(kGroupViews, "DebugRenderArea", 0.0f, &W::fDebugRenderArea),
        view(kGroupViews, "DrawBackground", 1.0f, &W::fDrawBackground),
        view(kGroupViews, "NumDrawingPasses", 20.0f, &W::fNumDrawingPasses),
        view(kGroupViews, "ForceDoOneLuaPass", 0.0f, &W::fForceDoOneLuaPass),
        view(kGroupAsyncDrawer, "UseAsyncDrawer", 0.0f, &W::fUseAsyncDrawer, eHold::kView, eDefault::kAsyncDrawer),
        view(kGroupAsyncDrawer, "OpenGLEnabledForWindow", 0.0f, &W::fOpenGLEnabledForWindow),
        view(kGroupClipRect, "ForceOsClipRect", 1.0f, &W::fForceOsClipRect, eHold::kView, eDefault::kClipRect),
        view(kGroupCacheLimit, "ResourceCacheMaxUsage", 0.2f, &W::fResourceCacheMaxUsage, eHold::kViewB),
        view(kGroupCacheUse, "ResourceCacheUsage", 0.0f, &W::fResourceCacheUsage),
        view(kGroupCacheUse, "BigDebug_Enable", 0.0f, &W::fBigDebugEnable, eHold::kViewB),
        notHeld(kGroupCacheUse, "BigDebug_MinWidth", 1400.0f),
        notHeld(kGroupCacheUse, "BigDebug_MinHeight", 800.0f),
        notHeld(kGroupCacheUse, "BigDebug_ExtraWidth", 400.0f),
        notHeld(kGroupCacheUse, "BigDebug_ExtraHeight", 200.0f),
        textView(kGroupBackground, "MainBackground", &W::fMainBackground, 2),
        view(kGroupEditor, "IdleTimerTick", 0.0f, &W::fIdleTimerTick),
        textView(kGroupEditor, "TextEditorText", &W::fTextEditorText),
        view(kGroupEditor, "TextEditorIsEditing", 0.0f, &W::fTextEditorIsEditing),
        id(kGroupMeasure, "FlushIdleObserverEnable", 1.0f, &W::fFlushIdleObserverEnableId),
        id(kGroupMeasure, "MeasurePerformance", 0.0f, &W::fMeasurePerformanceId, 3),
        id(kGroupHost, "TimeStamp", 0.0f, &W::fTimeStampId),
        id(kGroupHost, "SampleRate", 44100.0f, &W::fSampleRateId),
        id(kGroupHost, "HostTempo", 120.0f, &W::fHostTempoId),
        id(kGroupHost, "HostPosition", 0.0f, &W::fHostPositionId),
        id(kGroupHost, "HostIsPlaying", 0.0f, &W::fHostIsPlayingId),
        id(kGroupHost, "HostIsDriving", 1.0f, &W::fHostIsDrivingId),
        id(kGroupRecorder, "RecordingMidi", 0.0f, &W::fRecordingMidiId),
        textId(kGroupRecorder, "RecordedMidiText", &W::fRecordedMidiTextId),
        id(kGroupRecorder, "HostTimeSignRatio", 1.0f, &W::fHostTimeSignRatioId),
        textId(kGroupRecorder, "RecordedMidiEvents", &W::fRecordedMidiEventsId),
        id(kGroupRecorder, "RecordedMidiBeatLength", 1.0f, &W::fRecordedMidiBeatLengthId),
        id(kGroupRecorder, "RecordedMidiPosition", 0.0f, &W::fRecordedMidiPositionId),
        id(kGroupRecorder, "RecordedMidiTrimBegSecs", -1.0f, &W::fRecordedMidiTrimBegSecsId),
        id(kGroupRecorder, "RecordedMidiTrimEnd", 1.0f, &W::fRecordedMidiTrimEndId),
        id(kGroupRecorder, "RecordingMidiStopOnRewind", 1.0f, &W::fRecordingMidiStopOnRewindId),
        id(kGroupRecorder, "RecordingMidiStopOnHostStop", 0.0f, &W::fRecordingMidiStopOnHostStopId),
        textId(kGroupDownloads, "CommandLine", &W::fCommandLineId),
        id(kGroupDownloads, "TotalBytesDownloaded", 0.0f, &W::fTotalBytesDownloadedId),
        id(kGroupDownloads, "CurrentDownloadSpeed", 0.0f, &W::fCurrentDownloadSpeedId),
        id(kGroupDownloads, "CurrentDownloadState", 0.0f, &W::fCurrentDownloadStateId),
        textId(kGroupDownloads, "CurrentDownloadFile", &W::fCurrentDownloadFileId),
        textId(kGroupDownloads, "CurrentDownloadHash", &W::fCurrentDownloadHashId),
        id(kGroupDownloads, "CurrentBytesDownloaded", 0.0f, &W::fCurrentBytesDownloadedId),
        id(kGroupDownloads, "CurrentBytesToDownload", 0.0f, &W::fCurrentBytesToDownloadId),
        cStoreObject{kGroupFont, "DefaultFont", Model::kTypeString, 0.0f, "gen_font9", eDefault::kFixed,
                     eHold::kNotHeld, nullptr, nullptr, nullptr, -1},
        view(kGroupSize, "PlugWidth", 0.0f, &W::fPlugWidth),
        view(kGroupSize, "PlugHeight", 0.0f, &W::fPlugHeight),
    };
    return table;
}

// Finds or creates every object of one group, then ties it to this window. An existing object
// keeps its value: if the store already has "TamberZoom" at 1.5, the default 1.0 is not written
// and fZoom is bound to the object holding 1.5. The whole table is scanned on each call, which
// keeps the rows of a group in table order.
void cLuaGGUIWindow::establishStep(int group, const cConstructionFacts& facts)
{
    for (const cStoreObject& object : storeObjects())
    {
        if (object.group != group)
            continue;
        // -1 is the store's answer for an unknown name, and the only case in which a default is
        // written.
        int id = fState->fStore->find(object.name);
        if (id == -1)
        {
            id = fState->fStore->create(object.name, object.kind);
            if (object.kind == Model::kTypeString)
            {
                fState->fStore->setString(id, object.defaultText, -1);
            }
            else
            {
                float value = object.defaultValue;
                // Turns a fact into the default. With the clip-rectangle marker present, for
                // instance, kClipRect gives 0.0 although the row says 1.0; without it the result
                // is 1.0.
                switch (object.rule)
                {
                case eDefault::kFixed: break;
                case eDefault::kRetina: value = facts.isRetina ? 1.0f : 0.0f; break;
                case eDefault::kVerbose: value = facts.verbose ? 1.0f : 0.0f; break;
                case eDefault::kColorSpace: value = facts.colorSpaceMarker ? 0.0f : 1.0f; break;
                case eDefault::kAsyncDrawer: value = facts.asyncDrawerMarker ? 1.0f : 0.0f; break;
                case eDefault::kClipRect: value = facts.clipRectMarker ? 0.0f : 1.0f; break;
                }
                fState->fStore->setFloat(id, value);
            }
        }
        // Runs for found and created objects alike, since views and ids belong to this window even
        // when the object was there before it.
        switch (object.hold)
        {
        case eHold::kView: ((*fState).*object.view).init(fState->fStore, id, nullptr); break;
        // The cached views need their observer handle, so the constructor must have created both
        // handles before the first group is established.
        case eHold::kViewA: ((*fState).*object.view).init(fState->fStore, id, fState->fObserverHandle); break;
        case eHold::kViewB: ((*fState).*object.view).init(fState->fStore, id, fState->fLuaObserverHandle); break;
        case eHold::kStringView: ((*fState).*object.stringView).initById(fState->fStore, id); break;
        // Writes the id into the cState member the row names; code elsewhere in the class uses
        // that member without looking the name up again.
        case eHold::kId: (*fState).*object.idMember = id; break;
        case eHold::kNotHeld: break;
        }
        // Comes after the default has been written, so this registration is not yet in place for
        // that write. The test is >= 0 because -1 marks rows without a listener.
        if (object.listenerUserId >= 0)
            fState->fStore->addListener(fState->fObserverHandle, id, object.listenerUserId, nullptr, false);
    }
}

// Converts a limit in GiB to bytes, in double so that no precision is lost in the product: the
// default 0.2f gives 214748368. From 2.0 upward the product no longer fits an int32_t, and a plain
// cast of such a value would be undefined, hence truncatedInt32().
int32_t cLuaGGUIWindow::resourceCacheLimitBytes(float gibibytes)
{
    // NaN and negative limits hold nothing.
    return std::max(0, truncatedInt32(static_cast<double>(gibibytes) * 1024.0 * 1024.0 * 1024.0));
}

// Sets up what construct() relies on, then runs it with every exception caught in the body. A
// failure is reported and the constructor still returns, so the object may exist with only the
// earlier steps done. Allocating cState happens before the try block, so a failure there does
// reach the caller.
cLuaGGUIWindow::cLuaGGUIWindow(iTamberInstance* instance, const Model::pStore& store,
                               const Model::ObserverHandle& firstHandle, const Model::ObserverHandle& secondHandle,
                               const Block::pDriveManager& driveManager)
    : fState(std::make_unique<cState>(instance, gTraceFlag.load()))
{
    fState->fInstanceHandle = firstHandle;
    fState->fInstanceQueuedHandle = secondHandle;
    fState->fDriveManager = driveManager;
    try
    {
        // The procedure table is filled before construct() creates the Lua state, because the init
        // and boot scripts may call procedures as soon as they run.
        populateProcMapping();
        fState->fStore = store;
        // Two handles for the same observer: this one carries the table's listeners and the kViewA
        // views, the next one the kViewB views and the Lua connection.
        fState->fObserverHandle = fState->fStore->createObserverHandle(static_cast<Model::iObserver*>(this), false, -1);
        fState->fLuaObserverHandle = fState->fStore->createObserverHandle(static_cast<Model::iObserver*>(this), false, -1);
        const pTamberGlobals globals = getTamberGlobals();
        // construct() dereferences the services object without a check, so a null one is stopped
        // here; the handler below turns the throw into a report.
        if (!globals)
            TRACED_THROW(std::runtime_error("cLuaGGUIWindow: no services object"));
        construct(globals);
    }
    catch (const std::bad_alloc& e)
    {
        // bad_alloc derives from std::exception, so this handler must stand first; otherwise the
        // general one would take it and the out-of-memory form of the message would never be
        // chosen.
        reportException(getFatalErrorMessage(true) + "cLuaGGUIWindow cLuaGGUIWindow() caught exception: " + e.what());
    }
    catch (const std::exception& e)
    {
        reportException(getFatalErrorMessage(false) + "cLuaGGUIWindow cLuaGGUIWindow() caught exception: " +
                        e.what());
    }
    catch (...)
    {
        showAlert(getFatalErrorMessage(false) + "cLuaGGUIWindow cLuaGGUIWindow() caught unknown exception");
    }
}

// Carries out construction in dependency order: store objects first, then the Lua state, the
// default font, the scripts, and last the size objects and the background. The scripts can thus
// count on the earlier objects and on font 0. An exception leaves the remaining steps undone and
// is handled by the constructor.
void cLuaGGUIWindow::construct(const pTamberGlobals& globals)
{
    iTamberGlobals& services = *globals;
    cConstructionFacts facts;
    // Needed before the first group, whose "TamberRetina" default is derived from it.
    fState->fIsRetina = isHiDpiDisplay();
    facts.isRetina = fState->fIsRetina;
    facts.verbose = gTraceFlag.load();
    establishStep(kGroupRetina, facts);

    // Colour space: the switch follows the marker on every construction; the object keeps an existing value.
    facts.colorSpaceMarker = userMarkerExists(services, kColorSpaceMarker);
    // Switch and object can differ: when an earlier construction left the object at 1 and the
    // marker has been added since, the switch becomes false while the object still reads 1.
    gUseStandardRGBColorSpace = !facts.colorSpaceMarker;
    establishStep(kGroupColorSpace, facts);

    // Popup text editor: the marker, else a Reaper host on the "osx" platform.
    if (userMarkerExists(services, kPopupEditorMarker))
    {
        // All three paths assign the switch, so a value left by an earlier construction never
        // carries over.
        gPopupTextEditorOpensModalWindow = true;
    }
    else
    {
        std::string platform;
        fState->fStore->getString(Model::getIdOrThrow(fState->fStore, "Platform"), platform);
        if (platform == "osx")
        {
            std::string host;
            fState->fStore->getString(Model::getIdOrThrow(fState->fStore, "HostDescription"), host);
            // A case-sensitive substring test: "Reaper 7" matches, "REAPER" does not. The host is
            // asked for only on "osx".
            gPopupTextEditorOpensModalWindow = host.find("Reaper") != std::string::npos;
        }
        else
        {
            gPopupTextEditorOpensModalWindow = false;
        }
    }

    // Creates the folder's record, without which cloudRequest() returns before listing anything.
    // The far-back stamp lets the first request through at once: with an idle counter of 0 and a
    // rate of 60, 99999999 ticks have passed and only 7200 are needed.
    fState->fSharedPresetLists["Shared Presets"].stamp = -99999999;
    establishStep(kGroupSharedPresets, facts);
    establishStep(kGroupPointer, facts);
    establishStep(kGroupKeys, facts);
    establishStep(kGroupViews, facts);
    facts.asyncDrawerMarker = userMarkerExists(services, kAsyncDrawerMarker);
    establishStep(kGroupAsyncDrawer, facts);
    facts.clipRectMarker = userMarkerExists(services, kClipRectMarker);
    establishStep(kGroupClipRect, facts);

    establishStep(kGroupCacheLimit, facts);
    // Uses the value in the store, not the table's default, so a limit already set there is
    // honoured. This is why the group has to be established first.
    services.setResourceCacheLimit(resourceCacheLimitBytes(fState->fResourceCacheMaxUsage.get()));
    fState->fAppliedCacheMaxUsage = fState->fResourceCacheMaxUsage.get();
    establishStep(kGroupCacheUse, facts);
    establishStep(kGroupBackground, facts);
    establishStep(kGroupEditor, facts);

    // The window's own root container, for the graphs its scripts build.
    startRootUnderConstruction(fState->fInstance ? fState->fInstance->getBlockFactory() : Block::pBlockFactory());

    establishStep(kGroupMeasure, facts);
    // The three histories are created in the store under fixed names, so they can be reached by
    // name like the other objects.
    createModelArray(fState->fDrawTimeHistory, fState->fStore, "MeasuredDrawTimeHistory", kHistoryLength, false, 0.0f);
    createModelArray(fState->fMouseTimeHistory, fState->fStore, "MeasuredMouseTimeHistory", kHistoryLength, false, 0.0f);
    createModelArray(fState->fProcessTimeHistory, fState->fStore, "MeasuredProcessTimeHistory", kHistoryLength, false, 0.0f);
    establishStep(kGroupHost, facts);
    establishStep(kGroupRecorder, facts);
    establishStep(kGroupDownloads, facts);

    // The Lua state: procedures reach the table from here on. Product and luasystem scripts may run away; the
    // limits end them like any failing script.
    fState->fLua = createLuaWithModelConnection(fState->fStore, globals, static_cast<iHardCodedLuaListener*>(this),
                                        fState->fLuaObserverHandle, true);
    // Both limits are set before the first script runs, so the init and boot scripts are already
    // bound by them.
    fState->fLua->getLuaState()->setMemoryLimit(kScriptMemoryLimit);
    fState->fLua->getLuaState()->setInstructionLimit(kBootScriptInstructionLimit);
    // The drawer's Lua functions, before any script that may feed it runs.
    fState->fBackgroundDrawer->registerLuaFunctions(*fState->fLua->getLuaState());

    // loadDefaultFont() looks "DefaultFont" up without testing for -1, so this group must be
    // established before it.
    establishStep(kGroupFont, facts);
    // Comes before the scripts so that the default font takes the first place in the list, ahead
    // of fonts the scripts load.
    loadDefaultFont(globals);
    fState->fCache = Model::createCache(fState->fStore, fState->fObserverHandle, true);

    // Init scripts run before "GUIBoot.lua", so the boot script can use the globals they define.
    runInitScripts(globals);
    runBootScript(globals);

    // Established after the scripts on purpose of order: if a script has already created
    // "PlugWidth" or "PlugHeight", its value stays, and only a missing one starts at 0.
    establishStep(kGroupSize, facts);
    // The fallback name is written only when neither the store nor a script has supplied one.
    if (fState->fMainBackground.get().empty())
        fState->fMainBackground.set("gen_back.tga");
    // Loads the background directly instead of waiting for the listener's delivery. The branch for
    // user id 2 reads the name from fMainBackground and ignores the object id, so -1 will do.
    objectChanged(-1, 2);

    // Registration runs inside a protected call, so that a Lua error raised in it is caught there.
    // The lambda captures nothing, which lets it serve as a plain function pointer.
    fState->fLua->getLuaState()->runProtected(
        [](lua_State* L, void*, int*) {
            registerMicroprofileLuaFunctions(L);
            return 0;
        },
        nullptr);
    // The marker only switches profiling on; without it the global keeps the value it had, unlike
    // the colour-space switch, which is assigned either way.
    if (userMarkerExists(services, kProfilingMarker))
        gMicroprofileEnabled = true;
}

// Tries the named font in "app" first and in "luasystem" only if that returns -1; the first
// success ends the search. If both fail, one shared resource entry is put into the font list
// instead.
void cLuaGGUIWindow::loadDefaultFont(const pTamberGlobals& globals)
{
    std::string name;
    fState->fStore->getString(fState->fStore->find("DefaultFont"), name);
    if (loadFont("app", name, true) != -1 || loadFont("luasystem", name, true) != -1)
        return;
    // Neither domain has the file: the cache's entry loads as the built-in font. It goes in as a pair like every
    // font, so that the double-resolution index 1 exists too.
    const std::shared_ptr<iSharedUserResource> entry =
        globals->getUserResource(kUserResourceGUIFont, "luasystem", name.c_str(), false, "");
    // The font list is changed only under this lock. The entry is fetched before the lock is
    // taken, which keeps the locked part down to the two insertions.
    std::lock_guard<std::recursive_mutex> lock(fState->fFontLock);
    // The same entry fills both places, so on an empty list indexes 0 and 1 refer to one shared
    // resource.
    fState->fFonts.push_back(entry);
    fState->fFonts.push_back(entry);
}

// Runs the files in the order the services list them, domain by domain. Each script has its own
// try block, so one that fails is reported by file name and the next still runs.
void cLuaGGUIWindow::runInitScripts(const pTamberGlobals& globals)
{
    for (const auto& [domain, files] : globals->getLuaInitFiles())
    {
        for (const std::string& file : files)
        {
            std::string text;
            // The read stands outside the try block: an exception from it is not treated as a
            // script failure but goes up to the constructor's handlers.
            globals->getTextResource(domain.c_str(), file.c_str(), true, text, true);
            try
            {
                const std::string path = globals->getFullPath(domain.c_str(), file.c_str(), true);
                fState->fLua->doString(text, path, "luaErrorFunc");
            }
            catch (const std::bad_alloc& e)
            {
                reportException(getFatalErrorMessage(true) + "cLuaGGUIWindow init caught exception: " + file + "  " +
                                e.what());
            }
            catch (const std::exception& e)
            {
                reportException(getFatalErrorMessage(false) + "cLuaGGUIWindow init caught exception: " + file +
                                "  " + e.what());
            }
            catch (...)
            {
                showAlert(getFatalErrorMessage(false) + "cLuaGGUIWindow init caught unknown exception: " + file);
            }
        }
    }
}

// Runs the product's boot script from "app". A missing file or a failing script is shown or
// reported, and the function then returns normally, so construct() still goes on to the size
// objects and the background.
void cLuaGGUIWindow::runBootScript(const pTamberGlobals& globals)
{
    if (!globals->resourceExists("app", "GUIBoot.lua", true))
    {
        showAlert(kNoBootMessage);
        return;
    }
    std::string text;
    globals->getTextResource("app", "GUIBoot.lua", true, text, true);
    try
    {
        const std::string path = globals->getFullPath("app", "GUIBoot.lua", true);
        fState->fLua->doString(text, path, "luaErrorFunc");
        // Reached only when doString() returns without throwing, so the flag means that the boot
        // script ran to its end, not merely that it was found.
        fState->fBootDone = true;
    }
    catch (const std::bad_alloc& e)
    {
        reportException(getFatalErrorMessage(true) + "cLuaGGUIWindow GUIBoot.lua init caught exception: " + e.what());
    }
    catch (const std::exception& e)
    {
        reportException(getFatalErrorMessage(false) + "cLuaGGUIWindow GUIBoot.lua init caught exception: " +
                        e.what());
    }
    catch (...)
    {
        showAlert(getFatalErrorMessage(false) + "cLuaGGUIWindow GUIBoot.lua init caught unknown exception");
    }
}
