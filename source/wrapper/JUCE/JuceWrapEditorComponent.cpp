#include "wrapper/JUCE/JuceWrapEditorComponent.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "imaging/Image.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/resources/TamberResourcesDomains.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"
#include "utilities/VantorMicroprofile.h"
#include "wrapper/JUCE/JuceShellAlerts.h"
#include "wrapper/JUCE/JuceWebBrowser.h"
#include "wrapper/JUCE/JuceWrapEditorMapping.h"

namespace
{
bool primaryDisplayIsHiDpi()
{
    // Plug-in scans run headless: without a display there is nothing to ask.
    if (!JuceShellAlerts::hasDisplay() || !juce::MessageManager::getInstance()->isThisTheMessageThread())
        return false;
    const juce::Displays::Display* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    return display != nullptr && display->scale > 1.0;
}

/** Serialises attaching and detaching the OpenGL contexts of every editor in the process. */
std::mutex& editorOpenGLMutex()
{
    static std::mutex mutex;
    return mutex;
}

constexpr const char* kNoOpenGLMarker = "Settings/no_opengl.txt";
} // namespace

void installEditorDisplayQuery()
{
    setHiDpiDisplayQuery(&primaryDisplayIsHiDpi);
}

JuceWrapEditorComponent::JuceWrapEditorComponent(juce::AudioProcessor& processorShown, PlugWrap::iPlug& plugToShow,
                                                 std::shared_ptr<JuceWrapEditorAnchor> anchorToHold)
    : cEditorAnchorHold{std::move(anchorToHold)}, juce::AudioProcessorEditor(baseFor(processorShown)),
      plug(&plugToShow), wrapperType(processorShown.wrapperType)
{
    if (anchor != nullptr)
        anchor->addEditor(*this);
    hiDpiFactor = isHiDpiDisplay() ? 2 : 1;
    updateSize();
    setWantsKeyboardFocus(true);
    setMouseClickGrabsKeyboardFocus(false);
    showTextEditor(0, 0, 0, 0, L"", false, 0, 0);
    if (popup != nullptr)
        popup->getTextEditor().setVisible(false);
    extraRow = true;
    {
        const std::lock_guard<std::mutex> lock(editorOpenGLMutex());
        openGLEnabled = openGLAllowed();
        if (openGLEnabled)
        {
            openGLContext.setOpenGLVersionRequired(juce::OpenGLContext::openGL3_2);
            openGLContext.setRenderer(this);
            // Frames only on request (see flushRepaints), paced by the display where the driver honours the
            // swap interval, by the frame pacer where it does not.
            openGLContext.setContinuousRepainting(false);
            openGLContext.attachTo(*this);
        }
    }
    if (window != nullptr)
        window->setOpenGLEnabled(openGLEnabled);
}

JuceWrapEditorComponent::~JuceWrapEditorComponent()
{
    repaintTimer.stopTimer();
    {
        // Detaching stops the context's thread, which deletes the renderer (openGLContextClosing) first.
        const std::lock_guard<std::mutex> lock(editorOpenGLMutex());
        if (openGLContext.getTargetComponent() != nullptr)
            openGLContext.detach();
    }
    rendererLive = false;
    renderer.reset();
    releaseWindow();
    if (anchor != nullptr)
        anchor->editorGoing(*this);
}

bool JuceWrapEditorComponent::openGLAllowed()
{
    const std::shared_ptr<iTamberGlobals> globals = getTamberGlobals();
    if (globals->resourceExists("user", kNoOpenGLMarker, false))
        return false;
    const std::string installerUser = std::string(getOnlineInstallerName()) + "/user";
    return !globals->resourceExists(installerUser.c_str(), kNoOpenGLMarker, false);
}

void JuceWrapEditorComponent::newOpenGLContextCreated()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("virtual void JuceWrapEditorComponent::newOpenGLContextCreated()");
    renderer.reset();
    renderer = createRendererForNewContext();
    rendererLive = renderer != nullptr;
    // One frame per display refresh at most where the driver honours it (JUCE asks for the same as it makes the
    // context; said here so that no later change of JUCE's default lets the editor spin).
    openGLContext.setSwapInterval(1);
    // The new renderer's texture has no storage yet: the next paint makes it, starting from the image when the
    // image road kept the whole picture until now.
    newImage = true;
    fullUpload = true;
    // JUCE leaves the new context current on its thread when the first frame after it gives up early (the editor
    // is being closed, or there is nothing to paint yet). Closing then cannot make the context current to shut it
    // down, and the driver keeps the context and its window surface (the size of the editor) for good, or stumbles
    // over the window destroyed under it. Released here, the context is current only while JUCE renders a frame,
    // which releases it again, so it can be closed at any instant.
    juce::OpenGLContext::deactivateCurrentContext();
}

