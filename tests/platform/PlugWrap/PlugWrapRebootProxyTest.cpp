#include "platform/PlugWrap/PlugWrapRebootProxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
// What the fake instances and windows report to the test.
struct cLog
{
    std::atomic<int32_t> plugsCreated{0};
    std::atomic<int32_t> plugsAlive{0};
    std::atomic<int32_t> windowsAlive{0};
    std::vector<int32_t> invalidated; // x, y, width, height of each invalidateRect
    bool failNextCreate = false;
    // When set, setParam waits inside the instance until released (a host thread caught mid-call).
    std::atomic<bool> holdSetParam{false};
    std::atomic<bool> insideSetParam{false};
    // When set, runs inside every instance's setState (a host thread acting while a reboot restores the state).
    std::function<void()> duringSetState;
    // The number of the instance whose setState runs now.
    int32_t settingStateOf = 0;
    // When set, runs inside every window's mouseDown (a handler running a modal loop, in which idles go on).
    std::function<void()> duringMouseDown;
    // Whether the last mouseDown, once its handler ended, was still inside a live instance.
    bool mouseDownEndedInLiveInstance = false;
    // When set, every instance's idle throws.
    bool idleThrows = false;
    // When set, runs each time the factory made an instance (a host thread acting while a reboot boots one).
    std::function<void()> afterCreate;
    // Latency in samples per kHz of the instances made from now on.
    int32_t latencyPerKilohertz = 1;
};

// A window holds a raw pointer into its instance, as the instance's own windows do: a window used after its instance
// was freed shows under the sanitizers.
class cFakeWindow : public PlugWrap::iGUI
{
public:
    cFakeWindow(cLog& log, int32_t owner, const int32_t* ownerAlive) : log(log), owner(owner), ownerAlive(ownerAlive)
    {
        ++log.windowsAlive;
    }
    ~cFakeWindow() override { --log.windowsAlive; }
    void mouseMove(float, float) override {}
    void mouseDown(float, float, PlugWrap::eButton) override
    {
        if (log.duringMouseDown)
            log.duringMouseDown();
        log.mouseDownEndedInLiveInstance = *ownerAlive == 1;
    }
    void mouseUp(float, float, PlugWrap::eButton) override {}
    void mouseWheelMove(float, float, float, float, bool) override {}
    // True while the instance lives (it reads the instance's memory).
    bool keyEvent(PlugWrap::eKeyEventType, const std::string&) override { return *ownerAlive == 1; }
    void draw(int32_t, int32_t, int32_t, int32_t, std::vector<cDirtyRect>&, float, bool&) override {}
    void filesDropped(float, float, const std::vector<std::wstring>&) override {}
    void setTextEditResult(const std::wstring&, bool) override {}
    void setWindowSize(int32_t w, int32_t h) override
    {
        width = w;
        height = h;
    }
    void setOpenGLEnabled(bool) override {}

    cLog& log;
    int32_t owner;
    const int32_t* ownerAlive;
    int32_t width = 0;
    int32_t height = 0;
};

// An instance: its number shows in the audio it processes and in the window it opens.
class cFakePlug : public PlugWrap::iPlug
{
public:
    cFakePlug(cLog& log, PlugWrap::iHost* host)
        : log(log), host(host), id(++log.plugsCreated), latencyPerKilohertz(log.latencyPerKilohertz)
    {
        ++log.plugsAlive;
        state["Gain"] = "boot";
    }
    ~cFakePlug() override
    {
        alive = 0;
        --log.plugsAlive;
    }

    bool hasEditor() override { return true; }
    PlugWrap::iGUI* createGUI(PlugWrap::iHostGUI*) override { return new cFakeWindow(log, id, &alive); }
    int32_t getWidth() override { return 300 + id; }
    int32_t getHeight() override { return 200 + id; }
    float getZoom() override { return 1.0f; }
    float getIdleRate() override { return 30.0f; }
    int32_t getParamCount() override { return 1; }
    const char* getParamName(int32_t) override { return "Gain"; }
    const char* getParamDisplayName(int32_t) override { return "Gain level"; }
    float getParamDefault(int32_t) override { return 0.5f; }
    int32_t getParamStepCount(int32_t) override { return 2147483647; }
    int32_t getLatencySamples(float rate) override
    {
        return static_cast<int32_t>(rate / 1000.0f) * latencyPerKilohertz;
    }
    bool isUsingLegacyAutomationParamIds() override { return false; }
    float getParam(int32_t) override { return param; }
    std::string getParamAsText(int32_t, float value) override { return std::to_string(id) + ":" + std::to_string(value); }
    void setParam(int32_t, float value) noexcept override
    {
        log.insideSetParam = true;
        while (log.holdSetParam)
            std::this_thread::yield();
        param = value * static_cast<float>(alive);
        log.insideSetParam = false;
    }
    void prepare(int32_t ins, int32_t outs, float rate, int32_t block, bool offline) override
    {
        prepared = {ins, outs, static_cast<int32_t>(rate), block, offline ? 1 : 0};
    }
    void updateTransport(float tempo, int32_t numerator, int32_t denominator, bool playing, double position,
                         bool jumped) noexcept override
    {
        lastTempo = tempo;
        transport = {tempo, static_cast<float>(numerator), static_cast<float>(denominator), playing ? 1.0f : 0.0f,
                     static_cast<float>(position), jumped ? 1.0f : 0.0f};
        ++transportCalls;
    }
    void stopTransport() override {}
    void process(int32_t n, float* const* channels, int32_t, int32_t outs, int32_t, const PlugWrap::cMidiEvent*) noexcept override
    {
        tempoAtLastBlock = lastTempo;
        // Reads the instance's own memory: a freed instance shows under the sanitizers.
        for (int32_t c = 0; c < outs; ++c)
            for (int32_t s = 0; s < n; ++s)
                channels[c][s] = static_cast<float>(id * alive);
    }
    void getState(PlugWrap::tPlugState& out) override { out = state; }
    void setState(const PlugWrap::tPlugState& in) override
    {
        state = in;
        log.settingStateOf = id;
        if (log.duringSetState)
            log.duringSetState();
    }
    void idle() override
    {
        ++idles;
        if (log.idleThrows)
            throw std::logic_error("idle failed");
    }

