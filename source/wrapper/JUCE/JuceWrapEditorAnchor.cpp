#include "wrapper/JUCE/JuceWrapEditorAnchor.h"

#include <algorithm>

#include "wrapper/JUCE/JuceWrapEditorComponent.h"

JuceWrapEditorAnchor::JuceWrapEditorAnchor(juce::AudioProcessor& processorShown)
    : juce::AudioProcessor(BusesProperties()), processor(&processorShown)
{
}

void JuceWrapEditorAnchor::addEditor(JuceWrapEditorComponent& editor)
{
    const std::lock_guard<std::mutex> guard(lock);
    editors.push_back(&editor);
}

void JuceWrapEditorAnchor::editorGoing(juce::AudioProcessorEditor& editor)
{
    juce::AudioProcessor* shown = nullptr;
    {
        const std::lock_guard<std::mutex> guard(lock);
        editors.erase(std::remove(editors.begin(), editors.end(), &editor), editors.end());
        shown = processor;
        if (shown != nullptr)
            ++callsInFlight;
    }
    if (shown == nullptr)
        return;
    // Outside the lock: the processor takes its own lock here, and holds it while it makes an editor, which lists
    // itself here. processorGone waits for this call.
    shown->editorBeingDeleted(&editor);
    const std::lock_guard<std::mutex> guard(lock);
    if (--callsInFlight == 0)
        noCallsInFlight.notify_all();
}

void JuceWrapEditorAnchor::processorGone()
{
    std::unique_lock<std::mutex> guard(lock);
    processor = nullptr;
    noCallsInFlight.wait(guard, [this] { return callsInFlight == 0; });
    for (JuceWrapEditorComponent* editor : editors)
        editor->releaseWindow();
}
