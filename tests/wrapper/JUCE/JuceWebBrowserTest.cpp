// The web view over a stand-in editor on a real (virtual) display, loading pages from a temporary folder through
// WebKit, with a receiver that records the navigation and answers as the case needs.

#include "wrapper/JUCE/JuceWebBrowser.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "EditorTestSupport.h"

using EditorTestSupport::pump;

/** Skips a case whose view came up empty: it cannot show pages. */
#define REQUIRE_VIEW(view)                                                                                           \
    do                                                                                                               \
    {                                                                                                                \
        if ((view)->getNumChildComponents() == 0)                                                                    \
            GTEST_SKIP() << "the web view came up empty: WebKit2GTK did not load, or the view's child did not "      \
                            "answer in time and was ended";                                                          \
    } while (false)

namespace
{

// WebKit starts a child process and its own web processes for a view: slow on a loaded machine.
bool pumpUntil(const std::function<bool()>& done)
{
    return EditorTestSupport::pumpUntil(done, 60000);
}

class cRecordingReceiver : public PlugWrap::iWebBrowserEvents
{
public:
    bool locationChangeRequest(const std::string& url, bool finished) override
    {
        seen.emplace_back(url, finished);
        return answer;
    }

    /** Whether (url, finished) was seen. */
    bool saw(const std::string& url, bool finished) const
    {
        for (const auto& entry : seen)
            if (entry.first == url && entry.second == finished)
                return true;
        return false;
    }

    /** What was seen about url, in order. */
    std::vector<bool> about(const std::string& url) const
    {
        std::vector<bool> result;
        for (const auto& entry : seen)
            if (entry.first == url)
                result.push_back(entry.second);
        return result;
    }

    bool answer = true;
    std::vector<std::pair<std::string, bool>> seen;
};

class JuceWebBrowserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::createTempFile("webview");
        ASSERT_TRUE(folder.createDirectory());
        parent.setBounds(50, 50, 400, 300);
        if (EditorTestSupport::displayReachable())
        {
            parent.addToDesktop(0);
            parent.setVisible(true);
        }
    }
    void TearDown() override
    {
        if (parent.isOnDesktop())
            parent.removeFromDesktop();
        folder.deleteRecursively();
    }

    /** Writes a page into the temporary folder and gives its file address. */
    std::string page(const std::string& name)
    {
        const juce::File file = folder.getChildFile(name);
        file.replaceWithText("<html><body>" + juce::String(name) + "</body></html>");
        return juce::URL(file).toString(false).toStdString();
    }

    /** Makes a view filling the stand-in editor. */
    std::unique_ptr<JuceWebBrowser> makeView(PlugWrap::iWebBrowserEvents* events)
    {
        auto view = std::make_unique<JuceWebBrowser>(events);
        parent.addAndMakeVisible(*view);
        view->setBounds(parent.getLocalBounds());
        return view;
    }

    juce::File folder;
    juce::Component parent;
};

} // namespace

TEST_F(JuceWebBrowserTest, AViewWithoutAReceiverLoadsOnlySecureAndLocalAddresses)
{
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://example.invalid/", true},
        {"HTTPS://example.invalid/", true},
        {"file:///tmp/page.html", true},
        {"File:///tmp/page.html", true},
        {"http://example.invalid/", false},
        {"about:blank", false},
        {"data:text/html,<p>x</p>", false},
        {"javascript:alert(1)", false},
        {"ftp://example.invalid/", false},
        {"httpsx://example.invalid/", false},
        {" https://example.invalid/", false},
        {"https", false},
        {"/tmp/page.html", false},
        {"", false},
    };
    for (const auto& [url, loads] : cases)
        EXPECT_EQ(loads, JuceWebBrowser::loadsWithoutReceiver(url)) << url;
}

TEST_F(JuceWebBrowserTest, AReceiverSeesTheRequestThenTheLoadAndGetURLFollows)
{
    REQUIRE_DISPLAY();
    cRecordingReceiver receiver;
    auto view = makeView(&receiver);
    REQUIRE_VIEW(view);
    const std::string first = page("first.html");
    view->goToURL(first);
    ASSERT_TRUE(pumpUntil([&] { return receiver.saw(first, true); }));
    EXPECT_EQ((std::vector<bool>{false, true}), receiver.about(first));
    EXPECT_EQ(first, view->getURL());

    const std::string second = page("second.html");
    view->goToURL(second);
    ASSERT_TRUE(pumpUntil([&] { return receiver.saw(second, true); }));
    EXPECT_EQ((std::vector<bool>{false, true}), receiver.about(second));
    EXPECT_EQ(second, view->getURL());
}