    cLog& log;
    PlugWrap::iHost* host;
    const int32_t id;
    const int32_t latencyPerKilohertz;
    int32_t alive = 1;
    std::atomic<float> param{0.0f}; // the host thread writes it while a reboot reads it
    float lastTempo = 0.0f;
    // The last updateTransport: tempo, numerator, denominator, playing, position, jumped.
    std::vector<float> transport;
    int32_t transportCalls = 0;
    float tempoAtLastBlock = 0.0f;
    std::vector<int32_t> prepared;
    PlugWrap::tPlugState state;
    int32_t idles = 0;
};

class cFakeHost : public PlugWrap::iHost
{
public:
    bool beginEditParam(int32_t) override { return true; }
    void setEditParam(int32_t index, float value) override
    {
        lastEdit = index;
        lastValue = value;
    }
    void endEditParam(int32_t) override {}
    std::string getWrapperType() override { return "VST"; }
    std::string getHostName() override { return "Test host"; }
    std::string getCommandLine() override { return ""; }
    void requestReboot(int32_t) override {}
    PlugWrap::iHost* getHost() override { return this; }
    // What the wrapper would do: ask the plug its latency at the rate it prepared.
    void latencyChanged() override { latenciesHeard.push_back(plug != nullptr ? plug->getLatencySamples(48000.0f) : -1); }
    int32_t lastEdit = -1;
    float lastValue = 0.0f;
    PlugWrap::iPlug* plug = nullptr; // the proxy in front of the instances, asked on each latency notice
    std::vector<int32_t> latenciesHeard;
};

class cFakeHostGUI : public PlugWrap::iHostGUI
{
public:
    explicit cFakeHostGUI(cLog& log) : log(log) {}
    void invalidateRect(int32_t x, int32_t y, int32_t w, int32_t h) override
    {
        log.invalidated = {x, y, w, h};
        invalidated = {x, y, w, h};
    }
    PlugWrap::iWebBrowser* createWebBrowser(int32_t, int32_t, int32_t, int32_t, PlugWrap::iWebBrowserEvents*) override
    {
        return nullptr;
    }
    void showTextEditor(int32_t, int32_t, int32_t, int32_t, const std::wstring&, bool, int32_t, wchar_t) override {}
    void grabFocus() override {}
    bool dragFilesOut(const std::vector<std::wstring>&, bool, std::function<void()>) override { return false; }
    cLog& log;
    std::vector<int32_t> invalidated; // this editor's last invalidateRect
};

class cPlugWrapRebootProxyTest : public ::testing::Test
{
protected:
    std::unique_ptr<cPlugWrapRebootProxy> makeProxy(PlugWrap::iHost* withHost)
    {
        auto factory = [this](PlugWrap::iHost* face) -> PlugWrap::iPlug* {
            if (log.failNextCreate)
            {
                log.failNextCreate = false;
                throw std::runtime_error("boot failed");
            }
            auto* plug = new cFakePlug(log, face);
            plugs.push_back(plug);
            if (log.afterCreate)
                log.afterCreate();
            return plug;
        };
        return std::unique_ptr<cPlugWrapRebootProxy>(
            static_cast<cPlugWrapRebootProxy*>(createPlugWrapRebootProxy(withHost, factory, [this] { ++servicesResets; })));
    }

    // One host block of n samples; returns what the instance wrote.
    static float processBlock(PlugWrap::iPlug& plug, int32_t n = 16)
    {
        std::vector<float> left(n, 0.0f), right(n, 0.0f);
        float* channels[] = {left.data(), right.data()};
        plug.process(n, channels, 2, 2, 0, nullptr);
        return left[0];
    }

    cLog log;
    cFakeHost host;
    std::vector<cFakePlug*> plugs; // every instance made, in order (not owned)
    int servicesResets = 0;
};
} // namespace

