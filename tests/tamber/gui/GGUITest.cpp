/*
 * Checks how a GUI owner, its script-driven window and the proxies handed to editors live and die
 * together. makeOwner writes a boot script and builds the window over a new store; openWindow then
 * returns a proxy, and destroying that proxy is what closes the window. The outcome is read back
 * from three places: the store's GuiWindowIsOpen, counters kept in the window's own Lua state, and
 * the fake editor's records. The later cases put the owner inside a plug behind the reboot proxy,
 * where an outer proxy wraps an inner one and replaced objects are freed only after further
 * process and idle calls.
 */
#include <gtest/gtest.h>

#include "../../utilities/VantorMicroprofileTestHooks.h"
#include "LuaGGUIWindowFixture.h"
#include "platform/PlugWrap/GUIProxy.h"
#include "platform/PlugWrap/PlugWrapRebootProxy.h"
#include "tamber/gui/GGUI.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
using namespace GUITesting;

// Counts the window's opens and closes in the script and keeps a global set at boot.
constexpr const char* kCountingScript = R"(
    bootMark = 'set at boot'
    opens = 0
    closes = 0
    function openWindow() opens = opens + 1 end
    function closeWindow() closes = closes + 1 end
)";

// A plug that is nothing but its GUI owner, for the reboot proxy.
class OwnerPlug : public PlugWrap::iPlug
{
public:
    explicit OwnerPlug(std::unique_ptr<iGGUI> owner) : owner(std::move(owner)) {}
    bool hasEditor() override { return true; }
    // Gives a new proxy onto the owner's one window with each successful call, so two calls
    // without a close between them leave two live proxies.
    PlugWrap::iGUI* createGUI(PlugWrap::iHostGUI* hostGUI) override { return owner->openWindow(nullptr, hostGUI); }
    int32_t getWidth() override { return 100; }
    int32_t getHeight() override { return 80; }
    float getZoom() override { return 1.0f; }
    float getIdleRate() override { return 60.0f; }
    int32_t getParamCount() override { return 0; }
    const char* getParamName(int32_t) override { return ""; }
    const char* getParamDisplayName(int32_t) override { return ""; }
    float getParamDefault(int32_t) override { return 0.0f; }
    int32_t getParamStepCount(int32_t) override { return 2; }
    int32_t getLatencySamples(float) override { return 0; }
    bool isUsingLegacyAutomationParamIds() override { return false; }
    float getParam(int32_t) override { return 0.0f; }
    std::string getParamAsText(int32_t, float) override { return {}; }
    void setParam(int32_t, float) noexcept override {}
    void prepare(int32_t, int32_t, float, int32_t, bool) override {}
    void updateTransport(float, int32_t, int32_t, bool, double, bool) noexcept override {}
    void stopTransport() override {}
    void process(int32_t, float* const*, int32_t, int32_t, int32_t, const PlugWrap::cMidiEvent*) noexcept override {}
    void getState(PlugWrap::tPlugState&) override {}
    void setState(const PlugWrap::tPlugState&) override {}
    void idle() override { owner->idle(); }

    // The plug owns the owner, so a raw cGGUI pointer taken by a test stays usable only while the
    // reboot proxy keeps this plug.
    std::unique_ptr<iGGUI> owner;
};

// Fixture whose members are destroyed after a test's locals: the editor and the store therefore
// outlive the owners and proxies declared in the test bodies.
class GGUITest : public WindowFixture
{
protected:
    /** A GUI owner with its window built over a new store from script. */
    std::unique_ptr<cGGUI> makeOwner(const std::string& script)
    {
        // The script must be in place before createWindow below, which boots the window from it.
        write("app", "GUIBoot.lua", script);
        store = makeStore();
        const Model::ObserverHandle first = store->createObserverHandle(&observer, false, -1);
        const Model::ObserverHandle second = store->createObserverHandle(&observer, false, 20000);
        // Handles pile up over repeated calls, so handles[0] and handles[1] are the pair of the
        // first owner made in a test.
        handles.push_back(first);
        handles.push_back(second);
        auto owner = std::make_unique<cGGUI>();
        owner->createWindow(store, first, second, std::make_shared<Block::cDriveManager>(), &instance);
        return owner;
    }
    // Evaluates the global in the window's own Lua state, for example "return opens"; the window
    // must exist.
    double count(cGGUI& owner, const char* name) { return lua(*owner.getWindow(), std::string("return ") + name).asNumber(); }
    // Reads the store of the latest makeOwner call. A test that makes several owners has to keep
    // each store itself to ask about an earlier one.
    float isOpen() { return number(store, "GuiWindowIsOpen"); }

