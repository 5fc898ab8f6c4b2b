#include "tamber/midi/LuaMidiProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/blocks/BlockPrepareContext.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

/** Truncation toward zero of a script's number, saturated to the int64 range; a NaN gives 0. */
int64_t truncatedNumber(double value) noexcept
{
    if (std::isnan(value))
        return 0;
    if (value >= 9.2e18)
        return INT64_MAX;
    if (value <= -9.2e18)
        return INT64_MIN;
    return static_cast<int64_t>(value);
}

/** Appends text to the NUL-terminated buffer, cutting what does not fit. */
void appendText(char* buffer, size_t size, const char* text) noexcept
{
    size_t used = std::strlen(buffer);
    while (*text != '\0' && used + 1 < size)
        buffer[used++] = *text++;
    buffer[used] = '\0';
}

constexpr const char* kDroppedPushText = "cLuaMidiProcessor: events pushed beyond the batch's room were dropped";
constexpr const char* kDroppedLiftText =
    "cLuaMidiProcessor: a failed call's pedal release found the batch full; it opens the next batch";

constexpr uint8_t kSustainController = 64;
constexpr uint8_t kSostenutoController = 66;
constexpr uint8_t kResetControllers = 121;

} // namespace

cLuaMidiProcessor::cLuaMidiProcessor(const cCreateArguments& args)
    : abcMidiFilter(args), fStore(args.fStore), fHandle(args.fObserverHandle)
{
    // The alert texts begin with these; the audio thread must not build them.
    fFatalText = getFatalErrorMessage(false);
    fFatalOutOfMemoryText = getFatalErrorMessage(true);

    fLua = createLuaWithModelConnection(fStore, args.fGlobals, this, {}, true);
    // The script is product data: it may run away or grow without end, and a limit ends it like any failure.
    LuaBind::LuaState& state = *fLua->getLuaState();
    state.setMemoryLimit(kScriptMemoryLimit);
    state.setInstructionLimit(kBootScriptInstructionLimit);
    try
    {
        state.runProtected(&cLuaMidiProcessor::installPush, this);
        fLua->doString(args.fArgument, "", "luaErrorFunc");
    }
    catch (const std::bad_alloc& error)
    {
        showAlert(fFatalOutOfMemoryText + "cLuaMidiProcessor script init exception: " + error.what());
    }
    catch (const std::exception& error)
    {
        showAlert(fFatalText + "cLuaMidiProcessor script init exception: " + error.what());
    }
    catch (...)
    {
        showAlert(fFatalText + "cLuaMidiProcessor script initunknown exception");
    }
    // The block lives on with whatever the script defined before a failure; what it left in locals is garbage.
    lua_gc(state.getState(), LUA_GCCOLLECT, 0);
    state.setInstructionLimit(kAudioCallInstructionLimit);

    // Without an engine there is no "TimeStamp" to follow.
    if (fStore && fHandle)
    {
        fTimeStampId = fStore->find("TimeStamp");
        if (fTimeStampId >= 0)
            fStore->addListener(fHandle, fTimeStampId, 0, static_cast<Model::iObserver*>(this), false);
    }
}

cLuaMidiProcessor::~cLuaMidiProcessor()
{
    // The handle belongs to the graph's owner and may outlive the block.
    if (fStore && fHandle && fTimeStampId >= 0)
        fStore->removeListener(fHandle, fTimeStampId, 0, static_cast<Model::iObserver*>(this));
    fLua.reset();
}

void cLuaMidiProcessor::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    // A script may make several events of one (chords, echoes): room for that, so no push allocates.
    reserveEvents(getPrepareContext().fMidiEventRoom * kPushesPerRoomEvent);
    fGraphFailures = getPrepareContext().fFailures;
}

void cLuaMidiProcessor::objectChanged(int id, int)
{
    // A script may write any number here (NaN, infinities, 1e30): the stamp saturates rather than wraps.
    wake(0, truncatedInt32(fStore->getFloat(id)));
}

void cLuaMidiProcessor::proc(const std::string& name, const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    if (name != "pushMidiEvent")
        TRACED_THROW(std::runtime_error("No such proc: " + name));
    if (args.size() < 6)
        TRACED_THROW(std::runtime_error("pushMidiEvent needs five numbers: time, status, data1, data2, extra"));
    int64_t values[5];
    for (size_t i = 0; i < 5; ++i)
    {
        const LuaBind::LuaValue& value = args[i + 1];
        if (value.type() != LUA_TNUMBER)
            TRACED_THROW(std::runtime_error("pushMidiEvent: argument " + std::to_string(i + 1) + " is not a number"));
        values[i] = truncatedNumber(value.asNumber());
    }
    push(values);
}

int cLuaMidiProcessor::installPush(lua_State* L, void* context, int*)
{
    lua_getglobal(L, "cppProc");
    if (lua_istable(L, -1))
    {
        lua_pushliteral(L, "pushMidiEvent");
        lua_pushlightuserdata(L, context);
        lua_pushcclosure(L, &cLuaMidiProcessor::pushFromLua, 1);
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
    return 0;
}

int cLuaMidiProcessor::pushFromLua(lua_State* L)
{
    // Runs inside Lua: no object with a destructor lives here, since a Lua error jumps over this frame.
    auto* self = static_cast<cLuaMidiProcessor*>(lua_touserdata(L, lua_upvalueindex(1)));
    if (lua_gettop(L) < 5)
        return luaL_error(L, "pushMidiEvent needs five numbers: time, status, data1, data2, extra");
    int64_t values[5];
    for (int i = 0; i < 5; ++i)
    {
        if (lua_type(L, i + 1) != LUA_TNUMBER)
            return luaL_error(L, "pushMidiEvent: argument %d is not a number", i + 1);
        values[i] = truncatedNumber(lua_tonumber(L, i + 1));
    }
    self->push(values);
    return 0;
}

void cLuaMidiProcessor::push(const int64_t (&values)[5]) noexcept
{
    PlugWrap::cMidiEvent event;
    event.fSampleOffset = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(values[0])));
    event.fStatus = static_cast<uint8_t>(values[1] & 0xFF);
    event.fData1 = static_cast<uint8_t>(values[2] & 0xFF);
    event.fData2 = static_cast<uint8_t>(values[3] & 0xFF);
    event.fReserved = static_cast<uint8_t>(values[4] & 0xFF);
    if (!emit(event))
        failures().note(kDroppedPushText);
}

