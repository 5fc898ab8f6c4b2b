#pragma once
// A web view over the scripted window: JUCE's web browser component behind
// the PlugWrap::iWebBrowser face the window drives. Each navigation is put to
// the events receiver first (it decides whether the page loads) and reported
// to it again once the page has loaded.
//
// On Linux JUCE runs WebKit2GTK in a forked child and loads GTK and WebKit
// only when a view is made; without those libraries the view stays blank.
// The child is not a fresh program: it starts with the host's memory, locks
// included. It draws without GL and exits at once when told to quit or sent
// SIGTERM. JUCE waits for its window on the message thread without a time
// limit; a child that blocks on a lock copied from the host before it shows
// its window is sent SIGTERM after 10 s, and the view is left empty (traced;
// it then ignores navigation).
// The view keeps its page loaded while it is hidden. Made, used and deleted
// on the message thread; deleting it removes it from the editor.
// Deleting it destroys the embedded child's windows and waits for the X
// server; when the child is already gone that wait ends in an X error, and
// Xlib can deadlock handling it while the editor's GL thread waits for a
// reply of its own on the same display. The view is therefore torn down
// holding the display lock, so no other thread is inside Xlib meanwhile.

#include <juce_gui_extra/juce_gui_extra.h>

#include <string>

#include "platform/PlugWrap/PlugInterfaces.h"

#if !JUCE_WEB_BROWSER
#error "The web view needs JUCE's web browser component: build with JUCE_WEB_BROWSER=1"
#endif

/** Holds the X display lock from the web view's destructor body until JUCE's component under it is gone: as a base
    listed before that component it is destroyed after it. */
class JuceWebBrowserTeardownLock
{
protected:
    JuceWebBrowserTeardownLock() = default;
    ~JuceWebBrowserTeardownLock();
    /** Takes the display lock (once); it is let go when this base is destroyed. */
    void lockDisplayUntilDestroyed();

private:
    bool locked = false;
};

class JuceWebBrowser : private JuceWebBrowserTeardownLock,
                       public juce::WebBrowserComponent,
                       public PlugWrap::iWebBrowser
{
public:
    /** events may be null: then only "https:" and "file:" addresses load. Not owned. */
    explicit JuceWebBrowser(PlugWrap::iWebBrowserEvents* events);
    ~JuceWebBrowser() override;

    JuceWebBrowser(const JuceWebBrowser&) = delete;
    JuceWebBrowser& operator=(const JuceWebBrowser&) = delete;

    /** Navigates to url (UTF-8), with no extra headers and no post data; a view left empty ignores it. */
    void goToURL(const std::string& url) override;
    /** The address of the page the view last finished loading (after redirects), UTF-8; "" before the first. */
    std::string getURL() override;
    /** "": JUCE's view runs no script in its page, so the page's text cannot be read (traced once per process). */
    std::string getContent() override;

    /** The receiver decides (url, false); without one only "https:" and "file:" addresses load. */
    bool pageAboutToLoad(const juce::String& newURL) override;
    /** Tells the receiver (url, true); its answer is ignored. */
    void pageFinishedLoading(const juce::String& url) override;

    /** Whether a view without a receiver loads url: its scheme is "https" or "file". */
    static bool loadsWithoutReceiver(const juce::String& url);

private:
    PlugWrap::iWebBrowserEvents* events;
    juce::String currentURL;
};