TEST_F(cPlugWrapRebootProxyTest, ForwardsBothWays)
{
    auto proxy = makeProxy(&host);
    ASSERT_EQ(plugs.size(), 1u);
    EXPECT_EQ(plugs[0]->host, proxy.get()) << "the instance talks to the proxy, not to the wrapper";
    EXPECT_EQ(proxy->getLatencySamples(48000.0f), 48);
    EXPECT_EQ(proxy->getParamAsText(0, 0.25f), "1:0.250000");
    proxy->setParam(0, 0.75f);
    EXPECT_FLOAT_EQ(proxy->getParam(0), 0.75f);
    proxy->updateTransport(133.0f, 4, 4, true, 1.0, false);
    EXPECT_FLOAT_EQ(plugs[0]->lastTempo, 133.0f);
    EXPECT_EQ(processBlock(*proxy), 1.0f);

    PlugWrap::iHost& face = *proxy;
    EXPECT_EQ(face.getWrapperType(), "VST");
    EXPECT_EQ(face.getHost(), &host);
    face.setEditParam(3, 0.5f);
    EXPECT_EQ(host.lastEdit, 3);

    auto orphan = makeProxy(nullptr);
    EXPECT_EQ(static_cast<PlugWrap::iHost&>(*orphan).getWrapperType(), "cPlugWrapRebootProxy");
}

// Which state the new instance gets, and when the process-wide services are reset.
TEST_F(cPlugWrapRebootProxyTest, RebootModesCarryStateAndResetServicesAsAsked)
{
    struct Case
    {
        int32_t mode;
        bool carriesState;
        bool resetsServices;
    };
    for (const Case c : {Case{1, false, false}, Case{5, false, false}, Case{3, true, false}, Case{0, true, false},
                         Case{4, true, true}})
    {
        plugs.clear();
        servicesResets = 0;
        auto proxy = makeProxy(&host);
        plugs[0]->state["Gain"] = "edited";
        static_cast<PlugWrap::iHost&>(*proxy).requestReboot(c.mode);
        proxy->idle();
        ASSERT_EQ(plugs.size(), 2u) << "mode " << c.mode;
        EXPECT_EQ(plugs[1]->state["Gain"], c.carriesState ? "edited" : "boot") << "mode " << c.mode;
        EXPECT_EQ(servicesResets, c.resetsServices ? 1 : 0) << "mode " << c.mode;
        EXPECT_EQ(processBlock(*proxy), static_cast<float>(plugs[1]->id)) << "the audio reaches the new instance";
    }
}

// Resetting the process-wide services would pull them from under the other instances.
TEST_F(cPlugWrapRebootProxyTest, ServicesResetOnlyForTheOnlyInstance)
{
    auto proxy = makeProxy(&host);
    auto other = makeProxy(&host);
    plugs[0]->state["Gain"] = "edited";
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(4);
    proxy->idle();
    EXPECT_EQ(servicesResets, 0);
    ASSERT_EQ(plugs.size(), 3u);
    EXPECT_EQ(plugs[2]->state["Gain"], "edited") << "falls back to a reboot that keeps the state";
}

TEST_F(cPlugWrapRebootProxyTest, NewInstanceIsPreparedOnlyAfterTheHostPrepared)
{
    auto proxy = makeProxy(&host);
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(1);
    proxy->idle();
    EXPECT_TRUE(plugs[1]->prepared.empty());

    proxy->prepare(1, 2, 48000.0f, 256, true);
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(1);
    proxy->idle();
    EXPECT_EQ(plugs[2]->prepared, (std::vector<int32_t>{1, 2, 48000, 256, 1}));
}

// The old instance lives on until a block has been processed after the exchange, and is
// freed at the first idle after that; a reboot before then frees the earlier retiree (no call
// is inside it) and keeps only the one it retired itself.
TEST_F(cPlugWrapRebootProxyTest, RetiredInstanceIsFreedAfterTheNextBlock)
{
    auto proxy = makeProxy(&host);
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(1);
    proxy->idle();
    EXPECT_EQ(log.plugsAlive, 2);
    proxy->idle();
    EXPECT_EQ(log.plugsAlive, 2) << "no block yet";

    processBlock(*proxy);
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(1);
    proxy->idle(); // the second reboot resets the count before the first retiree could go on it
    EXPECT_EQ(log.plugsAlive, 2) << "the first retiree went anyway: nothing was inside it";
    EXPECT_EQ(proxy->getRetiredPlugCount(), 1u);

    processBlock(*proxy);
    proxy->idle();
    EXPECT_EQ(log.plugsAlive, 1);
    EXPECT_EQ(plugs[2]->idles, 1) << "an idle reaches the instance current when it starts";
}