void JuceWrapEditorComponent::renderOpenGL()
{
    VantorMicroprofile::flip();
}

void JuceWrapEditorComponent::openGLContextClosing()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("virtual void JuceWrapEditorComponent::openGLContextClosing()");
    rendererLive = false;
    renderer.reset();
}

void JuceWrapEditorComponent::releaseWindow()
{
    keysDown = cEditorKeysDown();
    // The popup commits an edit a user could have made to the window, so it goes first.
    popup.reset();
    editText.clear();
    dirtyRects.clear();
    image = juce::Image();
    window.reset();
    plug = nullptr;
}

bool JuceWrapEditorComponent::validateGUI()
{
    if (validating)
        return false;
    if (plug == nullptr && window == nullptr)
        return false; // released: the plug is gone
    validating = true;
    try
    {
        if (window == nullptr)
        {
            window.reset(plug->createGUI(this));
            if (window == nullptr)
                throw std::runtime_error("JuceWrapEditorComponent::validateGUI() no window");
            popup = std::make_unique<PopupTextEditor>(getName(), this);
        }
    }
    catch (const std::exception& e)
    {
        validating = false;
        TRACED_THROW(std::runtime_error(e.what()));
    }
    catch (...)
    {
        validating = false;
        TRACED_THROW(std::runtime_error("JuceWrapEditorComponent::validateGUI() Unknown exception"));
    }
    validating = false;
    return true;
}

void JuceWrapEditorComponent::updateSize()
{
    if (plug == nullptr)
        return;
    const cEditorSize size = editorSizeFor(plug->getWidth(), plug->getHeight(), plug->getZoom());
    effectiveZoom = size.effectiveZoom;
    if (size.width != editorWidth || size.height != editorHeight)
    {
        editorWidth = size.width;
        editorHeight = size.height;
        setSize(editorWidth, editorHeight);
        invalidateRect(0, 0, size.windowWidth, size.windowHeight);
        newImage = true;
    }
    if (size.windowWidth != windowWidth || size.windowHeight != windowHeight)
    {
        windowWidth = size.windowWidth;
        windowHeight = size.windowHeight;
        if (validateGUI())
            window->setWindowSize(windowWidth, windowHeight);
    }
}

void JuceWrapEditorComponent::setScaleFactor(float newScale)
{
    juce::AudioProcessorEditor::setScaleFactor(newScale);
#if JUCE_LINUX || JUCE_BSD
    // JUCE's VST2 client on Linux asks the host for the scaled size and resizes its X window, but leaves the
    // component that holds this editor (and its peer) at the old size, so a host at twice the density showed only
    // the editor's top-left quarter. The holder is the editor's parent on the desktop; it is given the scaled
    // bounds here, which its own resize handling passes on to the host and the peer window.
    if (wrapperType != juce::AudioProcessor::wrapperType_VST)
        return;
    juce::Component* holder = getParentComponent();
    if (holder == nullptr || !holder->isOnDesktop())
        return;
    const juce::Rectangle<int> scaled = getBoundsInParent();
    if (scaled.getWidth() != holder->getWidth() || scaled.getHeight() != holder->getHeight())
        holder->setSize(scaled.getWidth(), scaled.getHeight());
#endif
}

juce::Point<float> JuceWrapEditorComponent::toWindow(const juce::MouseEvent& e) const
{
    return {e.position.x / effectiveZoom, e.position.y / effectiveZoom};
}

void JuceWrapEditorComponent::mouseMove(const juce::MouseEvent& e)
{
    if (validateGUI())
    {
        const juce::Point<float> at = toWindow(e);
        if (at != lastMouse)
        {
            lastMouse = at;
            window->mouseMove(at.x, at.y);
        }
    }
    updateSize();
}

void JuceWrapEditorComponent::mouseDrag(const juce::MouseEvent& e)
{
    mouseMove(e);
}

