/*
 * Tracks what the window has been told, so that raw button flags and key changes become single
 * events. The button methods walk kButtonOrder, and marks carries the result from one call to the
 * next. The key methods share one map from press to release.
 */
#include "wrapper/JUCE/JuceWrapEditorInput.h"

namespace
{

// Each value here also indexes marks, which has three slots, so it must lie from 0 to 2.
constexpr PlugWrap::eButton kButtonOrder[] = {PlugWrap::kButtonLeft, PlugWrap::kButtonRight, PlugWrap::kButtonMiddle};

bool isHeld(const juce::ModifierKeys& mods, PlugWrap::eButton button)
{
    switch (button)
    {
    case PlugWrap::kButtonLeft: return mods.isLeftButtonDown();
    case PlugWrap::kButtonRight: return mods.isRightButtonDown();
    case PlugWrap::kButtonMiddle: return mods.isMiddleButtonDown();
    }
    return false;
}

} // namespace

void cEditorButtonMarks::press(const juce::ModifierKeys& mods, const tSend& send)
{
    bool anyHeld = false;
    for (const PlugWrap::eButton button : kButtonOrder)
    {
        if (!isHeld(mods, button))
            continue;
        anyHeld = true;
        if (!marks[button])
        {
            marks[button] = true;
            send(true, button);
            return;
        }
    }
    if (!anyHeld)
        return;
    // Every held button is down already as far as the window knows (its release got lost): release, press anew.
    release(mods, send);
    // release has just cleared the first held button, so this call stops there: left and right
    // both held and marked give left up, left down.
    press(mods, send);
}

void cEditorButtonMarks::release(const juce::ModifierKeys& mods, const tSend& send)
{
    for (const PlugWrap::eButton button : kButtonOrder)
    {
        if (!isHeld(mods, button))
            continue;
        if (!marks[button])
            send(true, button); // a press the window never saw
        marks[button] = false;
        send(false, button);
        return;
    }
}

std::optional<PlugWrap::eButton> cEditorButtonMarks::firstMarked() const
{
    for (const PlugWrap::eButton button : kButtonOrder)
        if (marks[button])
            return button;
    return std::nullopt;
}

PlugWrap::eKeyEventType cEditorKeysDown::press(int keyCode, const std::string& name)
{
    // A repeat leaves the stored name alone, so the key-up carries the name of the first key-down.
    if (keys.count(keyCode) != 0)
        return PlugWrap::kKeyRepeat;
    keys.emplace(keyCode, name);
    return PlugWrap::kKeyDown;
}

std::optional<std::pair<int, std::string>> cEditorKeysDown::release(const std::function<bool(int keyCode)>& isDown)
{
    for (auto it = keys.begin(); it != keys.end(); ++it)
        if (!isDown(it->first))
        {
            std::pair<int, std::string> released(it->first, it->second);
            // The pair is copied before erase destroys the entry, and returning at once avoids
            // advancing the dead iterator.
            keys.erase(it);
            return released;
        }
    return std::nullopt;
}