// A host that processes nothing (a suspended track, a stopped engine) while scripts reboot again and again, with the
// editor open: each idle keeps only what its own reboot retired, so the memory held stays that of one spare instance
// and one spare window; the first block then frees those too.
TEST_F(cPlugWrapRebootProxyTest, RebootsWithoutBlocksHoldOneRetiredInstanceAndWindow)
{
    auto proxy = makeProxy(&host);
    proxy->prepare(2, 2, 48000.0f, 64, false);
    cFakeHostGUI editor(log);
    std::unique_ptr<PlugWrap::iGUI> gui(proxy->createGUI(&editor));
    struct cStep
    {
        int32_t mode;
        int32_t plugsAlive;   // the current one, and the one this reboot retired
        int32_t windowsAlive; // likewise
    };
    // A window reboot retires no instance, so the previous retiree has nothing left to wait for.
    const cStep steps[] = {{1, 2, 2}, {3, 2, 2}, {2, 1, 2}, {2, 1, 2}, {5, 2, 2}, {0, 2, 2}, {3, 2, 2}, {2, 1, 2}};
    for (int round = 0; round < 3; ++round)
        for (const cStep& step : steps)
        {
            SCOPED_TRACE(testing::Message() << "round " << round << ", mode " << step.mode);
            static_cast<PlugWrap::iHost&>(*proxy).requestReboot(step.mode);
            proxy->idle();
            EXPECT_EQ(log.plugsAlive, step.plugsAlive);
            EXPECT_EQ(log.windowsAlive, step.windowsAlive);
            proxy->idle(); // a second idle without a block frees nothing more
            EXPECT_EQ(log.plugsAlive, step.plugsAlive);
            EXPECT_EQ(log.windowsAlive, step.windowsAlive);
        }
    EXPECT_EQ(log.plugsCreated, 1 + 3 * 5);
    EXPECT_EQ(static_cast<cFakeWindow*>(static_cast<cGUIProxy*>(gui.get())->getWindow().get())->owner,
              log.plugsCreated.load())
        << "the editor shows the newest instance's window";

    EXPECT_EQ(processBlock(*proxy), static_cast<float>(log.plugsCreated.load()));
    proxy->idle();
    EXPECT_EQ(log.plugsAlive, 1);
    EXPECT_EQ(log.windowsAlive, 1);
    EXPECT_EQ(proxy->getRetiredPlugCount(), 0u);
}

TEST_F(cPlugWrapRebootProxyTest, FailedRebootKeepsTheCurrentInstance)
{
    auto proxy = makeProxy(&host);
    log.failNextCreate = true;
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(3);
    EXPECT_THROW(proxy->idle(), std::runtime_error);
    EXPECT_EQ(processBlock(*proxy), 1.0f);
    proxy->idle(); // the request is gone
    EXPECT_EQ(log.plugsCreated, 1);
    EXPECT_EQ(log.plugsAlive, 1);
}

// Each reboot into a new instance tells the host that the latency may have changed once the new instance answers for
// it, so the host can align the track by the delay now played; a window reboot or one that failed keeps the instance
// and tells nothing.
TEST_F(cPlugWrapRebootProxyTest, ARebootIntoANewInstanceTellsTheHostToAskTheLatencyAgain)
{
    struct cCase
    {
        int32_t mode;
        bool fails;
        std::vector<int32_t> heard;
    };
    const cCase cases[] = {
        {1, false, {96}}, {3, false, {96}}, {4, false, {96}}, {5, false, {96}}, {2, false, {}}, {3, true, {}},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << (c.fails ? ", failing" : ""));
        plugs.clear();
        log.latencyPerKilohertz = 1;
        cFakeHost wrapper;
        auto proxy = makeProxy(&wrapper);
        wrapper.plug = proxy.get();
        proxy->prepare(1, 2, 48000.0f, 256, false);
        log.latencyPerKilohertz = 2;
        log.failNextCreate = c.fails;
        static_cast<PlugWrap::iHost&>(*proxy).requestReboot(c.mode);
        if (c.fails)
            EXPECT_THROW(proxy->idle(), std::runtime_error);
        else
            proxy->idle();
        EXPECT_EQ(wrapper.latenciesHeard, c.heard);
        EXPECT_EQ(proxy->getLatencySamples(48000.0f), c.heard.empty() ? 48 : 96);
    }
}

// Mode 2 keeps the instance and re-creates only the window, sized from the plug and fully repainted;
// a reboot with the editor closed touches no window.
TEST_F(cPlugWrapRebootProxyTest, WindowRebootsFollowTheEditor)
{
    auto proxy = makeProxy(&host);
    cFakeHostGUI editor(log);
    std::unique_ptr<PlugWrap::iGUI> gui(proxy->createGUI(&editor));
    auto* forwarder = static_cast<cGUIProxy*>(gui.get());
    EXPECT_EQ(log.windowsAlive, 1);

    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(2);
    proxy->idle();
    EXPECT_EQ(plugs.size(), 1u);
    EXPECT_EQ(log.windowsAlive, 2) << "the old window waits for a block";
    auto* window = static_cast<cFakeWindow*>(forwarder->getWindow().get());
    EXPECT_EQ(window->width, 301);
    EXPECT_EQ(window->height, 201);
    EXPECT_EQ(log.invalidated, (std::vector<int32_t>{0, 0, 301, 201}));
    processBlock(*proxy);
    proxy->idle();
    EXPECT_EQ(log.windowsAlive, 1);

    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(3);
    proxy->idle();
    EXPECT_EQ(static_cast<cFakeWindow*>(forwarder->getWindow().get())->owner, 2) << "the window moves to the new instance";
    EXPECT_EQ(log.invalidated, (std::vector<int32_t>{0, 0, 302, 202}));

    gui.reset(); // the editor closes
    EXPECT_EQ(log.windowsAlive, 1) << "only the retired window is left";
    processBlock(*proxy);
    proxy->idle();
    EXPECT_EQ(log.windowsAlive, 0);
    log.invalidated.clear();
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(2);
    proxy->idle();
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(1);
    proxy->idle();
    EXPECT_EQ(log.windowsAlive, 0);
    EXPECT_TRUE(log.invalidated.empty());
}