void JuceWrapEditorComponent::mouseDown(const juce::MouseEvent& e)
{
    mouseMove(e);
    const juce::Point<float> at = toWindow(e);
    guiMouseDown(at.x, at.y, e.mods);
}

void JuceWrapEditorComponent::mouseUp(const juce::MouseEvent& e)
{
    mouseMove(e);
    const juce::Point<float> at = toWindow(e);
    guiMouseUp(at.x, at.y, e.mods);
}

void JuceWrapEditorComponent::guiMouseDown(float x, float y, const juce::ModifierKeys& mods)
{
    if (!validateGUI())
        return;
    buttonMarks.press(mods, [this, x, y](bool down, PlugWrap::eButton button) {
        if (down)
            window->mouseDown(x, y, button);
        else
            window->mouseUp(x, y, button);
    });
}

void JuceWrapEditorComponent::guiMouseUp(float x, float y, const juce::ModifierKeys& mods)
{
    if (!validateGUI())
        return;
    buttonMarks.release(mods, [this, x, y](bool down, PlugWrap::eButton button) {
        if (down)
            window->mouseDown(x, y, button);
        else
            window->mouseUp(x, y, button);
    });
}

void JuceWrapEditorComponent::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (!validateGUI())
        return;
    mouseMove(e);
    if (window == nullptr)
        return;
    window->mouseWheelMove(e.position.x, e.position.y, editorWheelDelta(wheel.deltaX, wheel.isReversed),
                           editorWheelDelta(wheel.deltaY, wheel.isReversed), wheel.isReversed);
}

bool JuceWrapEditorComponent::keyPressed(const juce::KeyPress& key)
{
    if (!validateGUI())
        return false;
    const std::string name = editorKeyName(key);
    const PlugWrap::eKeyEventType type = keysDown.press(key.getKeyCode(), name);
    return window->keyEvent(type, name);
}

bool JuceWrapEditorComponent::keyStateChanged(bool isKeyDown)
{
    if (isKeyDown)
        return false;
    const auto released = keysDown.release([](int keyCode) { return juce::KeyPress::isKeyCurrentlyDown(keyCode); });
    if (!released)
    {
        if (gTraceFlag)
            trace("Inconsistent keyStateChanged (up without a matching down)");
        return false;
    }
    if (!validateGUI())
        return false;
    return window->keyEvent(PlugWrap::kKeyUp, released->second);
}

void JuceWrapEditorComponent::invalidateRect(int32_t x, int32_t y, int32_t width, int32_t height)
{
    const juce::Rectangle<int> area = editorRepaintArea(x, y, width, height, effectiveZoom, editorWidth, editorHeight)
                                          .getIntersection(getLocalBounds());
    if (area.isEmpty())
        return;
    xEventWatch.frameRequested();
    const double now = juce::Time::getMillisecondCounterHiRes();
    if (framePacer.request(area, now))
        flushRepaints();
    else if (!repaintTimer.isTimerRunning())
        repaintTimer.startTimer(std::max(1, static_cast<int>(std::ceil(framePacer.msUntilDue(now)))));
}

void JuceWrapEditorComponent::flushRepaints()
{
    const juce::RectangleList<int> areas = framePacer.take(juce::Time::getMillisecondCounterHiRes());
    for (const juce::Rectangle<int>& area : areas)
        repaint(area);
}

void JuceWrapEditorComponent::cRepaintTimer::timerCallback()
{
    const double now = juce::Time::getMillisecondCounterHiRes();
    if (!editor.framePacer.hasPending())
    {
        stopTimer();
        return;
    }
    const double wait = editor.framePacer.msUntilDue(now);
    if (wait > 0.0)
    {
        startTimer(std::max(1, static_cast<int>(std::ceil(wait))));
        return;
    }
    stopTimer();
    editor.flushRepaints();
}

void JuceWrapEditorComponent::recreateImage()
{
    imageWidth = windowWidth * hiDpiFactor;
    imageHeight = windowHeight * hiDpiFactor;
    const int32_t rows = imageHeight + (extraRow ? 1 : 0);
    // The image follows the window's size limit: a window too large for a back buffer has none to copy from.
    if (imageWidth < 1 || rows < 1 ||
        static_cast<uint64_t>(imageWidth) * static_cast<uint64_t>(rows) * 4u > kMaxImageBytes)
    {
        image = juce::Image();
        return;
    }
    image = juce::Image(juce::Image::ARGB, imageWidth, rows, false);
}

