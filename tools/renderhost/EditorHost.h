#pragma once
// Opening plug-in editors the way a host shows them, and looking at the screen:
// an editor in a desktop window at a fixed screen position, the message loop run
// for a while, screenshots of the X root window saved as PNG, real mouse and key
// events through xdotool or the X test extension, and the standalone program
// started on the display.
// Everything here expects an X display (DISPLAY); under CI that is Xvfb.

#include <juce_audio_processors/juce_audio_processors.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace RenderHost
{

/** Where editors open: the top-left corner of their window on the screen. */
constexpr int kEditorScreenX = 64;
constexpr int kEditorScreenY = 48;

/** Installs an X error handler that logs nothing and lets the process live, as hosts do: without a window manager
    JUCE names window properties whose atoms do not exist yet, and Xlib's default handler would end the process.
    Every editor window installs it; idempotent. */
void installHostXErrorHandler();

/** Runs the message loop (timers, idle, repaints) for about ms milliseconds. Message thread only. */
void runMessageLoop(int ms);
/** Runs the message loop until done() holds or timeoutMs passed; whether it held. */
bool runMessageLoopUntil(const std::function<bool()>& done, int timeoutMs);

/** A processor's editor in a desktop window of its own, with its top-left at a fixed screen position. Closing
    (or destroying) it tells the processor and deletes the editor, as hosts do. Message thread only. */
class cEditorWindow
{
public:
    /** Makes processor's editor and shows it at (x, y). Throws std::runtime_error when the processor has none. */
    explicit cEditorWindow(juce::AudioProcessor& processor, int x = kEditorScreenX, int y = kEditorScreenY);
    /** Shows an editor the host made itself for processor (a further one, from createEditor) at (x, y). Throws
        std::runtime_error when editor is null. */
    cEditorWindow(juce::AudioProcessor& processor, std::unique_ptr<juce::AudioProcessorEditor> editor, int x, int y);
    ~cEditorWindow();
    cEditorWindow(const cEditorWindow&) = delete;
    cEditorWindow& operator=(const cEditorWindow&) = delete;

    /** The editor, null once closed. */
    juce::AudioProcessorEditor* getEditor() const { return editor.get(); }
    /** The editor's area on the screen (empty once closed). */
    juce::Rectangle<int> getScreenBounds() const;
    /** Waits (running the message loop) until the editor is on screen; whether it got there in timeoutMs. An
        embedded view of JUCE's LV2 hosting left smaller than the editor then gets the editor's size (EditorHost.cpp
        says why). */
    bool waitUntilShowing(int timeoutMs = 10000);
    /** Scales the editor as a host on a display of that density does (JUCE's hosting tells the plug-in: VST3's
        content scale, LV2's ui:scaleFactor, VST2's vendor call) and waits until its size changed; whether it did
        in timeoutMs. Embedded views are fitted as after showing. */
    bool setScale(float scale, int timeoutMs = 10000);
    /** Closes the editor now. */
    void close();

private:
    juce::AudioProcessor& processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

/** A host's own X window (its connection to DISPLAY, a plain mapped window at a fixed place) in which a plug-in
    embeds its editor when the host hands the window to the format's entry point (VST2's effEditOpen, VST3's
    IPlugView::attached). Usable from the thread that made it. */
class cHostXWindow
{
public:
    /** Opens the display and maps a width × height window at (x, y); isOpen() is false without a display. */
    cHostXWindow(int width, int height, int x = kEditorScreenX, int y = kEditorScreenY);
    /** Destroys the window and closes the connection. */
    ~cHostXWindow();
    cHostXWindow(const cHostXWindow&) = delete;
    cHostXWindow& operator=(const cHostXWindow&) = delete;

    bool isOpen() const { return window != 0; }
    /** The window's X id, as the formats take it (a pointer-sized value). */
    unsigned long getId() const { return window; }
    /** Handles the window's pending events (none are needed; the queue is only emptied). */
    void drainEvents();

private:
    void* display = nullptr; // Display*
    unsigned long window = 0;
};

/** Loads the OpenGL driver (Mesa's GLX vendor library and its software driver) never to be unloaded, as in a host
    that keeps its own OpenGL: what the driver keeps while loaded is then still its own when a leak check runs at
    exit, not memory of a library unmapped between two editors. Call before any editor opens; nothing when Mesa is
    not there. */
void keepGraphicsDriversLoaded();

/** Screen pixels as 0xFFRRGGBB words, row after row. */
struct cScreenshot
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;

    /** The pixel at (px, py) relative to the shot's top-left. */
    uint32_t at(int px, int py) const { return pixels[static_cast<size_t>(py) * static_cast<size_t>(width) + px]; }
};

/** Reads the root window's pixels in (x, y, w, h) of the display DISPLAY names (XGetImage); empty with error
    set when there is no display or the area is off the screen. */
std::optional<cScreenshot> captureScreen(int x, int y, int w, int h, std::string& error);
/** Writes the shot as an 8-bit RGB PNG; false with error set. */
bool savePNG(const cScreenshot& shot, const std::string& path, std::string& error);
/** The folder test artefacts (screenshots) go to: $BRINDLE_TEST_ARTEFACTS, else "brindle-artefacts" in the
    temporary folder; created when missing. Ends without '/'. */
std::string artefactFolder();

/** Runs xdotool with args (no shell between) and waits for it; its exit status, or -1 when it cannot start.
    What it prints goes to output when given. */
int runXdotool(const std::vector<std::string>& args, std::string* output = nullptr);

/** The display's pointer driven as a user drives it, through the X test extension, without a process per event:
    each move, press and release has reached the X server when the call returns. Message thread only. */
class cPointer
{
public:
    /** Opens its own connection to the display DISPLAY names; isAvailable() says whether that worked. */
    cPointer();
    ~cPointer();
    cPointer(const cPointer&) = delete;
    cPointer& operator=(const cPointer&) = delete;

    /** Whether the display and its test extension are there. */
    bool isAvailable() const { return display != nullptr; }
    /** Puts the pointer at screen position (x, y). */
    void moveTo(int x, int y);
    /** Presses (down true) or releases mouse button 1 to 5. */
    void button(int number, bool down);
    /** A press and a release of button 1 to 5 where the pointer is. */
    void click(int number = 1);

private:
    void* display = nullptr; // the Xlib Display, kept out of this header
};

/** The standalone program running on the display, started with its arguments; ended (SIGTERM, then SIGKILL)
    when destroyed. */
class cStandaloneProcess
{
public:
    /** Starts program with args and the current environment; throws std::runtime_error when it cannot start. */
    cStandaloneProcess(const std::string& program, const std::vector<std::string>& args = {});
    ~cStandaloneProcess();
    cStandaloneProcess(const cStandaloneProcess&) = delete;
    cStandaloneProcess& operator=(const cStandaloneProcess&) = delete;

    /** Waits for the program's first visible window (xdotool search by process id) and answers its screen area;
        empty when none appeared in timeoutMs or the program ended. */
    std::optional<juce::Rectangle<int>> waitForWindow(int timeoutMs = 20000);
    /** Whether the program still runs. */
    bool isRunning();
    /** Ends the program (SIGTERM, SIGKILL after timeoutMs) and answers its wait status. */
    int close(int timeoutMs = 5000);
    pid_t getProcessId() const { return pid; }

private:
    pid_t pid = -1;
    std::optional<int> status;
};

} // namespace RenderHost