TEST_F(JuceWebBrowserTest, AReceiverAnsweringFalseKeepsThePageFromLoading)
{
    REQUIRE_DISPLAY();
    cRecordingReceiver receiver;
    auto view = makeView(&receiver);
    REQUIRE_VIEW(view);
    const std::string first = page("first.html");
    view->goToURL(first);
    ASSERT_TRUE(pumpUntil([&] { return receiver.saw(first, true); }));

    receiver.answer = false;
    const std::string refused = page("refused.html");
    view->goToURL(refused);
    ASSERT_TRUE(pumpUntil([&] { return receiver.saw(refused, false); }));
    pump(1000); // time for a load that should not happen
    EXPECT_EQ((std::vector<bool>{false}), receiver.about(refused));
    EXPECT_EQ(first, view->getURL());
}

TEST_F(JuceWebBrowserTest, WithoutAReceiverAFileLoadsAndPlainHttpDoesNot)
{
    REQUIRE_DISPLAY();
    auto view = makeView(nullptr);
    REQUIRE_VIEW(view);
    EXPECT_FALSE(view->pageAboutToLoad("http://127.0.0.1:9/"));
    EXPECT_TRUE(view->pageAboutToLoad("file:///tmp/page.html"));

    const std::string local = page("local.html");
    view->goToURL(local);
    ASSERT_TRUE(pumpUntil([&] { return view->getURL() == local; }));

    // Nothing listens on the discard port: a load let through would finish (as a failure) at that address.
    view->goToURL("http://127.0.0.1:9/");
    pump(2000);
    EXPECT_EQ(local, view->getURL());
}

TEST_F(JuceWebBrowserTest, DeletingThroughTheInterfaceRemovesTheView)
{
    REQUIRE_DISPLAY();
    cRecordingReceiver receiver;
    PlugWrap::iWebBrowser* face = makeView(&receiver).release();
    ASSERT_EQ(1, parent.getNumChildComponents());
    delete face;
    EXPECT_EQ(0, parent.getNumChildComponents());
}

// JUCE closes GTK and WebKit when it shuts down (the last plug-in instance goes), while threads those libraries
// started may still run: the libraries must stay mapped. Here JUCE's reference and one of the test's own are given
// back the way that shutdown gives back JUCE's.
TEST_F(JuceWebBrowserTest, TheToolkitStaysLoadedWhenJuceLetsGoOfIt)
{
    REQUIRE_DISPLAY();
    const auto mapped = [] {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find("libwebkit2gtk-4.0.so") != std::string::npos)
                return true;
        return false;
    };
    delete makeView(nullptr).release();
    void* webkit = dlopen("libwebkit2gtk-4.0.so", RTLD_NOW | RTLD_NOLOAD);
    if (webkit == nullptr)
        GTEST_SKIP() << "WebKit is not installed: the view stays blank";
    ASSERT_TRUE(mapped());
    dlclose(webkit); // the test's reference
    dlclose(webkit); // as JUCE's shutdown closes its own
    EXPECT_TRUE(mapped());
}

// JUCE's view runs no script in its page, so a loaded page's text cannot be read: scripts get "" and the log says
// why, once.
TEST_F(JuceWebBrowserTest, ThePageTextIsEmptyAndTheLogSaysWhyOnce)
{
    REQUIRE_DISPLAY();
    TraceCapture capture;
    capture.install();
    cRecordingReceiver receiver;
    auto view = makeView(&receiver);
    REQUIRE_VIEW(view);
    const std::string shown = page("shown.html");
    view->goToURL(shown);
    ASSERT_TRUE(pumpUntil([&] { return receiver.saw(shown, true); }));
    EXPECT_EQ("", view->getContent());
    EXPECT_EQ("", view->getContent());
    setTraceCallback(nullptr, nullptr);
    int told = 0;
    for (const std::string& text : capture.texts())
        told += text == "web page text is not available on this platform" ? 1 : 0;
    EXPECT_EQ(1, told);
}

namespace
{
/** The processes whose parent is this one. */
std::set<pid_t> childProcesses()
{
    std::set<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return children;
    while (const dirent* entry = readdir(proc))
    {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the name may hold spaces and parentheses, so read after the last ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == getpid())
            children.insert(pid);
    }
    closedir(proc);
    return children;
}

/** Ends the process with a message unless disarmed within the time: a wait that never returns fails the case. */
class cHangWatch
{
public:
    cHangWatch(std::chrono::seconds limit, std::string what)
        : watcher([this, limit, what = std::move(what)] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!cv.wait_for(lock, limit, [this] { return done; }))
              {
                  std::fprintf(stderr, "hang: %s\n", what.c_str());
                  std::_Exit(1);
              }
          })
    {
    }
    ~cHangWatch()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cv.notify_all();
        watcher.join();
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::thread watcher;
};
} // namespace

