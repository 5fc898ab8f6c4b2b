// The built binaries opened and closed in the orders hosts use, on a virtual display: editors opened and closed at
// once, two editors of one instance, editors closed while the host moves parameters and plays audio, the effect or
// the component closed before the editor, and the threads the plug-in calls its host on. What these cases check is
// mostly that nothing crashes and nothing leaks: they run under AddressSanitizer, UndefinedBehaviorSanitizer and
// LeakSanitizer in CI, where a read of freed memory, a call through a wrong function type or a lost allocation
// stops the program.

#include "BuiltPlugins.h"
#include "EditorHost.h"
#include "E2EHost.h"
#include "PluginHost.h"
#include "RawLv2Plugin.h"
#include "RawVst2Effect.h"
#include "RawVst3Plugin.h"

#include <gtest/gtest.h>

#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRINDLE_LIFETIME_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BRINDLE_LIFETIME_ASAN 1
#endif
#ifdef BRINDLE_LIFETIME_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRINDLE_LIFETIME_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(BRINDLE_LIFETIME_TSAN)
// Not ours: JUCE 7.0.5 keeps the message thread's id in a plain member (its VST2 and LV2 clients hand the message
// thread to the host's thread for each host call while its OpenGL thread reads who the message thread is), and Mesa's
// software driver destroys a barrier its own threads may still be leaving.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:juce::MessageManager::setCurrentThreadAsMessageThread\n"
           "race:swrast_dri.so\n";
}
#endif

