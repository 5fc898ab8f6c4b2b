#pragma once
// The editor's input state as the window was told it: which mouse buttons are
// down and which keys are held. JUCE reports button state with every event and
// key releases only as "some key changed"; these turn that into the presses,
// releases and repeats the window expects, keeping the window's view whole
// (no release without a press, no press of a button it believes is down).
// Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/PlugWrap/PlugInterfaces.h"

/** The buttons the window was told are down: left, right, middle. */
class cEditorButtonMarks
{
public:
    /** Receives one press (down true) or release for the window. */
    using tSend = std::function<void(bool down, PlugWrap::eButton button)>;

    /** A press with mods: the first of left, right, middle held in mods and not marked goes down; when every held
        one is marked, the window first gets a release and then the press anew. Nothing without a held button. */
    void press(const juce::ModifierKeys& mods, const tSend& send);
    /** A release with mods: the first of left, right, middle held in mods goes up, pressed first when the window
        never saw it go down. Nothing without a held button. */
    void release(const juce::ModifierKeys& mods, const tSend& send);

    /** Whether the window believes button is down. */
    bool isMarked(PlugWrap::eButton button) const { return marks[button]; }
    /** The first marked of left, right, middle, if any. */
    std::optional<PlugWrap::eButton> firstMarked() const;

private:
    bool marks[3] = {false, false, false};
};

/** The keys whose key-down the window got and whose key-up it did not, by key code, with the name it got. */
class cEditorKeysDown
{
public:
    /** A key press: key down the first time (remembering name), key repeat while the key is held. */
    PlugWrap::eKeyEventType press(int keyCode, const std::string& name);
    /** A key-up change: the first held key, in key-code order, that isDown no longer reports, removed and given back
        (one key per call); none when every held key is still down. */
    std::optional<std::pair<int, std::string>> release(const std::function<bool(int keyCode)>& isDown);
    /** Whether no key is held. */
    bool empty() const { return keys.empty(); }

private:
    std::map<int, std::string> keys;
};
