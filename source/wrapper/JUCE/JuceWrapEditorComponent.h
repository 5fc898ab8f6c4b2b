#pragma once
// The plug-in's editor as the host sees it: a JUCE editor component that hosts
// the product's scripted window. It draws nothing of its own. It asks the plug
// for a window, offers the window the host-side services (repaints, web views,
// the popup text field, focus, dragging files out), hands it mouse, wheel, key
// and file-drop events in window units (editor pixels divided by the zoom),
// and on every paint lets the window render its dirty rectangles into its own
// back buffer. From there the pixels reach the screen through the OpenGL
// renderer (one texture, only the changed rectangles uploaded), or, without
// OpenGL or after a driver failure, copied into an image and drawn scaled.
//
// Frames are made only when the window asked for a repaint (or the host
// exposed or resized the editor), never more often than once per frame period
// of cEditorFramePacer, and with OpenGL at a swap interval of 1: an editor with
// nothing to show costs nothing, and input and idle never queue behind a
// stream of frames.
//
// Construction, destruction, events and host-GUI calls run on the message
// thread. With OpenGL, paint and the context callbacks run on JUCE's OpenGL
// thread, which holds the message-manager lock while it paints components: that
// lock keeps the window's draw apart from its message-thread entries.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_opengl/juce_opengl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/PlugWrap/PlugInterfaces.h"
#include "wrapper/JUCE/JuceWrapEditorAnchor.h"
#include "wrapper/JUCE/JuceWrapEditorFramePacer.h"
#include "wrapper/JUCE/JuceWrapEditorInput.h"
#include "wrapper/JUCE/JuceWrapEditorXEvents.h"
#include "wrapper/JUCE/JuceWrapOpenGLRenderer.h"
#include "wrapper/JUCE/PopupTextEditor.h"