    Model::pStore store;
    FakeHostGUI editor;
};

TEST_F(GGUITest, WithoutAWindowEverythingAnswersEmpty)
{
    // createWindow is deliberately not called, so each call below meets an owner that has no
    // window yet.
    auto owner = GGUI_createInstance();
    EXPECT_EQ(owner->flush(), 0);
    owner->idle();
    EXPECT_EQ(owner->openWindow(nullptr, &editor), nullptr);
    EXPECT_TRUE(editor.invalidated.empty());
}

TEST_F(GGUITest, CreateWindowBuildsTheWindowAndFlushReachesIt)
{
    auto owner = makeOwner("create('Seen', 0) onChange('Seen', function() heard = true end)");
    ASSERT_TRUE(owner->getWindow());
    EXPECT_TRUE(owner->getWindow()->isBootDone());
    // Delivers what building the window left pending, so that the count below comes from the
    // change to Seen.
    owner->flush();
    store->setFloat(store->find("Seen"), 1.0f);
    EXPECT_GE(owner->flush(), 1);
    EXPECT_TRUE(lua(*owner->getWindow(), "return heard").asBoolean());

    // A second window replaces the first, which goes once nothing holds it.
    const std::weak_ptr<cLuaGGUIWindow> first = owner->getWindow();
    // The owner is the only one holding the first window here, as the test keeps just a weak
    // pointer; the old window must therefore be gone as soon as this returns.
    owner->createWindow(store, handles[0], handles[1], std::make_shared<Block::cDriveManager>(), &instance);
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(owner->getWindow());
}

TEST_F(GGUITest, OpenCloseOpenKeepsTheSameWindow)
{
    auto owner = makeOwner(kCountingScript);
    // Holding the window through the close keeps its address from being reused, so the pointer
    // comparison further down really proves it is the same window.
    const std::shared_ptr<cLuaGGUIWindow> window = owner->getWindow();
    std::unique_ptr<PlugWrap::iGUI> proxy(owner->openWindow(nullptr, &editor));
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(owner->getLiveProxy(), proxy.get());
    EXPECT_EQ(isOpen(), 1.0f);
    EXPECT_EQ(window->getHostGUI(), &editor);

    proxy.reset();
    EXPECT_EQ(isOpen(), 0.0f);
    EXPECT_EQ(owner->getLiveProxy(), nullptr);
    EXPECT_EQ(window->getHostGUI(), nullptr);

    proxy.reset(owner->openWindow(nullptr, &editor));
    EXPECT_EQ(isOpen(), 1.0f);
    EXPECT_EQ(owner->getWindow(), window);
    EXPECT_EQ(lua(*window, "return bootMark").asString(), "set at boot");
    // Open, close, open gives 2 opens and 1 close. Had the boot script run again in between, it
    // would have set opens back to 0 and this would read 1.
    EXPECT_EQ(count(*owner, "opens"), 2.0);
    EXPECT_EQ(count(*owner, "closes"), 1.0);
}

TEST_F(GGUITest, TheWindowClosesWhenItsLastProxyGoes)
{
    auto owner = makeOwner(kCountingScript);
    std::unique_ptr<PlugWrap::iGUI> first(owner->openWindow(nullptr, &editor));
    std::unique_ptr<PlugWrap::iGUI> second(owner->openWindow(nullptr, &editor));
    ASSERT_NE(first, second);
    EXPECT_EQ(owner->getLiveProxyCount(), 2u);
    EXPECT_EQ(owner->getLiveProxy(), second.get());

    // Live proxies go from 2 to 1, and the close handler may run only when the count reaches 0.
    first.reset();
    EXPECT_EQ(isOpen(), 1.0f) << "the newer editor still shows the window";
    EXPECT_EQ(count(*owner, "closes"), 0.0);
    EXPECT_EQ(owner->getLiveProxy(), second.get());

    second.reset();
    EXPECT_EQ(isOpen(), 0.0f);
    EXPECT_EQ(count(*owner, "closes"), 1.0);
    EXPECT_EQ(owner->getLiveProxyCount(), 0u);
}

