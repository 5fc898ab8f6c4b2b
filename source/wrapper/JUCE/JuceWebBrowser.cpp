#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "wrapper/JUCE/JuceWebBrowser.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{

// JUCE starts a view's WebKit in a child forked from the plug-in's process, without a new program image: the child
// inherits every lock as some other thread of the host held it at that moment. The editor's OpenGL thread holds the
// GL library's locks while it draws, so a child that made a GL context of its own (GTK does for WebKit) could wait
// forever, and the host's message thread with it, reading the child's window. The same holds for the library
// clean-ups that run when the child exits, and JUCE waits for that exit without bound once it has to kill the child.
// So the child of a view made here draws without GL, and leaves at once without running the copied clean-ups: it
// owns nothing the process image would need to finish. JUCE gives the child a moment to quit and then sends it
// SIGTERM, but it waits only for a child that exited: one ended by the signal would keep the host's message thread
// in that wait for good. The child therefore answers SIGTERM by exiting.
thread_local bool tStartingViewChild = false;

void leaveAtOnce()
{
    std::_Exit(0);
}

void leaveOnSignal(int)
{
    _exit(0);
}

void inForkedChild()
{
    if (!tStartingViewChild)
        return; // a fork of the host's own: left alone
    setenv("GDK_GL", "disable", 1);
    std::atexit(&leaveAtOnce); // registered last, so it runs first
    struct sigaction onTerm = {};
    onTerm.sa_handler = &leaveOnSignal;
    sigemptyset(&onTerm.sa_mask);
    sigaction(SIGTERM, &onTerm, nullptr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
}

void armViewChild()
{
    static const bool registered = pthread_atfork(nullptr, nullptr, &inForkedChild) == 0;
    (void)registered;
    tStartingViewChild = true;
}

// JUCE opens GTK and WebKit in this process when the first view is made and closes them when JUCE shuts down
// (the last plug-in instance of the process goes); a thread those libraries started may still run then, and
// would be left running unmapped code. Opened here first and marked never to be unloaded, they stay until the
// process ends. Without them the view stays blank, as JUCE makes it.
void keepTheToolkitLoaded()
{
    static const bool pinned = [] {
        for (const char* library : {"libgtk-3.so", "libwebkit2gtk-4.0.so"})
            dlopen(library, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE); // as JUCE opens them, symbols kept private
        return true;
    }();
    (void)pinned;
}

// How long a view's child may take to show its window before it is ended and the view left empty.
constexpr std::chrono::seconds kViewChildAnswerBound{10};

/** The live or unreaped children the thread tid of this process forked (none when the kernel does not tell). */
std::vector<pid_t> childrenForkedBy(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/children");
    std::string line;
    std::getline(file, line);
    std::vector<pid_t> children;
    for (const std::string& field : splitString(line, " "))
    {
        int32_t pid = 0;
        if (stringToInt(field, pid) && pid > 0)
            children.push_back(static_cast<pid_t>(pid));
    }
    return children;
}

bool contains(const std::vector<pid_t>& pids, pid_t pid)
{
    for (const pid_t each : pids)
        if (each == pid)
            return true;
    return false;
}

// JUCE forks the view's child in its constructor and then reads the child's window on the message thread without
// a time limit. A child that blocks on a lock copied from the host before it answers (JavaScriptCore's start-up
// does, now and then) would freeze the host's GUI for good. While one view is made, a watch thread waits for the
// construction to return; past the bound it sends SIGTERM to the child the constructing thread forked since the
// watch began. The child exits on it (see inForkedChild), JUCE's read returns short, and JUCE reaps the child and
// leaves the view empty. A temporary of this class spans JUCE's constructor: made just before it, destroyed on the
// same thread once it has returned (or thrown). It also readies the process for the view first.
class cViewChildWatch
{
public:
    cViewChildWatch() : constructingThread(gettid())
    {
        keepTheToolkitLoaded(); // before the clock starts: the first view loads GTK and WebKit here
        childrenBefore = childrenForkedBy(constructingThread);
        watcher = std::thread([this] { watch(); });
        armViewChild(); // JUCE forks the view's child in its constructor, right after this
    }

    ~cViewChildWatch()
    {
        tStartingViewChild = false;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            returned = true;
        }
        wake.notify_all();
        watcher.join();
        if (endedChild)
            trace("%s", "web view child did not answer in time; view left empty");
    }

    cViewChildWatch(const cViewChildWatch&) = delete;
    cViewChildWatch& operator=(const cViewChildWatch&) = delete;

    /** The options every view is made with: its page stays loaded while it is hidden. */
    juce::WebBrowserComponent::Options options() const
    {
        return juce::WebBrowserComponent::Options{}.withKeepPageLoadedWhenBrowserIsHidden();
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (wake.wait_for(lock, kViewChildAnswerBound, [this] { return returned; }))
            return;
        // The lock is held until the signal went: the constructing thread cannot leave the watch meanwhile, so it is
        // still inside JUCE's constructor, which forks once. A child it forked since the watch began and has not
        // reaped yet is the view's; anything else (no such child, or more than one) is left alone.
        std::vector<pid_t> forked;
        for (const pid_t pid : childrenForkedBy(constructingThread))
            if (!contains(childrenBefore, pid))
                forked.push_back(pid);
        if (forked.size() == 1 && kill(forked.front(), SIGTERM) == 0)
            endedChild = true;
    }

    const pid_t constructingThread;
    std::vector<pid_t> childrenBefore;
    std::mutex mutex;
    std::condition_variable wake;
    bool returned = false;
    bool endedChild = false;
    std::thread watcher;
};

} // namespace

