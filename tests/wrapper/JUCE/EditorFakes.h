#pragma once
// What the editor component's tests drive it with: a plug that makes a fake window, the fake window (it records
// every call as text and, when drawn, reports rectangles of a back buffer of known pixels), and a processor that
// makes the editor for such a plug.

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/PlugWrap/PlugInterfaces.h"
#include "wrapper/JUCE/JuceWrapEditorComponent.h"

namespace EditorFakes
{

inline std::string narrow(const std::wstring& text)
{
    return juce::String(text.c_str()).toStdString();
}

inline std::string fmt(float v)
{
    return juce::String(v, 4).toStdString();
}

// A window that records its calls as text and draws a fixed picture into its back buffer.
class cFakeWindow : public PlugWrap::iGUI
{
public:
    explicit cFakeWindow(std::vector<std::string>& calls) : calls(calls) {}
    ~cFakeWindow() override { calls.push_back("deleted"); }

    void mouseMove(float x, float y) override
    {
        calls.push_back("move " + fmt(x) + " " + fmt(y));
        if (markerColour != 0 && host != nullptr && !buffer.empty())
        {
            // A marker of 6 × 6 window units centred on the mouse, drawn as a script draws its cursor mark.
            const int32_t f = retina ? 2 : 1;
            const int32_t mx = std::max(0, static_cast<int32_t>(x) - 3);
            const int32_t my = std::max(0, static_cast<int32_t>(y) - 3);
            if ((mx + 6) * f <= bufferWidth && (my + 6) * f * bufferWidth <= static_cast<int32_t>(buffer.size()))
            {
                paintRect(mx * f, my * f, 6 * f, 6 * f, markerColour);
                host->invalidateRect(mx, my, 6, 6);
            }
        }
    }
    void mouseDown(float x, float y, PlugWrap::eButton b) override
    {
        calls.push_back("down " + fmt(x) + " " + fmt(y) + " " + std::to_string(b));
    }
    void mouseUp(float x, float y, PlugWrap::eButton b) override
    {
        calls.push_back("up " + fmt(x) + " " + fmt(y) + " " + std::to_string(b));
    }
    void mouseWheelMove(float x, float y, float dx, float dy, bool reversed) override
    {
        calls.push_back("wheel " + fmt(x) + " " + fmt(y) + " " + fmt(dx) + " " + fmt(dy) + " " +
                        (reversed ? "true" : "false"));
    }
    bool keyEvent(PlugWrap::eKeyEventType type, const std::string& name) override
    {
        calls.push_back("key " + std::to_string(type) + " " + name);
        return true;
    }
    void draw(int32_t, int32_t, int32_t, int32_t, std::vector<cDirtyRect>& dirty, float, bool& isRetina) override
    {
        draws.fetch_add(1);
        isRetina = retina;
        for (const cDirtyRect& rect : regions)
        {
            cDirtyRect r = rect;
            r.rowStrideBytes = bufferWidth * 4;
            r.pixels = buffer.data() + static_cast<size_t>(r.y) * static_cast<size_t>(bufferWidth) +
                       static_cast<size_t>(r.x);
            dirty.push_back(r);
        }
    }
    void filesDropped(float x, float y, const std::vector<std::wstring>& paths) override
    {
        std::string line = "drop " + fmt(x) + " " + fmt(y);
        for (const std::wstring& path : paths)
            line += " " + narrow(path);
        calls.push_back(line);
    }
    void setTextEditResult(const std::wstring& text, bool finished) override
    {
        calls.push_back("text '" + narrow(text) + "' " + (finished ? "true" : "false"));
    }
    void setWindowSize(int32_t w, int32_t h) override
    {
        calls.push_back("size " + std::to_string(w) + " " + std::to_string(h));
    }
    void setOpenGLEnabled(bool enabled) override { calls.push_back(std::string("opengl ") + (enabled ? "1" : "0")); }

    /** A back buffer of w × h pixels (in back-buffer pixels), filled with colour, and the regions draw reports. */
    void fill(int32_t w, int32_t h, bool isRetina)
    {
        bufferWidth = w;
        retina = isRetina;
        buffer.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0xFF000000u);
    }
    void paintRect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour)
    {
        for (int32_t row = y; row < y + h; ++row)
            for (int32_t col = x; col < x + w; ++col)
                buffer[static_cast<size_t>(row) * static_cast<size_t>(bufferWidth) + static_cast<size_t>(col)] = colour;
        regions.push_back({x, y, w, h, 0, nullptr});
    }

    std::vector<std::string>& calls;
    PlugWrap::iHostGUI* host = nullptr;
    uint32_t markerColour = 0; // when not 0, mouse moves draw a marker in this colour
    std::vector<uint32_t> buffer;
    std::vector<cDirtyRect> regions;
    int32_t bufferWidth = 0;
    bool retina = false;
    std::atomic<int> draws{0}; // frames the editor asked for (on the OpenGL thread with OpenGL)
};

class cFakePlug : public PlugWrap::iPlug
{
public:
    bool hasEditor() override { return true; }
    PlugWrap::iGUI* createGUI(PlugWrap::iHostGUI* hostGUI) override
    {
        host = hostGUI;
        window = new cFakeWindow(sink != nullptr ? *sink : calls);
        window->host = hostGUI;
        if (onWindow)
            onWindow(*window);
        return window;
    }
    int32_t getWidth() override { return width; }
    int32_t getHeight() override { return height; }
    float getZoom() override { return zoom; }
    float getIdleRate() override { return 30.0f; }
    int32_t getParamCount() override { return 0; }
    const char* getParamName(int32_t) override { return ""; }
    const char* getParamDisplayName(int32_t) override { return ""; }
    float getParamDefault(int32_t) override { return 0.0f; }
    int32_t getParamStepCount(int32_t) override { return 0; }
    int32_t getLatencySamples(float) override { return 0; }
    bool isUsingLegacyAutomationParamIds() override { return false; }
    float getParam(int32_t) override { return 0.0f; }
    std::string getParamAsText(int32_t, float) override { return ""; }
    void setParam(int32_t, float) noexcept override {}
    void prepare(int32_t, int32_t, float, int32_t, bool) override {}
    void updateTransport(float, int32_t, int32_t, bool, double, bool) noexcept override {}
    void stopTransport() override {}
    void process(int32_t, float* const*, int32_t, int32_t, int32_t, const PlugWrap::cMidiEvent*) noexcept override {}
    void getState(PlugWrap::tPlugState&) override {}
    void setState(const PlugWrap::tPlugState&) override {}
    void idle() override {}

    int32_t width = 400;
    int32_t height = 300;
    float zoom = 1.0f;
    std::vector<std::string> calls;
    std::vector<std::string>* sink = nullptr; // where the window records, when not in calls
    cFakeWindow* window = nullptr; // owned by the editor
    PlugWrap::iHostGUI* host = nullptr;
    std::function<void(cFakeWindow&)> onWindow; // prepares each new window (its picture) before the editor uses it
};

class cNullProcessor : public juce::AudioProcessor
{
public:
    const juce::String getName() const override { return "test"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};


/** A processor whose editor shows its fake plug's window. */
class cEditorProcessor : public cNullProcessor
{
public:
    juce::AudioProcessorEditor* createEditor() override { return new JuceWrapEditorComponent(*this, plug); }
    bool hasEditor() const override { return true; }

    cFakePlug plug;
};

} // namespace EditorFakes