// JUCE gives a view's WebKit child 1.5 s to quit and then sends it SIGTERM, but waits only for a child that exited:
// one ended by the signal would hold the message thread in that wait for good. Here the child is stopped while the
// view goes and let go on after the grace time, so SIGTERM is what ends it; the view's child answers it by exiting.
TEST_F(JuceWebBrowserTest, AViewGoesAlsoWhenItsChildMissesTheTimeToQuit)
{
    REQUIRE_DISPLAY();
    const std::set<pid_t> before = childProcesses();
    auto view = makeView(nullptr);
    std::vector<pid_t> started;
    for (const pid_t pid : childProcesses())
        if (before.count(pid) == 0)
            started.push_back(pid);
    if (view->getNumChildComponents() == 0)
        GTEST_SKIP() << "the web view cannot start on this machine: WebKit2GTK did not load or its process did not "
                        "come up";
    ASSERT_EQ(1u, started.size());
    const pid_t child = started.front();
    ASSERT_EQ(0, kill(child, SIGSTOP));
    std::thread resume([child] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        kill(child, SIGCONT);
    });
    {
        const cHangWatch watch(std::chrono::seconds(20), "deleting a web view whose child was ended by SIGTERM");
        view.reset();
    }
    resume.join();
    EXPECT_EQ(0u, childProcesses().count(child));
}

namespace
{
// Set on the test's thread while it makes a view whose child must never answer.
thread_local bool tHangNextViewChild = false;

/** In a child forked while tHangNextViewChild is set: waits for good, as a child blocked on a copied lock does. */
void hangIfAsked()
{
    if (!tHangNextViewChild)
        return;
    // Should the case fail, the host is ended with the child still waiting: the alarm's default action ends the
    // child then, so it does not outlive the run holding the run's output open.
    alarm(60);
    for (;;)
        pause(); // only a signal whose handler ends the process ends this
}

/** How often text was traced among capture's lines. */
int timesTraced(TraceCapture& capture, const std::string& text)
{
    int times = 0;
    for (const std::string& line : capture.texts())
        times += line == text ? 1 : 0;
    return times;
}
} // namespace

// A view's WebKit child may block for good before it shows its window (on a lock it copied, locked, from the host),
// and JUCE reads that window on the message thread without a time limit. Past a bound of 10 s the child is ended:
// the view comes up empty, the child is reaped, navigating the empty view is harmless, and the next view opens and
// loads as usual.
TEST_F(JuceWebBrowserTest, AViewWhoseChildNeverAnswersIsLeftEmptyWithinTheBound)
{
    REQUIRE_DISPLAY();
    {
        // The view's own fork handler (which makes the child exit on SIGTERM) is registered with the first view; the
        // test's, registered after it, runs after it in the child.
        const auto first = makeView(nullptr);
        REQUIRE_VIEW(first);
    }
    static const bool registered = pthread_atfork(nullptr, nullptr, &hangIfAsked) == 0;
    ASSERT_TRUE(registered);

    TraceCapture capture;
    capture.install();
    const std::set<pid_t> before = childProcesses();
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<JuceWebBrowser> hung;
    {
        const cHangWatch watch(std::chrono::seconds(40), "making a web view whose child never answers");
        tHangNextViewChild = true;
        hung = makeView(nullptr);
        tHangNextViewChild = false;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    setTraceCallback(nullptr, nullptr);

    EXPECT_GE(took, std::chrono::seconds(10)); // the child had the whole bound
    EXPECT_EQ(0, hung->getNumChildComponents());
    EXPECT_EQ(before, childProcesses()); // reaped: no zombie left behind
    EXPECT_EQ(1, timesTraced(capture, "web view child did not answer in time; view left empty"));
    hung->goToURL(page("unseen.html")); // nobody reads the empty view's commands: this must not end the process
    EXPECT_EQ("", hung->getURL());
    hung.reset();

    // The host goes on: a new view opens and loads a page. A child of its own may, rarely, hang by chance as well:
    // one more view is tried then.
    cRecordingReceiver receiver;
    auto next = makeView(&receiver);
    if (next->getNumChildComponents() == 0)
        next = makeView(&receiver);
    ASSERT_EQ(1, next->getNumChildComponents());
    const std::string shown = page("shown.html");
    next->goToURL(shown);
    EXPECT_TRUE(pumpUntil([&] { return receiver.saw(shown, true); }));
}
