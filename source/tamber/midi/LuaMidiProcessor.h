#pragma once
// The Lua MIDI processor ("cLuaMidiProcessor"): runs its argument text, a Lua
// script, once in a Lua state of its own bound to the instance's store, then
// calls the script's global process(time, status, data1, data2, extra) once
// for every input event, in order. The script makes the output by calling
// cppProc.pushMidiEvent(time, status, data1, data2, extra): five numbers,
// truncated toward zero; time becomes the 32-bit sample offset, the others
// keep their low 8 bits. Graph scripts use it for MIDI transformations no
// fixed block offers. cppProc.pushMidiEvent is a C function of the block's
// own, set in the script's cppProc table: a push reads its five numbers off
// the Lua stack and allocates nothing, where the generic cpp:proc road (still
// answered by proc) would copy its arguments into a list for every push.
//
// The script comes from product data: its state holds at most
// kScriptMemoryLimit bytes, the text runs under the boot instruction limit
// and every later call (process, change hooks) under the audio-call limit.
//
// Failures: a script that fails to load raises the init alert while the
// graph is built. A process call that fails ends its batch (what it pushed
// before stays, and every note its output left sounding ends there: the
// note-offs of the batch's rest never reach the script, and a sustain or
// sostenuto pedal it left down is lifted, since its release may have been in
// that rest too; a release the full batch cannot take opens the next batch);
// the alert text is formatted into a fixed buffer and posted
// (postAlert) for the instance's idle to show, so the audio thread never
// waits for a window and allocates nothing for it. Failures of the script's
// change hooks are counted in the graph's failure sink.
//
// Threads: built on the graph-building thread; processMidiEvents, proc and the
// Lua state then run on the audio thread. The "TimeStamp" listener sits on the
// owner's first handle, delivered on the audio thread before the graph is
// pulled; it is removed again when the block goes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <lua.hpp>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/MidiSoundingNotes.h"
#include "tamber/lua/LuaWithModel.h"
#include "utilities/Alerts.h"
#include "utilities/AudioThreadFailures.h"

namespace Block
{

class cLuaMidiProcessor final : public abcMidiFilter, public iHardCodedLuaListener, public Model::iObserver
{
public:
    /** Room of the formatted process alert, its NUL included (longer texts are cut). */
    static constexpr size_t kAlertTextSize = kPostedAlertTextSize;
    /** Events one batch may push for each event of the graph's MIDI room; pushes beyond are dropped and counted. */
    static constexpr size_t kPushesPerRoomEvent = 4;

    /** Makes the Lua state, runs the script (a failure raises the init alert) and listens to "TimeStamp". */
    explicit cLuaMidiProcessor(const cCreateArguments& args);
    /** Removes the "TimeStamp" listener, then closes the Lua state. */
    ~cLuaMidiProcessor() override;

    /** Base preparation, room for the pushed events, and the graph's failure sink. */
    void prepare(float sampleRate) override;

    /** "pushMidiEvent" appends one event; any other name throws "No such proc: " + name. */
    void proc(const std::string& name, const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results) override;
    /** A new "TimeStamp": wakes the consumers, so they pull the block in every batch. */
    void objectChanged(int id, int userId) override;

    /** Process calls that failed so far (each ended its batch and posted its alert). */
    int32_t getProcessFailureCount() const noexcept { return fProcessFailures; }
    /** The Lua connection (for tests and owners that look into the script's state). */
    const std::shared_ptr<iLuaWithModel>& getLua() const noexcept { return fLua; }

protected:
    void processMidiEvents(const cMidiBatch& input) noexcept override;

private:
    /** Protected body run at construction: sets cppProc.pushMidiEvent to pushFromLua (context: the block). */
    static int installPush(lua_State* L, void* context, int* status);
    /** cppProc.pushMidiEvent: the five numbers on the stack become one pushed event; its upvalue is the block. */
    static int pushFromLua(lua_State* L);
    /** Appends the event of a push's five truncated values (time, status, data1, data2, extra). */
    void push(const int64_t (&values)[5]) noexcept;
    /** Formats the process alert for a failure with Lua's error text and posts it. */
    void postProcessFailure(bool outOfMemory, const char* errorText) noexcept;
    /** Where failures that are only counted go: the graph's sink, or the block's own without one. */
    cAudioThreadFailures& failures() noexcept { return fGraphFailures ? *fGraphFailures : fOwnFailures; }

    std::shared_ptr<iLuaWithModel> fLua;
    Model::pStore fStore;
    Model::ObserverHandle fHandle;
    int fTimeStampId = -1;
    std::string fFatalText;            // the general fatal-error text, fixed at construction
    std::string fFatalOutOfMemoryText; // the out-of-memory one
    char fAlertText[kAlertTextSize] = {};
    std::shared_ptr<cAudioThreadFailures> fGraphFailures;
    cAudioThreadFailures fOwnFailures;
    int32_t fProcessFailures = 0;
    /** Follows one event that left the block: the notes it sounds and the pedals it holds down. */
    void follow(const PlugWrap::cMidiEvent& event) noexcept;

    /** The notes the block's output left sounding: a failed call ends them, its script will not. */
    cMidiSoundingNotes fSounding;
    static constexpr uint8_t kSustainDown = 1;
    static constexpr uint8_t kSostenutoDown = 2;
    /** Per channel, the pedals that hold notes (kSustainDown, kSostenutoDown) the output left down: a failed call
        lifts them too, or the notes it ends would still ring under a pedal whose release it lost. */
    std::array<uint8_t, 16> fPedalsDown{};
    /** Per channel, the pedal releases a failed call's full batch could not take: the next batch begins with them. */
    std::array<uint8_t, 16> fPendingLifts{};
};

/** Makes a cLuaMidiProcessor. */
pBlock createLuaMidiProcessorBlock(const cCreateArguments& args);

} // namespace Block
