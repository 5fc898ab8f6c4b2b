#include "tamber/gui/GUIExceptionReport.h"

#include <exception>
#include <mutex>
#include <new>

#include "utilities/Alerts.h"
#include "utilities/Trace.h"

namespace
{
std::mutex gLastTextMutex;
std::string gLastText;
} // namespace

void reportGUIException(const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(gLastTextMutex);
        gLastText = text;
    }
    showAlert(text);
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