namespace
{
using RenderHost::eFormat;

using E2EHost::cAudioThread;
using E2EHost::cHostLoop;
using E2EHost::displayReachable;
using E2EHost::gHost;

/** The built binary of format loaded through JUCE's hosting and prepared at 44.1 kHz, blocks of 512. */
std::unique_ptr<juce::AudioPluginInstance> loadPrepared(eFormat format, std::string& error)
{
    auto plugin = gHost->load(BuiltPlugins::binaryPath(format), format, 44100.0, 512, error);
    if (plugin != nullptr)
        RenderHost::prepare(*plugin, 44100.0, 512);
    return plugin;
}

/** A host that moves every macro from a thread of its own (automation), a step every millisecond. */
std::unique_ptr<cHostLoop> automate(juce::AudioPluginInstance& plugin)
{
    return std::make_unique<cHostLoop>(
        [&plugin, value = 0.0f]() mutable {
            value = value >= 1.0f ? 0.0f : value + 0.01f;
            for (auto* parameter : plugin.getParameters())
                parameter->setValueNotifyingHost(value);
        },
        1);
}

/** The bytes the process's allocator holds now (the sanitizer's allocator when it runs under AddressSanitizer). */
size_t heapInUse()
{
#ifdef BRINDLE_LIFETIME_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

/** Runs the host's loop (runFor, in steps of 100 ms) until the screen's area shows a picture (more than one colour)
    or timeoutMs passed; whether it did. */
bool waitUntilPainted(const std::function<juce::Rectangle<int>()>& area, const std::function<void(int)>& runFor,
                      int timeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do
    {
        runFor(100);
        const juce::Rectangle<int> at = area();
        std::string error;
        const auto shot = RenderHost::captureScreen(at.getX(), at.getY(), at.getWidth(), at.getHeight(), error);
        if (shot && !shot->pixels.empty() &&
            std::any_of(shot->pixels.begin(), shot->pixels.end(), [&](uint32_t p) { return p != shot->pixels[0]; }))
            return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

class BrindleLifetimeTest : public ::testing::TestWithParam<eFormat>
{
};

} // namespace

// A host that opens and closes the editor at once, over and over (a user's double click, a host that reopens the
// editor to resize it): the editor draws through OpenGL and is closed from the instant it is shown up to a few frames
// later. Each closed editor gives back what its OpenGL context held (the driver's window surface, 1.5 MB at the
// product's size): over the last forty of fifty cycles the host's heap grows by far less than one surface in all.
TEST_P(BrindleLifetimeTest, FiftyQuickOpenCloseCyclesOnTheOpenGLRoadLeaveNothingBehind)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    std::string error;
    auto plugin = loadPrepared(GetParam(), error);
    ASSERT_NE(plugin, nullptr) << error;
    // The first editor stays until it has drawn: what a first picture loads once for the process (the product's
    // art, 2.6 MB, which the resource cache keeps for the next editor) is then part of the heap the cycles are
    // measured against, also on a loaded machine where none of the quick editors below gets to paint for a while.
    {
        RenderHost::cEditorWindow window(*plugin);
        ASSERT_TRUE(window.waitUntilShowing());
        ASSERT_TRUE(waitUntilPainted([&] { return window.getScreenBounds(); }, RenderHost::runMessageLoop))
            << "the editor drew nothing";
        window.close();
    }
    const int delays[] = {0, 1, 2, 3, 5, 8, 13, 21, 34};
    size_t heapAfterWarmUp = 0;
    for (int cycle = 0; cycle < 50; ++cycle)
    {
        SCOPED_TRACE(cycle);
        {
            RenderHost::cEditorWindow window(*plugin);
            ASSERT_TRUE(window.waitUntilShowing());
            RenderHost::runMessageLoop(delays[cycle % std::size(delays)]);
            window.close();
        }
        RenderHost::runMessageLoop(5);
        if (cycle == 9)
            heapAfterWarmUp = heapInUse();
    }
    // The last editors' contexts are given back on their render threads; on a loaded machine that can take
    // longer than a few frames, while a leak (a surface per cycle, 60 MB in all) never comes back.
    const size_t oneSurface = 800u * 480u * 4u;
    RenderHost::runMessageLoop(200);
    size_t heapAtEnd = heapInUse();
    for (int wait = 0; wait < 30 && heapAtEnd >= heapAfterWarmUp + oneSurface; ++wait)
    {
        RenderHost::runMessageLoop(100);
        heapAtEnd = heapInUse();
    }
    EXPECT_LT(heapAtEnd, heapAfterWarmUp + oneSurface)
        << "the heap grew by " << (heapAtEnd - heapAfterWarmUp) << " bytes over 40 cycles";
    plugin.reset();
}

// Editors closed while the host moves every macro from a thread of its own and plays audio on another: the editor
// opens, shows the moving values for a while and closes, three times, and then the host stops and closes the
// instance.
TEST_P(BrindleLifetimeTest, ConcurrentEditorsCloseWhileTheHostMovesParametersAndPlays)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    std::string error;
    auto plugin = loadPrepared(GetParam(), error);
    ASSERT_NE(plugin, nullptr) << error;
    {
        cAudioThread audio(*plugin, true);
        const auto automation = automate(*plugin);
        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE(round);
            RenderHost::cEditorWindow window(*plugin);
            ASSERT_TRUE(window.waitUntilShowing());
            RenderHost::runMessageLoop(150 + 100 * round);
            window.close();
            RenderHost::runMessageLoop(20);
        }
        EXPECT_GT(audio.rounds.load(), 10);
        EXPECT_GT(automation->rounds.load(), 100);
    }
    plugin.reset();
}

// LV2 below, through its own UI descriptor: JUCE 7.0.5's LV2 hosting can itself reach freed memory when its view
// goes within moments of a resize, which quick closes make likely.
INSTANTIATE_TEST_SUITE_P(Formats, BrindleLifetimeTest, ::testing::Values(eFormat::VST3, eFormat::VST2),
                         [](const auto& info) { return std::string(RenderHost::formatName(info.param)); });

namespace
{
/** An LV2 instance as a host runs it (lilv, 44.1 kHz, blocks of 512), and the host's audio thread: a block every
    11 ms, each moving the attack macro a step with a patch:Set, as a host's automation reaches an LV2 plug-in. */
class cLv2Host
{
public:
    cLv2Host()
    {
        if (bundle.plugin == nullptr)
            return;
        LilvInstance* made = lilv_plugin_instantiate(bundle.plugin, 44100.0, features.get());
        if (made != nullptr)
            instance = std::make_unique<RawLv2::cConnectedInstance>(bundle, made, urids, 512);
    }
    ~cLv2Host() { stopAudio(); }