// Two editors show one window; whichever closes first, the window then points only at the one still open: its
// repaints and web views go there, and nothing calls into the closed one (AddressSanitizer would stop on a call
// into a freed editor).
TEST_F(GGUITest, TwoEditorsEitherClosingFirstLeavesTheWindowOnTheOpenOne)
{
    for (const bool newerClosesFirst : {true, false})
    {
        SCOPED_TRACE(newerClosesFirst ? "newer closes first" : "older closes first");
        auto owner = makeOwner(kCountingScript);
        const std::shared_ptr<cLuaGGUIWindow> window = owner->getWindow();
        window->addWebBrowser(std::make_shared<cWebBrowserData>(window->getLua(), "", 0, 0, 10, 10));
        auto olderEditor = std::make_unique<FakeHostGUI>();
        auto newerEditor = std::make_unique<FakeHostGUI>();
        std::unique_ptr<PlugWrap::iGUI> older(owner->openWindow(nullptr, olderEditor.get()));
        std::unique_ptr<PlugWrap::iGUI> newer(owner->openWindow(nullptr, newerEditor.get()));
        older->setWindowSize(100, 100);

        // References to the pointers themselves, so the resets below empty the test's own
        // variables and the final reset has just the open one left to close.
        std::unique_ptr<PlugWrap::iGUI>& closing = newerClosesFirst ? newer : older;
        std::unique_ptr<FakeHostGUI>& closingEditor = newerClosesFirst ? newerEditor : olderEditor;
        FakeHostGUI& openEditor = newerClosesFirst ? *olderEditor : *newerEditor;
        closing.reset();
        // The order matters: closing the proxy may still call into its editor, for instance to
        // destroy a web view, so the editor has to go second.
        closingEditor.reset(); // the editor is gone with its proxy

        EXPECT_EQ(window->getHostGUI(), &openEditor);
        EXPECT_EQ(isOpen(), 1.0f);
        EXPECT_EQ(owner->getLiveProxyCount(), 1u);
        // Counts the views still alive, since an editor can lose its view and be given another: 2
        // created and 1 destroyed leaves 1.
        ASSERT_EQ(openEditor.views.size() - static_cast<size_t>(openEditor.viewsDestroyed), 1u)
            << "the web view lives in the open editor";
        // Forgets repaints from opening and from the other editor's close, so only the rectangle
        // added next can fill the list.
        openEditor.invalidated.clear();
        window->addDirtyRect(5, 5, 10, 10);
        owner->idle();
        window->sendDirtyRects();
        EXPECT_FALSE(openEditor.invalidated.empty()) << "the open editor gets the repaints";

        (newerClosesFirst ? older : newer).reset();
        EXPECT_EQ(isOpen(), 0.0f);
        EXPECT_EQ(window->getHostGUI(), nullptr);
    }
}

// Closing the editor writes the profiler's figures to the trace, one line per scope (verbose mode, profiling on).
TEST_F(GGUITest, ClosingTheEditorTracesTheProfilersFigures)
{
    // The profiler's figures are shared by the whole process; figures left by earlier tests could
    // otherwise change the single call expected below.
    VantorMicroprofile::resetForTesting();
    auto owner = makeOwner(kCountingScript);
    std::unique_ptr<PlugWrap::iGUI> proxy(owner->openWindow(nullptr, &editor));
    gMicroprofileEnabled = true;
    {
        // The scope ends with this inner block, before the proxy goes, so its one call is already
        // counted when the figures are written.
        const VantorMicroprofile::cScope scope("GUI", "probe");
    }
    // Tracing is on only around the close, which ties the captured line to closing the editor.
    setTraceFlag(true);
    proxy.reset();
    setTraceFlag(false);
    VantorMicroprofile::resetForTesting();
    EXPECT_TRUE(capture.anyContains("VantorMicroprofile: GUI/probe: calls 1 total "));
}

