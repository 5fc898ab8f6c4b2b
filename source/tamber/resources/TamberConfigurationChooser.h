#pragma once
// The configuration chooser: a developer tool that picks which domain
// redirection file is used. It lists the "config" files of the user
// configuration domain, lets the developer choose one in a modal window and
// copies it over "Settings/default.config", which the redirection then reads.
//
// The window is injectable, as alerts are: the plug-in shell installs a
// picker that shows it; without one (no display, tests) the chooser only logs
// and leaves "Settings/default.config" as it was. The resource instance calls
// the chooser once the shell has installed it with
// setConfigurationChooser(&chooseConfiguration).

#include <functional>
#include <string>
#include <vector>

class iIOResourceInstance;

/** Texts of the chooser's window. */
constexpr const char* kConfigChooserTitle = "Choose config";
constexpr const char* kConfigChooserMessage = "Choose config to run";
/** Names of its controls: the combo box listing the names, and the button (return value 0). */
constexpr const char* kConfigChooserDropdownName = "configDropdown";
constexpr const char* kConfigChooserButtonName = "chooseButton";

/** Shows the modal window (title, message, a combo box of names, first selected) and returns the combo box's
 *  text however the window was closed. */
using tConfigurationPicker =
    std::function<std::string(const std::string& title, const std::string& message, const std::vector<std::string>& names)>;

/** Installs the picker; an empty function leaves the chooser log-only. */
void setConfigurationPicker(tConfigurationPicker picker);

/** Lets the developer choose a "config" file of userConfigurationDomain and copies it over "Settings/default.config"
 *  there. Errors of the removal or the copy propagate. */
void chooseConfiguration(iIOResourceInstance& instance, const std::string& userConfigurationDomain);
