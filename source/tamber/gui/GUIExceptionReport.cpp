#include "tamber/gui/GUIExceptionReport.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <new>

#include "tamber/resources/TamberResourcesDomains.h"
#include "utilities/Alerts.h"
#include "utilities/Trace.h"

namespace
{
std::mutex gLastTextMutex;
std::string gLastText;
std::atomic<tGUIStopMessageLoop> gStopMessageLoop{nullptr};
const std::string kQuittingProduct = "Vantor Cloud Sync";
} // namespace

void setGUIStopMessageLoop(tGUIStopMessageLoop stop)
{
    gStopMessageLoop = stop;
}

bool hasGUIStopMessageLoop()
{
    return gStopMessageLoop.load() != nullptr;
}

bool runGUIStopMessageLoop()
{
    const tGUIStopMessageLoop stop = gStopMessageLoop.load();
    if (stop)
        stop();
    return stop != nullptr;
}

void reportGUIExceptionFor(const std::string& text, const std::string& pluginName)
{
    {
        std::lock_guard<std::mutex> lock(gLastTextMutex);
        gLastText = text;
    }
    showAlert(text);
    if (pluginName.compare(0, kQuittingProduct.size(), kQuittingProduct) != 0)
        return;
    if (gTraceFlag)
        trace("%s", "Vantor Cloud Sync exception quit!!!");
    // Only a standalone program installs a stop: stopping a host's message loop would quit the host and lose the
    // user's unsaved work, so in a plug-in the alert is all.
    if (const tGUIStopMessageLoop stop = gStopMessageLoop.load())
        stop();
}

void reportGUIException(const std::string& text)
{
    reportGUIExceptionFor(text, getPluginName());
}

std::string getLastGUIExceptionText()
{
    std::lock_guard<std::mutex> lock(gLastTextMutex);
    return gLastText;
}

void reportCaughtGUIException(const char* exceptionText, const char* unknownText) noexcept
{
    try
    {
        try
        {
            throw;
        }
        catch (const std::bad_alloc& e)
        {
            reportGUIException(getFatalErrorMessage(true) + exceptionText + e.what());
        }
        catch (const std::exception& e)
        {
            reportGUIException(getFatalErrorMessage(false) + exceptionText + e.what());
        }
        catch (...)
        {
            showAlert(getFatalErrorMessage(false) + unknownText);
        }
    }
    catch (...)
    {
        // The report itself failed (no memory left for its text): the log is all that is left.
        trace("%s", unknownText);
    }
}