TEST_F(GGUITest, AFailingCloseHandlerIsShownAndTheCloseCompletes)
{
    auto owner = makeOwner("function closeWindow() error('close broke') end");
    const std::shared_ptr<cLuaGGUIWindow> window = owner->getWindow();
    window->addWebBrowser(std::make_shared<cWebBrowserData>(window->getLua(), "", 0, 0, 10, 10));
    std::unique_ptr<PlugWrap::iGUI> proxy(owner->openWindow(nullptr, &editor));
    ASSERT_EQ(editor.views.size(), 1u);
    // The close runs inside the proxy's destructor, so the script's error has to be caught on the
    // way: an exception leaving a destructor, noexcept by default, would end the process.
    EXPECT_NO_THROW(proxy.reset());
    const auto texts = alertTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(startsWith(texts[0], getFatalErrorMessage(false) + "cLuaGGUIWindow closeWindow caught exception: "))
        << texts[0];
    EXPECT_NE(texts[0].find("close broke"), std::string::npos);
    EXPECT_EQ(window->getHostGUI(), nullptr);
    // The steps after the failing handler still ran: the view is destroyed, the editor forgotten
    // and the store marked closed.
    EXPECT_EQ(editor.viewsDestroyed, 1);
    EXPECT_EQ(isOpen(), 0.0f);
}

TEST_F(GGUITest, AFailingOpenHandlerLeavesNoProxyAndNoEditorBehind)
{
    auto owner = makeOwner("function openWindow() error('open broke') end");
    // The caller gets no proxy when this throws, so nothing could close the window later; the
    // owner has to undo the half-made opening itself.
    EXPECT_THROW(owner->openWindow(nullptr, &editor), std::exception);
    EXPECT_EQ(owner->getLiveProxyCount(), 0u);
    EXPECT_EQ(owner->getWindow()->getHostGUI(), nullptr) << "the window keeps no editor that nobody will close";
    EXPECT_EQ(isOpen(), 0.0f);
}

TEST_F(GGUITest, OwnerDestroyedBeforeItsProxy)
{
    auto owner = makeOwner(kCountingScript);
    std::unique_ptr<PlugWrap::iGUI> proxy(owner->openWindow(nullptr, &editor));
    // A weak pointer, so that only the owner and the proxy decide how long the window lives.
    const std::weak_ptr<cLuaGGUIWindow> window = owner->getWindow();
    owner.reset();
    EXPECT_FALSE(window.expired()) << "the editor's proxy still holds the window";
    EXPECT_EQ(static_cast<cGUIProxy*>(proxy.get())->getOwner(), nullptr);
    proxy.reset(); // calls no freed owner (AddressSanitizer would stop here)
    EXPECT_TRUE(window.expired());
    // The store is held by the fixture and can still be read after the window is gone; the value
    // is the one left from opening.
    EXPECT_EQ(isOpen(), 1.0f) << "a detached proxy closes nothing";
}

TEST_F(GGUITest, ThroughTheRebootProxyTheOuterProxyClosesTheWindowOnce)
{
    std::unique_ptr<cGGUI> made = makeOwner(kCountingScript);
    cGGUI* owner = made.get();
    // A lambda that captured the unique_ptr itself could not be copied, which a std::function
    // requires; the shared_ptr around it makes it copyable. The factory can hand the owner over
    // only once, as a second call would move out a null pointer.
    auto plugOwner = std::make_shared<std::unique_ptr<cGGUI>>(std::move(made));
    cPlugWrapRebootProxy reboot(nullptr, [plugOwner](PlugWrap::iHost*) -> PlugWrap::iPlug* {
        return new OwnerPlug(std::move(*plugOwner));
    }, {});
    std::unique_ptr<PlugWrap::iGUI> outer(reboot.createGUI(&editor));
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(isOpen(), 1.0f);
    outer.reset();
    EXPECT_EQ(isOpen(), 0.0f);
    EXPECT_EQ(count(*owner, "closes"), 1.0);
    EXPECT_EQ(owner->getLiveProxyCount(), 0u);
}