JuceWebBrowser::JuceWebBrowser(PlugWrap::iWebBrowserEvents* eventsToUse)
    // The watch, a temporary of this initialiser, lives until JUCE's constructor (which forks the child) returned.
    : juce::WebBrowserComponent(cViewChildWatch().options()), events(eventsToUse)
{
}

JuceWebBrowserTeardownLock::~JuceWebBrowserTeardownLock()
{
    if (locked)
        if (auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating())
            if (::Display* display = windowSystem->getDisplay())
                juce::X11Symbols::getInstance()->xUnlockDisplay(display);
}

void JuceWebBrowserTeardownLock::lockDisplayUntilDestroyed()
{
    if (locked)
        return;
    if (auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating())
        if (::Display* display = windowSystem->getDisplay())
        {
            juce::X11Symbols::getInstance()->xLockDisplay(display);
            locked = true;
        }
}

JuceWebBrowser::~JuceWebBrowser()
{
    lockDisplayUntilDestroyed();
}

void JuceWebBrowser::goToURL(const std::string& url)
{
    // A view left empty has no child reading its commands: JUCE would write into a pipe nobody reads, and SIGPIPE
    // would end the host.
    if (getNumChildComponents() == 0)
        return;
    juce::WebBrowserComponent::goToURL(juce::String::fromUTF8(url.c_str(), static_cast<int>(url.size())), nullptr,
                                       nullptr);
}

std::string JuceWebBrowser::getURL()
{
    // JUCE on Linux remembers only the address last asked for, also when the load was refused; the address the
    // view reports when a page has loaded is the one it shows.
    return currentURL.toStdString();
}

std::string JuceWebBrowser::getContent()
{
    // Reading the page's text means running script in the page; this JUCE version's view (WebKit2GTK in a
    // child process on Linux) offers no way to, so scripts get the empty text.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        trace("%s", "web page text is not available on this platform");
    return std::string();
}

bool JuceWebBrowser::loadsWithoutReceiver(const juce::String& url)
{
    const juce::String scheme = url.upToFirstOccurrenceOf(":", false, false).toLowerCase();
    return url.containsChar(':') && (scheme == "https" || scheme == "file");
}

bool JuceWebBrowser::pageAboutToLoad(const juce::String& newURL)
{
    // Nothing a script asked for stands behind a view without a receiver: it opens only secure or local pages.
    if (events == nullptr)
        return loadsWithoutReceiver(newURL);
    return events->locationChangeRequest(newURL.toStdString(), false);
}

void JuceWebBrowser::pageFinishedLoading(const juce::String& url)
{
    currentURL = url;
    if (events != nullptr)
        events->locationChangeRequest(url.toStdString(), true);
}
