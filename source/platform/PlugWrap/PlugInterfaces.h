#pragma once
// The seam between the host-facing wrapper and the framework's instance. The
// two sides never see each other's classes: the wrapper drives an iPlug and
// offers an iHost; the editor drives an iGUI and offers an iHostGUI. Every
// interface is a pure abstract class; operations are declared in a fixed
// order (the vtable order other components are built against), so new
// operations go at the end, never in between.
//
// Threads: the audio slots of iPlug (updateTransport, process) run on the
// host's audio thread; setParam and getParamAsText follow whichever thread the
// host uses; everything else runs on the message thread. Implementations do
// not lock around these calls.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/PlugWrap/DirtyRect.h"
#include "platform/PlugWrap/MidiEvent.h"

namespace PlugWrap
{

/** Mouse buttons as the editor reports them. */
enum eButton : int32_t
{
    kButtonLeft = 0,
    kButtonRight = 1,
    kButtonMiddle = 2,
};

/** Kinds of key event the editor reports. */
enum eKeyEventType : int32_t
{
    kKeyDown = 0,
    kKeyUp = 1,
    kKeyRepeat = 2,
};

/** A plug's saved state: object name to value text, in byte order of the names. */
using tPlugState = std::map<std::string, std::string>;

class iGUI;
class iHostGUI;
class iWebBrowser;
class iWebBrowserEvents;

/** The plug as the host wrapper sees it (the instance, or the reboot proxy in front of it). */
class iPlug
{
public:
    /** Whether the plug has a window. */
    virtual bool hasEditor() = 0;
    /** Opens the window for an editor; the caller owns (and by deleting, closes) the result. */
    virtual iGUI* createGUI(iHostGUI* hostGUI) = 0;
    /** Window width in unzoomed pixels. */
    virtual int32_t getWidth() = 0;
    /** Window height in unzoomed pixels. */
    virtual int32_t getHeight() = 0;
    /** Window zoom factor. */
    virtual float getZoom() = 0;
    /** Idle calls per second the plug wants. */
    virtual float getIdleRate() = 0;
    /** Number of host parameters. */
    virtual int32_t getParamCount() = 0;
    /** Identifier of a host parameter (its store name, what hosts' sessions and the state know it by); valid while
        the instance lives. */
    virtual const char* getParamName(int32_t index) = 0;
    /** Default of a host parameter, normalised 0 to 1. */
    virtual float getParamDefault(int32_t index) = 0;
    /** Number of distinct values of a host parameter; 2147483647 when continuous. */
    virtual int32_t getParamStepCount(int32_t index) = 0;
    /** Latency in samples at the given sample rate. */
    virtual int32_t getLatencySamples(float sampleRate) = 0;
    /** Whether host parameters are published under their legacy identifiers. */
    virtual bool isUsingLegacyAutomationParamIds() = 0;
    /** Normalised value of a host parameter. */
    virtual float getParam(int32_t index) = 0;
    /** Readout of a host parameter at the given normalised value. */
    virtual std::string getParamAsText(int32_t index, float normalisedValue) = 0;
    /** Host automation set a host parameter to a normalised value (any host thread). */
    virtual void setParam(int32_t index, float normalisedValue) noexcept = 0;
    /** Prepares for processing: host channel counts, sample rate, largest block, offline flag. */
    virtual void prepare(int32_t numInputs, int32_t numOutputs, float sampleRate, int32_t maxBlockSize,
                         bool offline) = 0;
    /** The host transport changed: tempo, time signature, playing, position in quarter notes, jump flag. */
    virtual void updateTransport(float tempo, int32_t timeSigNumerator, int32_t timeSigDenominator,
                                 bool playing, double positionQuarterNotes, bool jumped) noexcept = 0;
    /** The host stopped processing (released its resources). */
    virtual void stopTransport() = 0;
    /** Processes one host block in place: channels 0..numIns-1 in, 0..numOuts-1 out; a plug that cannot process leaves them. */
    virtual void process(int32_t numSamples, float* const* channels, int32_t numIns, int32_t numOuts,
                         int32_t numMidiEvents, const cMidiEvent* midiEvents) noexcept = 0;
    /** Fills the given map with the plug's state. */
    virtual void getState(tPlugState& state) = 0;
    /** Applies a state map. */
    virtual void setState(const tPlugState& state) = 0;
    /** Message-thread housekeeping, called by the idle timer through the wrapper. */
    virtual void idle() = 0;
    /** Name hosts show for a host parameter, the one its editor shows; valid while the instance lives. */
    virtual const char* getParamDisplayName(int32_t index) = 0;
    virtual ~iPlug() = default;
};

/** The host as the instance sees it (the wrapper, or the reboot proxy in front of it). */
class iHost
{
public:
    /** A gesture on a host parameter begins; true when the host took it. */
    virtual bool beginEditParam(int32_t index) = 0;
    /** The plug changed a host parameter to a normalised value; the host is told. */
    virtual void setEditParam(int32_t index, float normalisedValue) = 0;
    /** The gesture on a host parameter ends. */
    virtual void endEditParam(int32_t index) = 0;
    /** Plug-in format: "Undefined", "VST", "AU", "RTAS", "AAX", "Standalone" or "Error no getWrapperType!". */
    virtual std::string getWrapperType() = 0;
    /** The host application's description, "Unknown" when not recognised. */
    virtual std::string getHostName() = 0;
    /** Command-line parameters of a stand-alone application, else empty. */
    virtual std::string getCommandLine() = 0;
    /** Asks for the instance to be re-created at the next idle, in the given mode. */
    virtual void requestReboot(int32_t mode) = 0;
    /** The outermost host object (the wrapper's own face). */
    virtual iHost* getHost() = 0;
    /** The plug's latency may have changed (another instance took over): the host is told it when it differs from
        what the host was told, and the bypass follows it (message thread). */
    virtual void latencyChanged() = 0;
    virtual ~iHost() = default;
};

/** A plug's window as the editor drives it; coordinates are window units (already divided by the zoom). */
class iGUI
{
public:
    /** Deleting the editor's iGUI closes the window. */
    virtual ~iGUI() = default;
    /** The mouse moved to x, y. */
    virtual void mouseMove(float x, float y) = 0;
    /** A button went down at x, y. */
    virtual void mouseDown(float x, float y, eButton button) = 0;
    /** A button went up at x, y. */
    virtual void mouseUp(float x, float y, eButton button) = 0;
    /** The wheel moved at x, y by the scaled amounts; reversed is the wheel's reversed-direction flag. */
    virtual void mouseWheelMove(float x, float y, float deltaX, float deltaY, bool reversed) = 0;
    /** A key event with the key's name; true when the window handled it. */
    virtual bool keyEvent(eKeyEventType type, const std::string& keyName) = 0;
    /** Renders the area into the back buffer, appends what changed and reports a double-resolution buffer. */
    virtual void draw(int32_t x, int32_t y, int32_t width, int32_t height, std::vector<cDirtyRect>& dirtyRects,
                      float pixelScale, bool& retina) = 0;
    /** Files were dropped at x, y (paths in drop order). */
    virtual void filesDropped(float x, float y, const std::vector<std::wstring>& paths) = 0;
    /** Text of the popup text editor; finished is true when editing ended. */
    virtual void setTextEditResult(const std::wstring& text, bool finished) = 0;
    /** The editor's size changed. */
    virtual void setWindowSize(int32_t width, int32_t height) = 0;
    /** OpenGL drawing was switched on or off. */
    virtual void setOpenGLEnabled(bool enabled) = 0;
};

/** The editor as the window sees it (message thread). */
class iHostGUI
{
public:
    virtual ~iHostGUI() = default;
    /** Repaints a window rectangle. */
    virtual void invalidateRect(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
    /** Creates a web view over the window; events may be null (then only "https:" and "file:" pages load). The
        window owns the result. */
    virtual iWebBrowser* createWebBrowser(int32_t x, int32_t y, int32_t width, int32_t height,
                                          iWebBrowserEvents* events) = 0;
    /** Shows the popup text editor; maxLength below 1 means no limit, passwordChar 0 means none. */
    virtual void showTextEditor(int32_t x, int32_t y, int32_t width, int32_t height, const std::wstring& text,
                                bool multiLine, int32_t maxLength, wchar_t passwordChar) = 0;
    /** Takes the keyboard focus. */
    virtual void grabFocus() = 0;
    /** Starts an external drag of files; true when it started; onFinished runs on the message thread when it ends. */
    virtual bool dragFilesOut(const std::vector<std::wstring>& paths, bool canMoveFiles,
                              std::function<void()> onFinished) = 0;
};

/** A web view created by the editor. */
class iWebBrowser
{
public:
    /** Navigates to a URL. */
    virtual void goToURL(const std::string& url) = 0;
    /** The current URL. */
    virtual std::string getURL() = 0;
    /** The text of the page now shown (its document element's inner text), UTF-8; "" where the view cannot
        read it. */
    virtual std::string getContent() = 0;
    virtual ~iWebBrowser() = default;
};

/** Receives a web view's navigation. */
class iWebBrowserEvents
{
public:
    /** Before a load (finished false): true lets it load; after a load (finished true) the answer is ignored. */
    virtual bool locationChangeRequest(const std::string& url, bool finished) = 0;
    virtual ~iWebBrowserEvents() = default;
};

} // namespace PlugWrap

/** Something the process-wide idle timer calls on the message thread. Not owned by the timer. */
class iIdler
{
public:
    /** One idle tick. */
    virtual void idle() = 0;

protected:
    ~iIdler() = default;
};

/** Told by a GUI proxy, from its destructor, that it is going away. */
class iGUIProxyCallbacks
{
public:
    /** The proxy is being destroyed; forget it. */
    virtual void guiProxyDestroyed() = 0;

protected:
    ~iGUIProxyCallbacks() = default;
};