TEST_F(GGUITest, AfterAWindowOnlyRebootTheNewEditorKeepsItsWindowOpen)
{
    std::unique_ptr<cGGUI> made = makeOwner(kCountingScript);
    cGGUI* owner = made.get();
    auto plugOwner = std::make_shared<std::unique_ptr<cGGUI>>(std::move(made));
    cPlugWrapRebootProxy reboot(nullptr, [plugOwner](PlugWrap::iHost*) -> PlugWrap::iPlug* {
        return new OwnerPlug(std::move(*plugOwner));
    }, {});
    std::unique_ptr<PlugWrap::iGUI> outer(reboot.createGUI(&editor));
    // This kind of reboot must keep the plug and renew just its GUI: the factory has no second
    // owner to give.
    reboot.requestReboot(cPlugWrapRebootProxy::kRebootWindowOnly);
    reboot.idle(); // a new inner proxy, the old one retired
    EXPECT_EQ(owner->getLiveProxyCount(), 2u);
    float left = 0.0f;
    float right = 0.0f;
    float* channels[] = {&left, &right};
    // One block has to pass between the two idle calls: the retired proxy still counts before it
    // and is gone after the idle that follows.
    reboot.process(1, channels, 2, 2, 0, nullptr);
    reboot.idle(); // the retired proxy is freed now
    EXPECT_EQ(owner->getLiveProxyCount(), 1u);
    EXPECT_EQ(isOpen(), 1.0f);
    // The count went from 2 to 1 and never touched 0, because the new proxy was opened before the
    // retired one was freed.
    EXPECT_EQ(count(*owner, "closes"), 0.0);
    EXPECT_EQ(owner->getWindow()->getHostGUI(), &editor);

    outer.reset();
    EXPECT_EQ(isOpen(), 0.0f);
    EXPECT_EQ(count(*owner, "closes"), 1.0);
}

// Two editors open onto one instance (an LV2 host may open two UIs) when a script reboots it: both then show the new
// instance's window, which knows the newer editor; the old instance's window is closed and goes with its instance,
// rather than staying in the older editor after the instance that drives it was freed.
TEST_F(GGUITest, ThroughTheRebootProxyTwoEditorsBothMoveToTheNewInstancesWindow)
{
    // The owner pointer dangles once its instance is freed, while the store is shared and stays
    // readable. After the reboot completes, made[0] may be used only through its store.
    struct cMade
    {
        cGGUI* owner;
        Model::pStore store;
    };
    std::vector<cMade> made;
    // Called once for the first instance and once for the reboot, which is why made ends with 2
    // entries. It captures made by reference, so made is declared before the reboot proxy and
    // outlives it.
    cPlugWrapRebootProxy reboot(nullptr, [this, &made](PlugWrap::iHost*) -> PlugWrap::iPlug* {
        std::unique_ptr<cGGUI> owner = makeOwner(kCountingScript);
        made.push_back(cMade{owner.get(), store});
        return new OwnerPlug(std::move(owner));
    }, {});
    FakeHostGUI olderEditor;
    std::unique_ptr<PlugWrap::iGUI> older(reboot.createGUI(&olderEditor));
    std::unique_ptr<PlugWrap::iGUI> newer(reboot.createGUI(&editor));
    const std::weak_ptr<cLuaGGUIWindow> oldWindow = made[0].owner->getWindow();

    reboot.requestReboot(cPlugWrapRebootProxy::kRebootKeepState);
    reboot.idle();
    float left = 0.0f;
    float right = 0.0f;
    float* channels[] = {&left, &right};
    reboot.process(1, channels, 2, 2, 0, nullptr);
    reboot.idle(); // the old instance and its windows are freed now
    ASSERT_EQ(made.size(), 2u);
    cGGUI& now = *made[1].owner;
    EXPECT_TRUE(oldWindow.expired()) << "no editor keeps the old instance's window";
    EXPECT_EQ(number(made[0].store, "GuiWindowIsOpen"), 0.0f) << "the old window was closed";
    for (PlugWrap::iGUI* face : {older.get(), newer.get()})
    {
        // Two layers are peeled off here: the editor's outer proxy holds the instance's inner
        // proxy as its window, and that one holds the real window.
        const auto inner = std::dynamic_pointer_cast<cGUIProxy>(static_cast<cGUIProxy*>(face)->getWindow());
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(inner->getWindow(), now.getWindow());
    }
    EXPECT_EQ(now.getLiveProxyCount(), 2u);
    // The new instance booted its own Lua state with opens at 0, so 2 means that each editor was
    // opened once on the new window.
    EXPECT_EQ(count(now, "opens"), 2.0);
    // Of the two editors moved over, the newer one must again be the one the window points at, as
    // before the reboot.
    EXPECT_EQ(now.getWindow()->getHostGUI(), &editor);
    EXPECT_EQ(number(made[1].store, "GuiWindowIsOpen"), 1.0f);

    newer.reset();
    EXPECT_EQ(now.getWindow()->getHostGUI(), &olderEditor) << "the window moves to the editor still open";
    older.reset();
    EXPECT_EQ(number(made[1].store, "GuiWindowIsOpen"), 0.0f);
}
} // namespace
