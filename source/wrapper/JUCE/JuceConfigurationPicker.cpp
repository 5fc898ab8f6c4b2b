#include "wrapper/JUCE/JuceConfigurationPicker.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include "tamber/resources/TamberConfigurationChooser.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Trace.h"
#include "wrapper/JUCE/JuceShellAlerts.h"

// The domain resolution that asks for a configuration waits for the answer: the window must run
// its own loop.
#if !JUCE_MODAL_LOOPS_PERMITTED
#error "The configuration chooser's window runs modally: build with JUCE_MODAL_LOOPS_PERMITTED=1"
#endif

namespace
{

struct cPickRequest
{
    const std::string& title;
    const std::string& message;
    const std::vector<std::string>& names;
    std::string chosen;
};

void* pickOnMessageThread(void* context)
{
    auto& request = *static_cast<cPickRequest*>(context);
    // A display named in the environment may still be out of reach: then nothing is chosen.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        trace("Configuration chooser: the display cannot be reached, no config chosen");
        return nullptr;
    }
    juce::AlertWindow window(juce::String::fromUTF8(request.title.c_str()),
                             juce::String::fromUTF8(request.message.c_str()), juce::MessageBoxIconType::QuestionIcon);
    juce::StringArray items;
    for (const std::string& name : request.names)
        items.add(juce::String::fromUTF8(name.c_str()));
    window.addComboBox(kConfigChooserDropdownName, items);
    window.addButton(kConfigChooserButtonName, 0);
    window.runModalLoop();
    if (juce::ComboBox* box = window.getComboBoxComponent(kConfigChooserDropdownName))
        request.chosen = box->getText().toStdString();
    return nullptr;
}

} // namespace

std::string pickConfigurationInWindow(const std::string& title, const std::string& message,
                                      const std::vector<std::string>& names)
{
    cPickRequest request{title, message, names, std::string()};
    juce::MessageManager::getInstance()->callFunctionOnMessageThread(&pickOnMessageThread, &request);
    return request.chosen;
}

bool installConfigurationChooser()
{
    // The same rule as the shell's alerts: a process whose environment names no window system is headless.
    if (!JuceShellAlerts::hasDisplay())
    {
        if (gTraceFlag)
            trace("No display: the configuration chooser is not installed");
        return false;
    }
    setConfigurationPicker(pickConfigurationInWindow);
    setConfigurationChooser(&chooseConfiguration);
    return true;
}