    bool ok() const { return instance != nullptr; }
    /** A UI of the instance in the host's window. */
    std::unique_ptr<RawLv2::cUi> openUi(const RenderHost::cHostXWindow& window)
    {
        return std::make_unique<RawLv2::cUi>(bundle, urids, instance->get(), window.getId());
    }
    void startAudio()
    {
        const std::string attack = std::string(BRINDLE_LV2_URI) + ":sfx_Attack";
        audio = std::make_unique<cHostLoop>(
            [this, attack, value = 0.0f, noise = quietNoise()]() mutable {
                value = value >= 1.0f ? 0.0f : value + 0.05f;
                instance->queuePatchSet(urids, attack, value);
                instance->render(noise, 512);
            },
            11);
    }
    void stopAudio() { audio.reset(); }
    /** The host cleans the instance up. */
    void freeInstance()
    {
        stopAudio();
        instance.reset();
    }
    /** The blocks the audio thread played. */
    int blocks() const { return audio != nullptr ? audio->rounds.load() : 0; }
    /** The host's URIDs, and what the plug-in and its UIs called of the host's features. */
    RawLv2::cUridTable& hostUrids() { return urids; }

private:
    static std::vector<float> quietNoise()
    {
        std::vector<float> made(512);
        juce::Random random(7);
        for (float& v : made)
            v = 0.25f * (random.nextFloat() - 0.5f);
        return made;
    }

    RawLv2::cLilvBundle bundle;
    RawLv2::cUridTable urids;
    RawLv2::cHostFeatures features{urids, RawLv2::eBlockLengths::Int4Bytes, 1, 512};
    std::unique_ptr<RawLv2::cConnectedInstance> instance;
    std::unique_ptr<cHostLoop> audio;
};
} // namespace

// LV2 hosts, each case on a virtual display; most over one instance that plays while the host moves a macro.
class BrindleLv2LifetimeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!displayReachable())
            GTEST_SKIP() << "no display";
    }
    /** The instance playing, and a window of the host's for its UIs. */
    void startPlaying()
    {
        host = std::make_unique<cLv2Host>();
        ASSERT_TRUE(host->ok());
        host->startAudio();
        window = std::make_unique<RenderHost::cHostXWindow>(800, 480);
        ASSERT_TRUE(window->isOpen());
    }
    std::unique_ptr<cLv2Host> host;
    std::unique_ptr<RenderHost::cHostXWindow> window;
};

// A host that shows one LV2 instance's editor in two places: two UIs of the instance, each made through instance
// access in a window of the host's, both shown while audio plays and the host moves a macro, then closed in either
// order; or the host cleans the instance up first, with both UIs still open. Each UI deletes only the editor it was
// given; the one left open keeps running; UIs whose instance went first say they are closed and go quietly.
TEST_F(BrindleLv2LifetimeTest, TwoUisOfOneInstanceCloseInEveryOrder)
{
    enum class eOrder { newerFirst, olderFirst, instanceFirst };
    for (const eOrder order : {eOrder::newerFirst, eOrder::olderFirst, eOrder::instanceFirst})
    {
        SCOPED_TRACE(static_cast<int>(order));
        ASSERT_NO_FATAL_FAILURE(startPlaying());
        RenderHost::cHostXWindow newerWindow(800, 480, 900, 48);
        ASSERT_TRUE(newerWindow.isOpen());
        auto older = host->openUi(*window);
        ASSERT_TRUE(older->ok());
        EXPECT_TRUE(older->idle(100));
        auto newer = host->openUi(newerWindow);
        ASSERT_TRUE(newer->ok());
        EXPECT_TRUE(newer->idle(300));
        if (order == eOrder::instanceFirst)
        {
            host->freeInstance();
            EXPECT_FALSE(older->idle(20)) << "a UI of a freed instance still runs";
            EXPECT_FALSE(newer->idle(20)) << "a UI of a freed instance still runs";
            older.reset();
            newer.reset();
            continue;
        }
        std::unique_ptr<RawLv2::cUi>& first = order == eOrder::newerFirst ? newer : older;
        std::unique_ptr<RawLv2::cUi>& second = order == eOrder::newerFirst ? older : newer;
        first.reset();
        EXPECT_TRUE(second->idle(300)) << "the UI left open was closed with the other";
        second.reset();
        EXPECT_GT(host->blocks(), 10);
    }
}

