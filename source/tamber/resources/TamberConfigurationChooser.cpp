/*
 * Replaces the default configuration file with one picked from a scan of the user's domain. The
 * scan fills a list of names, the installed picker returns one, and the copy is made only if that
 * name is listed and is not the default itself. An empty list, a missing picker or an unlisted
 * answer ends the call before any file is touched.
 */
#include "tamber/resources/TamberConfigurationChooser.h"

#include <algorithm>
#include <mutex>

#include "tamber/resources/TamberResourceScanner.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Alerts.h"
#include "utilities/Trace.h"

namespace
{

constexpr const char* kDefaultConfig = "Settings/default.config";

std::mutex gPickerMutex;
tConfigurationPicker gPicker;

// Returns a copy, so the lock is not held while the modal window is open and a new picker can be
// installed meanwhile.
tConfigurationPicker getPicker()
{
    std::lock_guard<std::mutex> lock(gPickerMutex);
    return gPicker;
}

} // namespace

void setConfigurationPicker(tConfigurationPicker picker)
{
    std::lock_guard<std::mutex> lock(gPickerMutex);
    gPicker = std::move(picker);
}

void chooseConfiguration(iIOResourceInstance& instance, const std::string& userConfigurationDomain)
{
    std::vector<std::string> names;
    // The collector writes through this pointer during scan(), so names has to outlive it.
    cFileScanner collector(&names, false);
    const auto scanner = createScanForResources();
    scanner->addAction(&collector, "config");
    scanner->scan(&instance, userConfigurationDomain.c_str(), false, false);

    if (names.empty())
    {
        showAlert("No configs found!");
        return;
    }
    const tConfigurationPicker picker = getPicker();
    if (!picker)
    {
        trace("Configuration chooser: no window to choose in; %d configs found, Settings/default.config kept",
              static_cast<int>(names.size()));
        return;
    }
    const std::string chosen = picker(kConfigChooserTitle, kConfigChooserMessage, names);
    // Only a listed file may replace the redirection file.
    if (std::find(names.begin(), names.end(), chosen) == names.end())
    {
        trace("Configuration chooser: \"%s\" is not a listed config, Settings/default.config kept", chosen.c_str());
        return;
    }
    // The file in use is itself listed: removing it first would lose it.
    if (chosen == kDefaultConfig)
        return;
    const char* domain = userConfigurationDomain.c_str();
    // Clears the old file away before the copy takes its name.
    instance.moveRenameFile(domain, kDefaultConfig, nullptr, nullptr, false);
    instance.copyFile(domain, chosen.c_str(), domain, kDefaultConfig, false);
}