// A host thread still inside the old instance (a parameter change) keeps it alive even after a
// block has been processed; it is freed at the first idle after that call returned.
TEST_F(cPlugWrapRebootProxyTest, ConcurrentCallInFlightKeepsTheRetiredInstance)
{
    auto proxy = makeProxy(&host);
    log.holdSetParam = true;
    std::thread automation([&] { proxy->setParam(0, 1.0f); });
    while (!log.insideSetParam)
        std::this_thread::yield();

    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(1);
    proxy->idle();
    processBlock(*proxy);
    proxy->idle();
    EXPECT_EQ(log.plugsAlive, 2) << "still in use by the automation thread";

    log.holdSetParam = false;
    automation.join();
    proxy->idle();
    EXPECT_EQ(log.plugsAlive, 1);
}

// Without blocks, a call still inside an instance two reboots back keeps it alive as well: only the
// proof that no call runs lets an earlier retiree go.
TEST_F(cPlugWrapRebootProxyTest, ConcurrentCallInFlightKeepsEarlierRetireesWithoutBlocks)
{
    auto proxy = makeProxy(&host);
    log.holdSetParam = true;
    std::thread automation([&] { proxy->setParam(0, 1.0f); });
    while (!log.insideSetParam)
        std::this_thread::yield();

    for (int32_t mode : {1, 3, 2})
    {
        static_cast<PlugWrap::iHost&>(*proxy).requestReboot(mode);
        proxy->idle();
    }
    EXPECT_EQ(log.plugsAlive, 3) << "the first instance is still in use by the automation thread";
    EXPECT_EQ(proxy->getRetiredPlugCount(), 2u);

    log.holdSetParam = false;
    automation.join();
    proxy->idle();
    EXPECT_EQ(log.plugsAlive, 1) << "the window reboot retired no instance: both retirees go";
}

// The audio thread processes without pause while the message thread reboots again and again:
// every block reaches a live instance, and every retired one is freed in the end.
TEST_F(cPlugWrapRebootProxyTest, ConcurrentRebootsWhileProcessing)
{
    auto proxy = makeProxy(&host);
    proxy->prepare(2, 2, 44100.0f, 64, false);
    std::atomic<bool> stop{false};
    std::atomic<int32_t> deadBlocks{0};
    std::atomic<int32_t> blocks{0};
    std::thread audio([&] {
        std::vector<float> left(64), right(64);
        float* channels[] = {left.data(), right.data()};
        while (!stop)
        {
            proxy->updateTransport(120.0f, 4, 4, true, 0.0, false);
            proxy->process(64, channels, 2, 2, 0, nullptr);
            if (left[63] <= 0.0f)
                ++deadBlocks;
            ++blocks;
        }
    });
    std::thread automation([&] {
        while (!stop)
            proxy->setParam(0, 0.5f);
    });

    for (int i = 0; i < 200; ++i)
    {
        static_cast<PlugWrap::iHost&>(*proxy).requestReboot(i % 2 == 0 ? 1 : 3);
        proxy->idle();
        std::this_thread::yield();
    }
    const int32_t seen = blocks;
    while (blocks < seen + 2)
        std::this_thread::yield();
    stop = true;
    audio.join();
    automation.join();
    proxy->idle();
    EXPECT_EQ(deadBlocks, 0);
    EXPECT_EQ(log.plugsCreated, 201);
    EXPECT_EQ(log.plugsAlive, 1);
}

// Two editors at once: whichever closes first, the one still open keeps following window reboots; an
// editor that outlives the proxy closes without calling back into it (ASan would see the freed proxy).
TEST_F(cPlugWrapRebootProxyTest, EditorsClosingInAnyOrderOrAfterTheProxy)
{
    auto proxy = makeProxy(&host);
    cFakeHostGUI editor(log);
    std::unique_ptr<PlugWrap::iGUI> older(proxy->createGUI(&editor));
    std::unique_ptr<PlugWrap::iGUI> newer(proxy->createGUI(&editor));
    auto* olderForwarder = static_cast<cGUIProxy*>(older.get());
    const PlugWrap::iGUI* olderWindow = olderForwarder->getWindow().get();

    newer.reset(); // the newer editor closes first
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(2);
    proxy->idle();
    EXPECT_NE(olderForwarder->getWindow().get(), olderWindow) << "the open editor got the fresh window";
    EXPECT_NE(olderForwarder->getWindow(), nullptr);

    proxy.reset(); // the plug goes before its editor
    EXPECT_EQ(olderForwarder->getOwner(), nullptr);
    older.reset();
}