// The LV2 UI opened and closed at once, fifty times over one playing instance, closed from the instant it was made up
// to a few frames later: each closed UI gives back what its OpenGL context held (see the VST3 and VST2 case above).
TEST_F(BrindleLv2LifetimeTest, FiftyQuickUiCyclesOnTheOpenGLRoadLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(startPlaying());
    // The first UI stays until it has drawn (see the VST3 and VST2 case above for why).
    {
        auto ui = host->openUi(*window);
        ASSERT_TRUE(ui->ok());
        const juce::Rectangle<int> area(RenderHost::kEditorScreenX, RenderHost::kEditorScreenY, 800, 480);
        ASSERT_TRUE(waitUntilPainted([&] { return area; },
                                     [&](int ms) {
                                         ui->idle(ms);
                                         window->drainEvents();
                                     }))
            << "the UI drew nothing";
        ui.reset();
        window->drainEvents();
    }
    const int delays[] = {0, 1, 2, 3, 5, 8, 13, 21, 34};
    size_t heapAfterWarmUp = 0;
    for (int cycle = 0; cycle < 50; ++cycle)
    {
        SCOPED_TRACE(cycle);
        auto ui = host->openUi(*window);
        ASSERT_TRUE(ui->ok());
        ui->idle(delays[cycle % std::size(delays)]);
        ui.reset();
        window->drainEvents();
        if (cycle == 9)
            heapAfterWarmUp = heapInUse();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t heapAtEnd = heapInUse();
    EXPECT_LT(heapAtEnd, heapAfterWarmUp + 800u * 480u * 4u)
        << "the heap grew by " << (heapAtEnd - heapAfterWarmUp) << " bytes over 40 cycles";
}

// LV2 UIs closed while the host moves a macro with every block it plays: three UIs in turn, each shown for a while.
TEST_F(BrindleLv2LifetimeTest, ConcurrentUisCloseWhileTheHostMovesParametersAndPlays)
{
    ASSERT_NO_FATAL_FAILURE(startPlaying());
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        auto ui = host->openUi(*window);
        ASSERT_TRUE(ui->ok());
        EXPECT_TRUE(ui->idle(150 + 100 * round));
        ui.reset();
        window->drainEvents();
    }
    EXPECT_GT(host->blocks(), 10);
}

// The LV2 build calls the host's features (its URID map, a UI's resize and write functions) only on the thread that
// may call them: the host's user-interface thread, which makes the instance and its UIs and drives them, never the
// audio thread nor a thread of the plug-in's, while audio plays with a macro moving every block and UIs open, change
// their scale (the UI asks the host for another size) and close in turn, and after the instance is gone.
TEST_F(BrindleLv2LifetimeTest, ConcurrentHostFeaturesAreCalledOnlyOnTheHostsUserInterfaceThread)
{
    ASSERT_NO_FATAL_FAILURE(startPlaying());
    for (const float scale : {1.0f, 2.0f, 1.0f})
    {
        SCOPED_TRACE(scale);
        auto ui = host->openUi(*window);
        ASSERT_TRUE(ui->ok());
        EXPECT_TRUE(ui->idle(150));
        EXPECT_TRUE(ui->setScale(host->hostUrids(), scale));
        EXPECT_TRUE(ui->idle(150));
        ui.reset();
        window->drainEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the plug-in's own message thread runs again
    }
    EXPECT_GT(host->blocks(), 10);
    host->freeInstance();
    const HeardCalls::cHeardCalls& heard = host->hostUrids().heard;
    EXPECT_GT(heard.count("map"), 0u);
    EXPECT_GT(heard.count("ui_resize"), 0u);
    const std::thread::id uiThread = std::this_thread::get_id();
    for (const HeardCalls::cHeardCall& call : heard.all())
        EXPECT_EQ(call.thread, uiThread) << call.method << "(" << call.argument << ") off the host's UI thread";
}

