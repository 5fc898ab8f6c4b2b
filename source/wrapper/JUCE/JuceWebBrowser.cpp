#include "wrapper/JUCE/JuceWebBrowser.h"

JuceWebBrowser::JuceWebBrowser(PlugWrap::iWebBrowserEvents* eventsToUse)
    : juce::WebBrowserComponent(juce::WebBrowserComponent::Options{}.withKeepPageLoadedWhenBrowserIsHidden()),
      events(eventsToUse)
{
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