class JuceWrapEditorComponent : private cEditorAnchorHold,
                                public juce::AudioProcessorEditor,
                                public PlugWrap::iHostGUI,
                                public juce::FileDragAndDropTarget,
                                public PopupTextEditorListener,
                                public juce::OpenGLRenderer
{
public:
    /** The editor of processor for its plug: sizes itself, opens the window and places the hidden popup field.
        plug must outlive the editor, or release it first (releaseWindow). With the processor's anchor the editor
        may outlive the processor too: the anchor releases its window when the processor goes. Throws when the
        window cannot be made. */
    JuceWrapEditorComponent(juce::AudioProcessor& processor, PlugWrap::iPlug& plug,
                            std::shared_ptr<JuceWrapEditorAnchor> anchor = nullptr);
    /** Closes the popup (committing an edit a user could have made) and then the window; tells the processor,
        while it lives, that its editor goes. */
    ~JuceWrapEditorComponent() override;

    JuceWrapEditorComponent(const JuceWrapEditorComponent&) = delete;
    JuceWrapEditorComponent& operator=(const JuceWrapEditorComponent&) = delete;

    void mouseMove(const juce::MouseEvent& e) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint(juce::Graphics& g) override;
    bool keyPressed(const juce::KeyPress& key) override;
    bool keyStateChanged(bool isKeyDown) override;
    /** Nothing: the plug decides the size. */
    void resized() override {}
    /** The host's scale; in a Linux VST2 host it also grows or shrinks the holder window to the scaled editor. */
    void setScaleFactor(float newScale) override;

    /** A press at window position (x, y) with the buttons of mods, keeping the window's view of buttons whole. */
    void guiMouseDown(float x, float y, const juce::ModifierKeys& mods);
    /** A release at window position (x, y) with the buttons of mods, keeping the window's view of buttons whole. */
    void guiMouseUp(float x, float y, const juce::ModifierKeys& mods);

    void invalidateRect(int32_t x, int32_t y, int32_t width, int32_t height) override;
    PlugWrap::iWebBrowser* createWebBrowser(int32_t x, int32_t y, int32_t width, int32_t height,
                                            PlugWrap::iWebBrowserEvents* events) override;
    void showTextEditor(int32_t x, int32_t y, int32_t width, int32_t height, const std::wstring& text,
                        bool multiLine, int32_t maxLength, wchar_t passwordChar) override;
    void grabFocus() override;
    bool dragFilesOut(const std::vector<std::wstring>& paths, bool canMoveFiles,
                      std::function<void()> onFinished) override;

    /** Always true: the window decides what a drop means. */
    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    /** The paths, in their order, reach the window at (x / zoom, y / zoom). */
    void filesDropped(const juce::StringArray& files, int x, int y) override;

    void textEditChanged(PopupTextEditor& popup, const juce::String& text) override;
    void textEditAccepted(PopupTextEditor& popup, const juce::String& text) override;
    /** The window gets the text as it was before editing, finished. */
    void textEditRejected(PopupTextEditor& popup) override;

    /** OpenGL thread: GLEW and a new renderer; on a failure no renderer (the image road draws) and OpenGL is
        switched off for later editors. */
    void newOpenGLContextCreated() override;
    /** OpenGL thread: closes the profiler's frame; the drawing happens in paint. */
    void renderOpenGL() override;
    /** OpenGL thread: deletes the renderer while its context is still current. */
    void openGLContextClosing() override;

    /** Checks the plug's size and zoom: resizes the editor and tells the window a new size. */
    void updateSize();
    /** Makes the window and the popup when missing; false only while re-entered. Throws std::runtime_error. */
    bool validateGUI();
    /** Deletes the popup and the window now (the plug is going away before its editor). */
    void releaseWindow();

    /** Editor width / window width. */
    float getEffectiveZoom() const { return effectiveZoom; }
    /** Whether an OpenGL context is attached to this editor (the marker "Settings/no_opengl.txt" turns it off). */
    bool isOpenGLEnabled() const { return openGLEnabled; }
    /** Whether a renderer exists (any thread: it may change on the OpenGL thread at any time). */
    bool hasRenderer() const { return rendererLive.load(); }
    /** The attached context (meaningful only when isOpenGLEnabled). */
    juce::OpenGLContext& getOpenGLContext() { return openGLContext; }
    /** The popup field, null once the window is released. */
    PopupTextEditor* getPopup() { return popup.get(); }
    /** The image the window's dirty rectangles are copied into (invalid before the first paint). */
    const juce::Image& getImage() const { return image; }

private:
    /** Window coordinates of an event: its position divided by the effective zoom. */
    juce::Point<float> toWindow(const juce::MouseEvent& e) const;
    /** Hands the gathered repaint areas to JUCE now. */
    void flushRepaints();
    /** A new image of the window size times the HiDPI factor (a row more with the extra-row flag). */
    void recreateImage();
    /** Copies a back-buffer rectangle into the image, clipped to it. */
    void copyRectToImage(const cDirtyRect& rect);
    /** The renderer road of paint; false when the renderer failed (it is then gone and the image road draws). */
    bool paintThroughRenderer(bool retina);
    /** The image road of paint: the dirty rectangles copied into the image and drawn at s = zoom (halved for
        retina). */
    void paintThroughImage(juce::Graphics& g, bool retina);
    /** True unless the marker "Settings/no_opengl.txt" is in "user" or in the installer's user domain. */
    static bool openGLAllowed();

    PlugWrap::iPlug* plug;
    // The format the processor was made for (the JUCE base's processor may be the anchor).
    const juce::AudioProcessor::WrapperType wrapperType;
    bool validating = false;
    std::unique_ptr<PlugWrap::iGUI> window;
    juce::Image image;
    std::vector<cDirtyRect> dirtyRects;
    juce::Point<float> lastMouse{-1.0f, -1.0f};
    int32_t hiDpiFactor = 1;
    cEditorButtonMarks buttonMarks;
    std::unique_ptr<PopupTextEditor> popup;
    std::wstring editText;
    bool editHasPassword = false;
    cEditorKeysDown keysDown;
    int32_t windowWidth = 0;
    int32_t windowHeight = 0;
    int32_t editorWidth = 0;
    int32_t editorHeight = 0;
    float effectiveZoom = 1.0f;
    // Set on the OpenGL thread by a new context (outside the message-manager lock) as well as by size changes.
    std::atomic<bool> newImage{true};
    bool extraRow = false;
    int32_t imageWidth = 0;
    int32_t imageHeight = 0;
    std::atomic<bool> fullUpload{false};
    bool openGLEnabled = false;
    juce::OpenGLContext openGLContext;
    std::unique_ptr<JuceWrapOpenGLRenderer> renderer;
    std::atomic<bool> rendererLive{false}; // renderer != nullptr, readable from other threads
    // Repaint areas wait here for the next frame slot; the timer hands them on when it comes.
    cEditorFramePacer framePacer;
    struct cRepaintTimer : juce::Timer
    {
        explicit cRepaintTimer(JuceWrapEditorComponent& editor) : editor(editor) {}
        void timerCallback() override;
        JuceWrapEditorComponent& editor;
    };
    cRepaintTimer repaintTimer{*this};
    // Input a frame's swap left in the X library's queue is handed on while frames are made.
    cEditorXEventWatch xEventWatch;
};


/** Installs the framework's high-density display query: JUCE's primary display scale above 1 (false without a
    display). */
void installEditorDisplayQuery();