namespace
{
/** What the raw VST2 host heard from the plug-in: each callback's opcode and the thread it came on. */
struct cHeardCall
{
    int opcode;
    std::thread::id thread;
};
std::mutex gHeardLock;
std::vector<cHeardCall> gHeard;

Vst2::VstIntPtr heardHostCallback(Vst2::AEffect*, int opcode, int, Vst2::VstIntPtr, void*, float)
{
    {
        const std::lock_guard<std::mutex> lock(gHeardLock);
        gHeard.push_back({opcode, std::this_thread::get_id()});
    }
    switch (opcode)
    {
    case Vst2::audioMasterVersion:
        return 2400;
    case Vst2::audioMasterGetSampleRate:
        return 44100;
    default:
        return 0;
    }
}

/** Brings the effect to where it plays at rate with blocks of 512, as hosts do. */
void resumeAt(cRawVst2Effect& effect, float rate)
{
    effect.dispatch(Vst2::effOpen);
    effect.dispatch(Vst2::effSetSampleRate, 0, 0, nullptr, rate);
    effect.dispatch(Vst2::effSetBlockSize, 0, 512);
    effect.dispatch(Vst2::effMainsChanged, 0, 1);
}

/** The host's audio thread of a raw VST2 effect: blocks of 512 of silence through processReplacing every 11 ms. */
class cVst2AudioThread : public cHostLoop
{
public:
    explicit cVst2AudioThread(cRawVst2Effect& effect)
        : cHostLoop(
              [&effect, buffers = std::vector<std::vector<float>>(4, std::vector<float>(512))]() mutable {
                  float* ins[] = {buffers[0].data(), buffers[1].data()};
                  float* outs[] = {buffers[2].data(), buffers[3].data()};
                  effect.get()->processReplacing(effect.get(), ins, outs, 512);
              },
              11)
    {
    }
};

/** Idles the open editor as a VST2 host does (effEditIdle every 10 ms) for about ms milliseconds. */
void idleEditor(cRawVst2Effect& effect, RenderHost::cHostXWindow& window, int ms)
{
    for (int waited = 0; waited < ms; waited += 10)
    {
        effect.dispatch(Vst2::effEditIdle);
        window.drainEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
} // namespace

// A host that closes the effect (effClose) while the effect's editor is still open in the host's window, from the
// instant the editor opened up to well after it painted: the plug-in closes its editor first, on the thread that
// paints it, and only then the effect; nothing of the editor is used after it is gone.
TEST(BrindleVst2LifetimeTest, TheHostClosesTheEffectWithTheEditorOpen)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    for (const int openMs : {0, 30, 300})
    {
        SCOPED_TRACE(openMs);
        RenderHost::cHostXWindow window(800, 480);
        ASSERT_TRUE(window.isOpen());
        cRawVst2Effect effect(heardHostCallback);
        ASSERT_NE(effect.get(), nullptr);
        resumeAt(effect, 44100.0f);
        {
            cVst2AudioThread audio(effect);
            ASSERT_NE(effect.dispatch(Vst2::effEditOpen, 0, 0, reinterpret_cast<void*>(window.getId())), 0);
            idleEditor(effect, window, openMs);
        }
        effect.dispatch(Vst2::effMainsChanged, 0, 0);
        effect.close();
        window.drainEvents();
    }
}

// The plug-in calls its host only on the threads the host calls it on (its user-interface thread and its audio
// thread), although JUCE runs a message thread of its own while no editor is open: a latency change (the host sets
// another rate while audio plays), which JUCE announces from that thread, reaches the host as audioMasterIOChanged on
// the host's own thread, at its next call. The same with the editor open and closed again.
TEST(BrindleVst2LifetimeTest, ConcurrentHostCallsComeOnlyOnTheHostsOwnThreads)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    {
        const std::lock_guard<std::mutex> lock(gHeardLock);
        gHeard.clear();
    }
    auto ioChangesHeard = [] {
        const std::lock_guard<std::mutex> lock(gHeardLock);
        return std::count_if(gHeard.begin(), gHeard.end(),
                             [](const cHeardCall& c) { return c.opcode == Vst2::audioMasterIOChanged; });
    };
    // The host reads a parameter's text now and then, as hosts do while their window is closed.
    auto pollUntilHeard = [&](cRawVst2Effect& effect, long count) {
        char text[64] = {};
        for (int waited = 0; waited < 3000 && ioChangesHeard() < count; waited += 20)
        {
            effect.dispatch(Vst2::effGetParamDisplay, 0, 0, text);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ioChangesHeard() >= count;
    };
    RenderHost::cHostXWindow window(800, 480);
    ASSERT_TRUE(window.isOpen());
    cRawVst2Effect effect(heardHostCallback);
    ASSERT_NE(effect.get(), nullptr);
    resumeAt(effect, 44100.0f);
    const int latencyAt44k = effect.latency();
    std::set<std::thread::id> hostThreads{std::this_thread::get_id()};
    // The host changes the rate between blocks (never while a block plays), then plays on.
    auto changeRateWhilePlaying = [&](float rate, long heard) {
        effect.dispatch(Vst2::effSetSampleRate, 0, 0, nullptr, rate);
        cVst2AudioThread audio(effect);
        {
            const std::lock_guard<std::mutex> lock(gHeardLock);
            hostThreads.insert(audio.id());
        }
        // A while without any call from the host's own thread: JUCE's thread runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(pollUntilHeard(effect, heard)) << "the latency change to " << rate << " never reached the host";
        audio.join();
    };
    changeRateWhilePlaying(96000.0f, 1);
    EXPECT_NE(effect.latency(), latencyAt44k);
    ASSERT_NE(effect.dispatch(Vst2::effEditOpen, 0, 0, reinterpret_cast<void*>(window.getId())), 0);
    idleEditor(effect, window, 200);
    effect.dispatch(Vst2::effEditClose);
    changeRateWhilePlaying(44100.0f, 2);
    EXPECT_EQ(effect.latency(), latencyAt44k);
    effect.dispatch(Vst2::effMainsChanged, 0, 0);
    effect.close();
    const std::lock_guard<std::mutex> lock(gHeardLock);
    for (const cHeardCall& call : gHeard)
        EXPECT_EQ(hostThreads.count(call.thread), 1u) << "host callback " << call.opcode << " on a thread of the plug-in's";
}

// A host that terminates and releases the component and the controller while the editor's view is still attached,
// and removes the view only then (hosts should not, but some do): the editor lets go of everything of the processor
// when the processor goes, so removing the view later reads nothing freed. From the instant the view was attached up
// to well after it painted.
TEST(BrindleVst3LifetimeTest, TheHostTerminatesTheComponentBeforeRemovingTheView)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    for (const int openMs : {0, 30, 300})
    {
        SCOPED_TRACE(openMs);
        RenderHost::cHostXWindow window(800, 480);
        ASSERT_TRUE(window.isOpen());
        RawVst3::cPlugin plugin(BRINDLE_VST3_BINARY);
        ASSERT_TRUE(plugin.ok());
        ASSERT_TRUE(plugin.openView(window.getId()));
        plugin.run(openMs);
        plugin.terminate();
        plugin.run(100);
        plugin.closeView();
        window.drainEvents();
    }
}