void cLuaMidiProcessor::postProcessFailure(bool outOfMemory, const char* errorText) noexcept
{
    ++fProcessFailures;
    fAlertText[0] = '\0';
    appendText(fAlertText, sizeof fAlertText, outOfMemory ? fFatalOutOfMemoryText.c_str() : fFatalText.c_str());
    appendText(fAlertText, sizeof fAlertText, "cLuaMidiProcessor process exception: ");
    appendText(fAlertText, sizeof fAlertText, getName().c_str());
    appendText(fAlertText, sizeof fAlertText, "  ");
    appendText(fAlertText, sizeof fAlertText, errorText);
    // One alert waits at a time; while one does, this one is only counted (and traced by the idle).
    postAlert(fAlertText);
}

void cLuaMidiProcessor::processMidiEvents(const cMidiBatch& input) noexcept
{
    // Store changes reach the script's hooks first; what the hooks push is not part of the batch.
    fLua->sendNotificationsQuietly(true, 0.0f, failures());
    fEvents.clear();
    // The releases a failed call's full batch could not take open this one, before anything the script pushes.
    for (size_t channel = 0; channel < fPendingLifts.size(); ++channel)
    {
        const auto status = static_cast<uint8_t>(0xB0 | channel);
        if ((fPendingLifts[channel] & kSustainDown) != 0 &&
            emit(PlugWrap::cMidiEvent{0, status, kSustainController, 0, 0}))
            fPendingLifts[channel] = static_cast<uint8_t>(fPendingLifts[channel] & ~kSustainDown);
        if ((fPendingLifts[channel] & kSostenutoDown) != 0 &&
            emit(PlugWrap::cMidiEvent{0, status, kSostenutoController, 0, 0}))
            fPendingLifts[channel] = static_cast<uint8_t>(fPendingLifts[channel] & ~kSostenutoDown);
    }
    char errorText[512];
    for (const PlugWrap::cMidiEvent& event : input.events())
    {
        const lua_Number arguments[5] = {static_cast<lua_Number>(event.fSampleOffset),
                                         static_cast<lua_Number>(event.fStatus), static_cast<lua_Number>(event.fData1),
                                         static_cast<lua_Number>(event.fData2),
                                         static_cast<lua_Number>(event.fReserved)};
        const int status =
            fLua->tryCallGlobalQuietly("process", arguments, 5, errorText, sizeof errorText, failures());
        if (status != 0)
        {
            // The batch ends here; what the script pushed before stays, and what sounds ends with it, after the
            // last of it.
            int32_t end = std::clamp(event.fSampleOffset, 0, kBatchSize - 1);
            for (const PlugWrap::cMidiEvent& out : fEvents)
            {
                follow(out);
                end = std::max(end, std::clamp(out.fSampleOffset, 0, kBatchSize - 1));
            }
            fSounding.endAll(end, [this](const PlugWrap::cMidiEvent& off) { emit(off); });
            for (size_t channel = 0; channel < fPedalsDown.size(); ++channel)
            {
                // A release the full batch cannot take waits for the next one: dropped, the pedal would hold the
                // notes just ended until the script happened to lift it.
                const auto status = static_cast<uint8_t>(0xB0 | channel);
                if ((fPedalsDown[channel] & kSustainDown) != 0 &&
                    !emit(PlugWrap::cMidiEvent{end, status, kSustainController, 0, 0}))
                {
                    fPendingLifts[channel] |= kSustainDown;
                    failures().note(kDroppedLiftText);
                }
                if ((fPedalsDown[channel] & kSostenutoDown) != 0 &&
                    !emit(PlugWrap::cMidiEvent{end, status, kSostenutoController, 0, 0}))
                {
                    fPendingLifts[channel] |= kSostenutoDown;
                    failures().note(kDroppedLiftText);
                }
                fPedalsDown[channel] = 0;
            }
            postProcessFailure(status == LUA_ERRMEM, errorText);
            return;
        }
    }
    for (const PlugWrap::cMidiEvent& out : fEvents)
        follow(out);
}

void cLuaMidiProcessor::follow(const PlugWrap::cMidiEvent& event) noexcept
{
    fSounding.follow(event);
    if ((event.fStatus & 0xF0) != 0xB0)
        return;
    uint8_t& down = fPedalsDown[event.fStatus & 0x0F];
    const auto set = [&down, &event](uint8_t pedal) {
        down = static_cast<uint8_t>(event.fData2 >= 64 ? down | pedal : down & ~pedal);
    };
    if (event.fData1 == kSustainController)
        set(kSustainDown);
    else if (event.fData1 == kSostenutoController)
        set(kSostenutoDown);
    else if (event.fData1 == kResetControllers)
        down = 0;
}

pBlock createLuaMidiProcessorBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "Block::pBlock Block::createLuaMidiProcessorBlock(const Block::cCreateArguments &)");
    return std::make_shared<cLuaMidiProcessor>(args);
}

} // namespace Block
