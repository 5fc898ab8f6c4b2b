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
    const std::lock_guard<std::mutex> guard(lock);
    editors.erase(std::remove(editors.begin(), editors.end(), &editor), editors.end());
    if (processor != nullptr)
        processor->editorBeingDeleted(&editor);
}

void JuceWrapEditorAnchor::processorGone()
{
    const std::lock_guard<std::mutex> guard(lock);
    for (JuceWrapEditorComponent* editor : editors)
        editor->releaseWindow();
    processor = nullptr;
}