// The plug-in calls the host's objects (its component handler, the view's frame, the run loop, the host's context)
// only on the host's user-interface thread, although JUCE runs a message thread of its own while no view is open and
// announces a latency change from there. The host changes the rate while stopped and plays on its audio thread: when
// it sets the component up on its user-interface thread, the latency change (restartComponent with kLatencyChanged)
// reaches it before setActive returns; when it sets the component up from a thread of its own, as some hosts do, the
// change waits for the user-interface thread: a host whose context offers its run loop hears it through that loop
// alone, without calling the plug-in; a host without one, at its next call into the controller. Both again after a
// view was open and closed (JUCE's message thread moves to the host's thread and back).
TEST(BrindleVst3LifetimeTest, ConcurrentHostCallsComeOnlyOnTheHostsOwnThreads)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    for (const auto contextRunLoop : {RawVst3::eContextRunLoop::none, RawVst3::eContextRunLoop::offered})
    {
        SCOPED_TRACE(contextRunLoop == RawVst3::eContextRunLoop::offered ? "run loop offered" : "no run loop");
        RenderHost::cHostXWindow window(800, 480);
        ASSERT_TRUE(window.isOpen());
        RawVst3::cPlugin plugin(BRINDLE_VST3_BINARY, contextRunLoop);
        ASSERT_TRUE(plugin.ok());
        ASSERT_TRUE(plugin.activate(44100.0));
        const uint32_t latencyAt44k = plugin.latency();
        auto latencyChangesHeard = [&plugin] {
            return plugin.heard().count("restartComponent", Steinberg::Vst::kLatencyChanged);
        };
        // The host stops and starts again at rate (on this thread or on a thread of its own), then plays for a while:
        // the latency change reaches it at once, or while it waits in its run loop or reads a parameter now and then.
        auto changeRateWhilePlaying = [&](double rate, bool fromAnotherThread) {
            SCOPED_TRACE(fromAnotherThread ? "set up from another thread" : "set up on the host's thread");
            const size_t heardBefore = latencyChangesHeard();
            auto restart = [&plugin, rate] {
                plugin.deactivate();
                return plugin.activate(rate);
            };
            bool activated = false;
            if (fromAnotherThread)
                std::thread([&] { activated = restart(); }).join();
            else
            {
                activated = restart();
                EXPECT_GT(latencyChangesHeard(), heardBefore) << "the latency change came after setActive returned";
            }
            ASSERT_TRUE(activated);
            cHostLoop audio([&plugin] { plugin.process(); }, 11);
            // Also until the audio has played a few rounds: on a loaded machine under the sanitizers the first
            // blocks after a set-up can take longer than the change takes to arrive.
            for (int waited = 0;
                 waited < 10000 && (waited < 300 || latencyChangesHeard() == heardBefore || audio.rounds.load() <= 10);
                 waited += 20)
                if (contextRunLoop == RawVst3::eContextRunLoop::offered)
                    plugin.run(20);
                else
                {
                    plugin.pollController();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            EXPECT_GT(latencyChangesHeard(), heardBefore)
                << "the latency change to " << rate << " never reached the host";
            audio.join();
            EXPECT_GT(audio.rounds.load(), 10);
        };
        for (const bool fromAnotherThread : {false, true})
        {
            ASSERT_NO_FATAL_FAILURE(changeRateWhilePlaying(96000.0, fromAnotherThread));
            EXPECT_NE(plugin.latency(), latencyAt44k);
            ASSERT_TRUE(plugin.openView(window.getId()));
            plugin.run(200);
            plugin.closeView();
            window.drainEvents();
            ASSERT_NO_FATAL_FAILURE(changeRateWhilePlaying(44100.0, fromAnotherThread));
            EXPECT_EQ(plugin.latency(), latencyAt44k);
        }
        plugin.deactivate();
        plugin.terminate();
        const std::thread::id hostThread = std::this_thread::get_id();
        for (const RawVst3::cHeardCall& call : plugin.heard().all())
            EXPECT_EQ(call.thread, hostThread)
                << call.method << "(" << call.argument << ") on a thread of the plug-in's";
    }
}