void JuceWrapEditorComponent::copyRectToImage(const cDirtyRect& rect)
{
    if (!image.isValid() || rect.pixels == nullptr)
        return;
    jassert(juce::Rectangle<int>(0, 0, imageWidth, imageHeight)
                .contains(juce::Rectangle<int>(rect.x, rect.y, rect.width, rect.height)));
    const juce::Rectangle<int> area =
        juce::Rectangle<int>(rect.x, rect.y, rect.width, rect.height).getIntersection({0, 0, imageWidth, imageHeight});
    if (area.isEmpty())
        return;
    const auto* source = reinterpret_cast<const uint8_t*>(rect.pixels);
    // Clipping moves the first pixel; rect.pixels is the rectangle's own top-left.
    source += static_cast<ptrdiff_t>(area.getY() - rect.y) * rect.rowStrideBytes + (area.getX() - rect.x) * 4;
    juce::Image::BitmapData data(image, area.getX(), area.getY(), area.getWidth(), area.getHeight(),
                                 juce::Image::BitmapData::writeOnly);
    for (int row = 0; row < area.getHeight(); ++row)
        std::memcpy(data.getLinePointer(row), source + static_cast<ptrdiff_t>(row) * rect.rowStrideBytes,
                    static_cast<size_t>(area.getWidth()) * 4u);
}

void JuceWrapEditorComponent::paint(juce::Graphics& g)
{
    {
        const VantorMicroprofile::cScope paintScope("paint", "paint");
        if (validateGUI())
        {
            const float z = effectiveZoom;
            const juce::Rectangle<int> clip = g.getClipBounds();
            const int32_t x = std::max(0, static_cast<int32_t>(std::floor(static_cast<float>(clip.getX()) / z)));
            const int32_t y = std::max(0, static_cast<int32_t>(std::floor(static_cast<float>(clip.getY()) / z)));
            const int32_t w =
                std::min(windowWidth, static_cast<int32_t>(std::floor(static_cast<float>(clip.getWidth()) / z)));
            const int32_t h =
                std::min(windowHeight, static_cast<int32_t>(std::floor(static_cast<float>(clip.getHeight()) / z)));

            dirtyRects.clear();
            bool retina = false;
            {
                const VantorMicroprofile::cScope drawScope("paint", "TamberGUI::draw");
                window->draw(x, y, w, h, dirtyRects, g.getInternalContext().getPhysicalPixelScaleFactor(), retina);
            }
            const int32_t factor = retina ? 2 : 1;
            if (factor != hiDpiFactor)
            {
                hiDpiFactor = factor;
                newImage = true;
            }
            // The renderer road only on the thread where this editor's context is current: JUCE may also paint
            // the component on the message thread (before the context takes over its painting), where no GL call
            // may be made.
            const bool onContextThread =
                openGLEnabled && juce::OpenGLContext::getCurrentContext() == &openGLContext;
            bool drawn = false;
            if (onContextThread && renderer != nullptr)
                drawn = paintThroughRenderer(retina);
            else if (onContextThread)
                fullUpload = true; // the renderer that comes takes the whole image once
            if (!drawn)
                paintThroughImage(g, retina);
        }
    }
    // With OpenGL the context's frame callback closes the frame.
    if (!openGLEnabled)
        VantorMicroprofile::flip();
}

