#include "wrapper/JUCE/JuceWebBrowser.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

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
juce::WebBrowserComponent::Options keepingTheToolkitLoaded()
{
    static const bool pinned = [] {
        for (const char* library : {"libgtk-3.so", "libwebkit2gtk-4.0.so"})
            dlopen(library, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE); // as JUCE opens them, symbols kept private
        return true;
    }();
    (void)pinned;
    armViewChild(); // JUCE forks the view's child in its constructor, right after this
    return juce::WebBrowserComponent::Options{}.withKeepPageLoadedWhenBrowserIsHidden();
}

} // namespace

JuceWebBrowser::JuceWebBrowser(PlugWrap::iWebBrowserEvents* eventsToUse)
    : juce::WebBrowserComponent(keepingTheToolkitLoaded()), events(eventsToUse)
{
    tStartingViewChild = false;
}

JuceWebBrowser::~JuceWebBrowser() = default;

void JuceWebBrowser::goToURL(const std::string& url)
{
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