// A host that sets the component up from a thread of its own and terminates on its user-interface thread before it
// calls the plug-in again (the latency change still waits for that thread, in JUCE's message queue or held): the
// change reaches the host before the terminate returns, on the host's thread, and nothing comes after it, neither
// at a call nor through the run loop the host's context offers.
TEST(BrindleVst3LifetimeTest, ConcurrentTerminateWhileALatencyChangeWaits)
{
    for (const auto contextRunLoop : {RawVst3::eContextRunLoop::none, RawVst3::eContextRunLoop::offered})
    {
        SCOPED_TRACE(contextRunLoop == RawVst3::eContextRunLoop::offered ? "run loop offered" : "no run loop");
        RawVst3::cPlugin plugin(BRINDLE_VST3_BINARY, contextRunLoop);
        ASSERT_TRUE(plugin.ok());
        ASSERT_TRUE(plugin.activate(44100.0));
        const auto latencyChangesHeard = [&plugin] {
            return plugin.heard().count("restartComponent", Steinberg::Vst::kLatencyChanged);
        };
        const size_t heardBefore = latencyChangesHeard();
        bool activated = false;
        std::thread([&] {
            plugin.deactivate();
            activated = plugin.activate(96000.0);
            plugin.deactivate();
        }).join();
        ASSERT_TRUE(activated);
        plugin.terminate();
        EXPECT_GT(latencyChangesHeard(), heardBefore) << "the latency change was lost at the terminate";
        const size_t heardAtTerminate = plugin.heard().all().size();
        plugin.run(200);
        EXPECT_EQ(plugin.heard().all().size(), heardAtTerminate) << "the plug-in called the host after its terminate";
        const std::thread::id hostThread = std::this_thread::get_id();
        for (const RawVst3::cHeardCall& call : plugin.heard().all())
            EXPECT_EQ(call.thread, hostThread)
                << call.method << "(" << call.argument << ") on a thread of the plug-in's";
    }
}

int main(int argc, char** argv)
{
    return E2EHost::runTests(argc, argv, "brindle-lifetime-home-");
}