bool JuceWrapEditorComponent::paintThroughRenderer(bool retina)
{
    const VantorMicroprofile::cScope scalingScope("paint", "scaling");
    try
    {
        const int32_t wantedWidth = windowWidth * hiDpiFactor;
        const int32_t wantedHeight = windowHeight * hiDpiFactor;
        bool uploadedInFull = false;
        if (fullUpload.exchange(false) && image.isValid() && image.getWidth() == wantedWidth &&
            image.getHeight() >= wantedHeight)
        {
            // The image road kept the whole picture until now: the new texture starts from it.
            imageWidth = wantedWidth;
            imageHeight = wantedHeight;
            const juce::Image::BitmapData data(image, juce::Image::BitmapData::readOnly);
            if (data.lineStride == imageWidth * 4)
                renderer->createTexture(imageWidth, imageHeight, reinterpret_cast<const uint32_t*>(data.data));
            else
            {
                std::vector<uint32_t> rows(static_cast<size_t>(imageWidth) * static_cast<size_t>(imageHeight));
                for (int32_t row = 0; row < imageHeight; ++row)
                    std::memcpy(rows.data() + static_cast<size_t>(row) * static_cast<size_t>(imageWidth),
                                data.getLinePointer(row), static_cast<size_t>(imageWidth) * 4u);
                renderer->createTexture(imageWidth, imageHeight, rows.data());
            }
            newImage = false;
            uploadedInFull = true;
        }
        if (newImage.exchange(false) || renderer->getTextureWidth() != wantedWidth ||
            renderer->getTextureHeight() != wantedHeight)
        {
            // A texture of the new size, empty: the dirty rectangles fill it. The image is not kept up to date
            // while the renderer draws.
            imageWidth = wantedWidth;
            imageHeight = wantedHeight;
            image = juce::Image();
            const bool sizeRefused = imageWidth < 1 || imageHeight < 1 ||
                                     static_cast<uint64_t>(imageWidth) * static_cast<uint64_t>(imageHeight) * 4u >
                                         kMaxImageBytes;
            if (!sizeRefused)
                renderer->createTexture(imageWidth, imageHeight, nullptr);
        }

        cGLRectList rects;
        if (uploadedInFull)
            rects.add(cGLRect{0.0f, 0.0f, static_cast<float>(imageWidth), static_cast<float>(imageHeight)});
        else
            for (const cDirtyRect& rect : dirtyRects)
                rects.add(cGLRect{static_cast<float>(rect.x), static_cast<float>(rect.y),
                                  static_cast<float>(rect.x + rect.width), static_cast<float>(rect.y + rect.height)});
        if (popup != nullptr && popup->getTextEditor().isVisible())
        {
            // The native text field lies over the editor: the renderer never draws under it.
            const juce::Rectangle<int> field = getLocalArea(nullptr, popup->getTextEditor().getScreenBounds());
            const float f = (retina ? 2.0f : 1.0f) / effectiveZoom;
            rects.subtract(cGLRect{f * static_cast<float>(field.getX()), f * static_cast<float>(field.getY()),
                                   static_cast<float>(field.getRight()) * f + 1.0f,
                                   static_cast<float>(field.getBottom()) * f + 1.0f});
        }
        renderer->render(dirtyRects, rects);
        return true;
    }
    catch (const std::exception& e)
    {
        rendererLive = false;
        renderer.reset();
        trace("JuceWrapEditorComponent::paint exception: %s", e.what());
    }
    catch (...)
    {
        rendererLive = false;
        renderer.reset();
        trace("%s", "JuceWrapEditorComponent::paint unknown exception: %s");
    }
    openGLAlertAndDisable();
    return false; // the image road draws from here on, in an image of its own
}

void JuceWrapEditorComponent::paintThroughImage(juce::Graphics& g, bool retina)
{
    const VantorMicroprofile::cScope scalingScope("paint", "scaling");
    // A new image when the window's size or back-buffer factor changed. With OpenGL the flag is the texture's
    // (the renderer road reads it), so only the image's own size decides here.
    const bool sizeChanged = !image.isValid() || image.getWidth() != windowWidth * hiDpiFactor ||
                             image.getHeight() != windowHeight * hiDpiFactor + (extraRow ? 1 : 0);
    if ((!openGLEnabled && newImage.exchange(false)) || sizeChanged)
        recreateImage();
    if (!image.isValid())
        return;
    for (const cDirtyRect& rect : dirtyRects)
        copyRectToImage(rect);
    if (dirtyRects.empty())
        return;
    const float s = effectiveZoom * (retina ? 0.5f : 1.0f);
    for (const cDirtyRect& rect : dirtyRects)
    {
        const juce::Rectangle<int> area =
            juce::Rectangle<int>(rect.x, rect.y, rect.width, rect.height).getIntersection({0, 0, imageWidth, imageHeight});
        if (area.isEmpty())
            continue;
        if (s == 1.0f)
        {
            g.drawImageAt(image.getClippedImage(area), area.getX(), area.getY());
            continue;
        }
        const VantorMicroprofile::cScope transformScope("paint", "drawImageTransformed");
        const float sx = (s * static_cast<float>(area.getWidth())) / static_cast<float>(area.getWidth());
        const float sy = (s * static_cast<float>(area.getHeight())) / static_cast<float>(area.getHeight());
        g.drawImageTransformed(image.getClippedImage(area),
                               juce::AffineTransform::scale(sx, sy).translated(static_cast<float>(area.getX()) * s,
                                                                                static_cast<float>(area.getY()) * s));
    }
}