// A host may open two editors onto one instance at once (an LV2 host opening two UIs): each reboot, of the instance or
// of the window alone, gives every open editor a window of the instance now playing, sized and repainted, so none keeps
// a window onto an instance that is freed (such a window, used, reads freed memory).
TEST_F(cPlugWrapRebootProxyTest, EveryOpenEditorFollowsEachReboot)
{
    auto proxy = makeProxy(&host);
    cFakeHostGUI olderEditor(log);
    cFakeHostGUI newerEditor(log);
    std::unique_ptr<PlugWrap::iGUI> older(proxy->createGUI(&olderEditor));
    std::unique_ptr<PlugWrap::iGUI> newer(proxy->createGUI(&newerEditor));
    for (const int32_t mode : {3, 1, 2, 4, 0})
    {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        olderEditor.invalidated.clear();
        newerEditor.invalidated.clear();
        static_cast<PlugWrap::iHost&>(*proxy).requestReboot(mode);
        proxy->idle();
        processBlock(*proxy);
        proxy->idle(); // what the reboot retired is freed here
        const int32_t current = plugs.back()->id;
        EXPECT_EQ(processBlock(*proxy), static_cast<float>(current));
        EXPECT_EQ(log.plugsAlive, 1);
        EXPECT_EQ(log.windowsAlive, 2) << "one window per open editor";
        for (const auto& [gui, editor] : {std::pair{older.get(), &olderEditor}, std::pair{newer.get(), &newerEditor}})
        {
            SCOPED_TRACE(editor == &olderEditor ? "older editor" : "newer editor");
            const auto* window = static_cast<cFakeWindow*>(static_cast<cGUIProxy*>(gui)->getWindow().get());
            ASSERT_NE(window, nullptr);
            EXPECT_EQ(window->owner, current);
            EXPECT_EQ(window->width, 300 + current);
            EXPECT_EQ(window->height, 200 + current);
            EXPECT_EQ(editor->invalidated, (std::vector<int32_t>{0, 0, 300 + current, 200 + current}));
            EXPECT_TRUE(gui->keyEvent(PlugWrap::kKeyDown, "a")) << "the window's instance lives";
        }
    }

    newer.reset();
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(3);
    proxy->idle();
    EXPECT_EQ(static_cast<cFakeWindow*>(static_cast<cGUIProxy*>(older.get())->getWindow().get())->owner,
              plugs.back()->id)
        << "the editor left open still follows";
    older.reset();
    processBlock(*proxy);
    proxy->idle();
    EXPECT_EQ(log.windowsAlive, 0);
}

// A window handler may run a modal loop (a file chooser) inside which the idle timer goes on: a reboot there, and
// blocks after it, leave the instance whose window the handler is in alive until the handler has returned; the next
// idle frees it. Twice in a row, once keeping the state and once fresh.
TEST_F(cPlugWrapRebootProxyTest, AWindowHandlerStillRunningKeepsItsInstance)
{
    auto proxy = makeProxy(&host);
    cFakeHostGUI editor(log);
    std::unique_ptr<PlugWrap::iGUI> gui(proxy->createGUI(&editor));
    for (const int32_t mode : {3, 1})
    {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        int32_t aliveInsideTheHandler = 0;
        bool inModalLoop = false;
        log.duringMouseDown = [&] {
            if (inModalLoop)
                return;
            inModalLoop = true;
            static_cast<PlugWrap::iHost&>(*proxy).requestReboot(mode);
            proxy->idle();
            for (int block = 0; block < 2; ++block)
            {
                processBlock(*proxy);
                proxy->idle();
            }
            aliveInsideTheHandler = log.plugsAlive;
        };
        log.mouseDownEndedInLiveInstance = false;
        gui->mouseDown(10.0f, 10.0f, PlugWrap::kButtonLeft);
        log.duringMouseDown = nullptr;
        EXPECT_EQ(aliveInsideTheHandler, 2) << "the handler was still inside the old instance's window";
        EXPECT_TRUE(log.mouseDownEndedInLiveInstance);
        EXPECT_EQ(static_cast<cFakeWindow*>(static_cast<cGUIProxy*>(gui.get())->getWindow().get())->owner,
                  plugs.back()->id)
            << "the editor shows the new instance's window";
        proxy->idle();
        EXPECT_EQ(log.plugsAlive, 1) << "freed once the handler returned";
        EXPECT_EQ(log.windowsAlive, 1);
    }
}

// An instance whose idle fails at every idle: a reboot asked for still runs (it may be what mends it) and what reboots
// retired is still freed; the idle's failure reaches the caller each time. When the reboot fails too, its failure is
// the one that reaches the caller.
TEST_F(cPlugWrapRebootProxyTest, AFailingIdleHoldsUpNeitherRebootsNorFreeing)
{
    auto proxy = makeProxy(&host);
    log.idleThrows = true;
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(3);
    EXPECT_THROW(proxy->idle(), std::logic_error);
    ASSERT_EQ(plugs.size(), 2u) << "the reboot ran";
    EXPECT_EQ(processBlock(*proxy), static_cast<float>(plugs[1]->id));
    EXPECT_THROW(proxy->idle(), std::logic_error);
    EXPECT_EQ(log.plugsAlive, 1) << "the retired instance was freed";

    log.failNextCreate = true;
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(3);
    EXPECT_THROW(proxy->idle(), std::runtime_error);
    EXPECT_EQ(processBlock(*proxy), static_cast<float>(plugs[1]->id)) << "the failed reboot kept the instance";

    log.idleThrows = false;
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(1);
    EXPECT_NO_THROW(proxy->idle());
    ASSERT_EQ(plugs.size(), 3u);
}

// A stopped host sends its transport once; an instance that comes after that still plays at the
// host's tempo from its first block on, told once, as a jump (it stood at its own default
// position). One that comes before any transport was sent is told nothing; a window reboot keeps
// the instance, so nothing is resent.
TEST_F(cPlugWrapRebootProxyTest, NewInstanceHearsTheLastTransportBeforeItsFirstBlock)
{
    const std::vector<float> told{90.0f, 3.0f, 4.0f, 0.0f, 6.0f, 1.0f};
    for (const int32_t mode : {1, 3, 4, 5})
    {
        SCOPED_TRACE(mode);
        plugs.clear();
        auto proxy = makeProxy(&host);
        proxy->updateTransport(90.0f, 3, 4, false, 6.0, false);
        processBlock(*proxy);
        static_cast<PlugWrap::iHost&>(*proxy).requestReboot(2);
        proxy->idle();
        processBlock(*proxy);
        EXPECT_EQ(plugs[0]->transportCalls, 1) << "the same instance after a window reboot";

        static_cast<PlugWrap::iHost&>(*proxy).requestReboot(mode);
        proxy->idle();
        for (int block = 0; block < 3; ++block)
            processBlock(*proxy);
        ASSERT_EQ(plugs.size(), 2u);
        EXPECT_EQ(plugs[1]->tempoAtLastBlock, 90.0f);
        EXPECT_EQ(plugs[1]->transport, told);
        EXPECT_EQ(plugs[1]->transportCalls, 1);
        EXPECT_EQ(plugs[0]->transportCalls, 1);

        // The host's next change reaches the new instance as the host sends it.
        proxy->updateTransport(100.0f, 4, 4, true, 6.0, false);
        EXPECT_EQ(plugs[1]->transport, (std::vector<float>{100.0f, 4.0f, 4.0f, 1.0f, 6.0f, 0.0f}));
    }

    plugs.clear();
    auto untold = makeProxy(&host);
    static_cast<PlugWrap::iHost&>(*untold).requestReboot(1);
    untold->idle();
    processBlock(*untold);
    EXPECT_EQ(plugs[1]->transportCalls, 0) << "nothing to tell before the host sent anything";
}

// The exchange may fall between a block's transport and its audio, or the host's first record
// after a reboot may be the new instance's first call: either way it hears the record once, as a jump.
TEST_F(cPlugWrapRebootProxyTest, NewInstanceHearsTheTransportOnceWhicheverCallComesFirst)
{
    auto proxy = makeProxy(&host);
    proxy->updateTransport(90.0f, 4, 4, true, 2.0, false);
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(3);
    proxy->idle(); // the exchange after the block's transport, before its audio
    processBlock(*proxy);
    EXPECT_EQ(plugs[1]->tempoAtLastBlock, 90.0f);
    EXPECT_EQ(plugs[1]->transport, (std::vector<float>{90.0f, 4.0f, 4.0f, 1.0f, 2.0f, 1.0f}));

    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(3);
    proxy->idle();
    proxy->updateTransport(91.0f, 4, 4, true, 2.5, false); // the next block's record comes first
    processBlock(*proxy);
    EXPECT_EQ(plugs[2]->transport, (std::vector<float>{91.0f, 4.0f, 4.0f, 1.0f, 2.5f, 1.0f}));
    EXPECT_EQ(plugs[2]->transportCalls, 1);
    proxy->updateTransport(91.0f, 4, 4, true, 2.6, false);
    EXPECT_EQ(plugs[2]->transport.back(), 0.0f) << "then the host's own jump flag";
}

// The host re-prepares on its own thread while a reboot is restoring the new instance's state:
// the instance that plays afterwards is prepared at the host's latest rate and block size, and
// a host parameter written meanwhile keeps the host's value.
TEST_F(cPlugWrapRebootProxyTest, HostPrepareAndWritesDuringARebootReachTheNewInstance)
{
    auto proxy = makeProxy(&host);
    proxy->prepare(2, 2, 44100.0f, 64, false);
    proxy->setParam(0, 0.25f);
    bool hostActed = false;
    log.duringSetState = [&] {
        if (hostActed)
            return;
        hostActed = true;
        std::thread hostThread([&] {
            proxy->prepare(2, 2, 96000.0f, 1024, false);
            proxy->setParam(0, 0.75f);
        });
        hostThread.join();
    };
    static_cast<PlugWrap::iHost&>(*proxy).requestReboot(3);
    proxy->idle();
    log.duringSetState = nullptr;
    ASSERT_TRUE(hostActed);
    ASSERT_EQ(plugs.size(), 2u);
    EXPECT_EQ(processBlock(*proxy), static_cast<float>(plugs[1]->id)) << "the new instance plays";
    EXPECT_EQ(plugs[1]->prepared, (std::vector<int32_t>{2, 2, 96000, 1024, 0}));
    EXPECT_EQ(proxy->getLatencySamples(96000.0f), 96);
    EXPECT_FLOAT_EQ(proxy->getParam(0), 0.75f);
}