PlugWrap::iWebBrowser* JuceWrapEditorComponent::createWebBrowser(int32_t x, int32_t y, int32_t width, int32_t height,
                                                                  PlugWrap::iWebBrowserEvents* events)
{
    const float z = effectiveZoom;
    auto* browser = new JuceWebBrowser(events);
    browser->setBounds(static_cast<int>(static_cast<float>(x) * z), static_cast<int>(static_cast<float>(y) * z),
                       static_cast<int>(static_cast<float>(width) * z), static_cast<int>(static_cast<float>(height) * z));
    addAndMakeVisible(browser);
    return browser;
}

void JuceWrapEditorComponent::showTextEditor(int32_t x, int32_t y, int32_t width, int32_t height,
                                             const std::wstring& text, bool multiLine, int32_t maxLength,
                                             wchar_t passwordChar)
{
    if (!validateGUI())
        return;
    editText = text;
    editHasPassword = passwordChar != 0;
    const std::wstring cut =
        maxLength > 0 && text.size() > static_cast<size_t>(maxLength) ? text.substr(0, static_cast<size_t>(maxLength))
                                                                       : text;
    window->setTextEditResult(cut, false);
    if (popup == nullptr)
        return;
    popup->getTextEditor().setInputRestrictions(maxLength > 0 ? maxLength : 0);
    const float z = effectiveZoom;
    const juce::Point<int> screen = isShowing() ? getScreenPosition() : juce::Point<int>();
    popup->showOverWithText(screen.x + static_cast<int32_t>(static_cast<float>(x) * z),
                            screen.y + static_cast<int32_t>(static_cast<float>(y) * z),
                            static_cast<int32_t>(static_cast<float>(width) * z),
                            static_cast<int32_t>(static_cast<float>(height) * z), juce::String(cut.c_str()), multiLine,
                            passwordChar);
}

void JuceWrapEditorComponent::grabFocus()
{
    setMouseClickGrabsKeyboardFocus(true);
    grabKeyboardFocus();
}

bool JuceWrapEditorComponent::dragFilesOut(const std::vector<std::wstring>& paths, bool canMoveFiles,
                                           std::function<void()> onFinished)
{
    if (window != nullptr)
        if (const auto button = buttonMarks.firstMarked())
            window->mouseUp(lastMouse.x, lastMouse.y, *button); // the window's drag ends here; the mark stays
    juce::StringArray files;
    for (const std::wstring& path : paths)
        files.add(juce::String(path.c_str()));
    return juce::DragAndDropContainer::performExternalDragDropOfFiles(files, canMoveFiles, nullptr,
                                                                       std::move(onFinished));
}

bool JuceWrapEditorComponent::isInterestedInFileDrag(const juce::StringArray&)
{
    return true;
}

void JuceWrapEditorComponent::filesDropped(const juce::StringArray& files, int x, int y)
{
    if (!validateGUI())
        return;
    std::vector<std::wstring> paths;
    paths.reserve(static_cast<size_t>(files.size()));
    for (const juce::String& file : files)
        paths.push_back(file.toWideCharPointer());
    window->filesDropped(static_cast<float>(x) / effectiveZoom, static_cast<float>(y) / effectiveZoom, paths);
}

void JuceWrapEditorComponent::textEditChanged(PopupTextEditor&, const juce::String& text)
{
    if (window != nullptr)
        window->setTextEditResult(text.toWideCharPointer(), false);
}

void JuceWrapEditorComponent::textEditAccepted(PopupTextEditor&, const juce::String& text)
{
    if (window != nullptr)
        window->setTextEditResult(text.toWideCharPointer(), true);
}

void JuceWrapEditorComponent::textEditRejected(PopupTextEditor&)
{
    if (gTraceFlag)
    {
        // A password field's text never reaches the log.
        if (editHasPassword)
            trace("%s", "JuceWrapEditorComponent::textEditRejected");
        else
            trace("JuceWrapEditorComponent::textEditRejected %ls", editText.c_str());
    }
    if (window != nullptr)
        window->setTextEditResult(editText, true);
}