// A host restore while the new instance boots makes the reboot carry the state over again after it carried the host
// parameters; a host write landing meanwhile reaches the old instance (the host waits for no lock of the reboot) and is
// the host's latest value: the new instance plays it, and the host is not shown the value it held before.
TEST_F(cPlugWrapRebootProxyTest, AHostWriteJustBeforeTheExchangeReachesTheNewInstance)
{
    for (const int32_t mode : {3, 0, 4})
    {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        plugs.clear();
        cFakeHost watching;
        auto proxy = makeProxy(&watching);
        int32_t freshRestores = 0;
        log.afterCreate = [&] {
            if (plugs.size() < 2)
                return;
            std::thread hostThread([&] { proxy->setState({{"Gain", "restored"}}); });
            hostThread.join();
        };
        log.duringSetState = [&] {
            // The second restore of the new instance is the carry-over after the host's restore.
            if (plugs.size() < 2 || log.settingStateOf != plugs[1]->id || ++freshRestores != 2)
                return;
            std::thread hostThread([&] { proxy->setParam(0, 0.75f); });
            hostThread.join();
        };
        static_cast<PlugWrap::iHost&>(*proxy).requestReboot(mode);
        proxy->idle();
        log.afterCreate = nullptr;
        log.duringSetState = nullptr;
        ASSERT_EQ(freshRestores, 2);
        ASSERT_EQ(plugs.size(), 2u);
        EXPECT_EQ(processBlock(*proxy), static_cast<float>(plugs[1]->id)) << "the new instance plays";
        EXPECT_EQ(plugs[1]->state["Gain"], "restored");
        EXPECT_FLOAT_EQ(proxy->getParam(0), 0.75f);
        EXPECT_EQ(watching.lastEdit, -1) << "the host is shown no older value";

        // The host's next write reaches the new instance, and a later reboot carries it as ever.
        proxy->setParam(0, 0.5f);
        EXPECT_FLOAT_EQ(plugs[1]->param, 0.5f);
    }
}

// A host restores a project on its own thread (JUCE's VST3 client does, while the idle that reboots runs on JUCE's
// thread): a restore that reaches the old instance while a reboot builds the new one is newer than what the reboot
// carries, and the new instance must play it, whether the reboot keeps the state or starts fresh, and whether the
// restore comes while the new instance boots or while the reboot restores it. Two restores in a row: the newest wins.
TEST_F(cPlugWrapRebootProxyTest, ARestoreDuringARebootReachesTheNewInstance)
{
    struct Case
    {
        int32_t mode;
        bool whileBooting; // else while the reboot restores the carried state
    };
    for (const Case c : {Case{3, true}, Case{3, false}, Case{1, true}, Case{4, false}})
    {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << (c.whileBooting ? ", while booting" : ", while restoring"));
        plugs.clear();
        auto proxy = makeProxy(&host);
        plugs[0]->state["Gain"] = "edited";
        int restores = 0;
        const auto hostRestores = [&] {
            if (restores != 0 || plugs.size() < 2)
                return;
            ++restores;
            std::thread hostThread([&] {
                proxy->setState({{"Gain", "older"}});
                proxy->setState({{"Gain", "restored"}});
            });
            hostThread.join();
        };
        (c.whileBooting ? log.afterCreate : log.duringSetState) = hostRestores;
        static_cast<PlugWrap::iHost&>(*proxy).requestReboot(c.mode);
        proxy->idle();
        log.afterCreate = nullptr;
        log.duringSetState = nullptr;
        ASSERT_EQ(restores, 1);
        ASSERT_EQ(plugs.size(), 2u);
        EXPECT_EQ(processBlock(*proxy), static_cast<float>(plugs[1]->id)) << "the new instance plays";
        EXPECT_EQ(plugs[1]->state["Gain"], "restored");

        // A restore after the reboot reaches the new instance alone, as before.
        proxy->setState({{"Gain", "later"}});
        EXPECT_EQ(plugs[1]->state["Gain"], "later");
    }
}

// A reboot that starts fresh plays the new instance's boot values: the host is shown each one that differs from what
// the old instance played (as any value the plug changes itself), so that it neither shows one sound while another
// plays nor writes the old values back. A reboot whose new instance plays the same values tells the host nothing.
TEST_F(cPlugWrapRebootProxyTest, AFreshRebootShowsTheHostTheValuesTheNewInstancePlays)
{
    for (const int32_t mode : {1, 5})
    {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        plugs.clear();
        cFakeHost watching;
        auto proxy = makeProxy(&watching);
        proxy->setParam(0, 0.75f);
        static_cast<PlugWrap::iHost&>(*proxy).requestReboot(mode);
        proxy->idle();
        ASSERT_EQ(plugs.size(), 2u);
        EXPECT_FLOAT_EQ(proxy->getParam(0), 0.0f) << "the new instance plays its boot value";
        EXPECT_EQ(watching.lastEdit, 0);
        EXPECT_FLOAT_EQ(watching.lastValue, 0.0f);

        watching.lastEdit = -1;
        static_cast<PlugWrap::iHost&>(*proxy).requestReboot(mode);
        proxy->idle();
        ASSERT_EQ(plugs.size(), 3u);
        EXPECT_EQ(watching.lastEdit, -1) << "nothing changed, nothing to show";
    }
}
