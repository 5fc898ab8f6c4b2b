// The VST3 binary's entry point: JUCE's own factory (its GetPluginFactory renamed at build time, see CMakeLists.txt)
// behind a factory of ours that puts a component and an edit controller of ours in front of each of JUCE's, so that
// the plug-in calls the host's component handler on the host's user-interface thread only.
//
// On Linux JUCE runs a message thread of its own while no view is open (an attached view hands the message thread to
// the host's run loop, and JUCE takes it back when the last view goes), and its controller calls the component handler
// from whichever thread is the message thread: a latency change at setActive reaches the host's restartComponent from
// JUCE's thread, as may an edit the plug-in makes from its idle. A VST3 host takes those calls on its user-interface
// thread only. JUCE's controller is given our relay (JuceVst3HostCallRelay.h) as its component handler when it is made
// and initialised; the host's handler only changes where the relay sends. Each call of the host's into the controller
// ends by sending what the relay holds, and so does each of its user-interface calls into the component; the calls that
// prepare or restore the processor (setupProcessing, setActive, setState, setBusArrangements) first let JUCE's thread
// handle what they posted to it, so that, as on the platforms where JUCE's message thread is the host's, a latency
// change reaches the host before setActive returns; the controller's terminate does the same before JUCE's controller
// lets go of the relay. The component's audio calls pass straight through, but for a block longer than the host
// prepared for, which goes to JUCE in slices no longer than that (cComponent::processInSlices). Everything
// else is JUCE's: the views (which call the host's frame on the message thread, the host's own while a view is
// attached) and the identities JUCE's component and controller find each other by.

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstchannelcontextinfo.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstmidicontrollers.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <type_traits>
#include <vector>

#include "wrapper/JUCE/JuceVst3Com.h"
#include "wrapper/JUCE/JuceVst3HostCallRelay.h"

using namespace Steinberg;

// JUCE's entry, renamed in its client's translation unit.
extern "C" IPluginFactory* PLUGIN_API brindleJuceGetPluginFactory();

namespace
{

/** Answers for a wrapped object: object is the face of ours for asked when it is one of ours; refused, when it is a
    host-facing interface JUCE's object lacks; else JUCE's own answer (the identities JUCE's component and controller
    find each other by). */
tresult answerOrAskJuce(bool answered, const TUID asked, std::initializer_list<const FUID*> refused, FUnknown* juce,
                        void** object)
{
    if (answered)
        return kResultOk;
    for (const FUID* id : refused)
        if (FUnknownPrivate::iidEqual(asked, *id))
        {
            *object = nullptr;
            return kNoInterface;
        }
    return juce->queryInterface(asked, object);
}

/** The unit information of JUCE's object (component or controller), each call through tOwner::forward. */
template <typename tOwner>
class cUnitInfoFace : public Vst::IUnitInfo
{
public:
    int32 PLUGIN_API getUnitCount() override { return call([&](auto* u) { return u->getUnitCount(); }); }
    tresult PLUGIN_API getUnitInfo(int32 index, Vst::UnitInfo& info) override
    {
        return call([&](auto* u) { return u->getUnitInfo(index, info); });
    }
    int32 PLUGIN_API getProgramListCount() override { return call([&](auto* u) { return u->getProgramListCount(); }); }
    tresult PLUGIN_API getProgramListInfo(int32 index, Vst::ProgramListInfo& info) override
    {
        return call([&](auto* u) { return u->getProgramListInfo(index, info); });
    }
    tresult PLUGIN_API getProgramName(Vst::ProgramListID list, int32 program, Vst::String128 name) override
    {
        return call([&](auto* u) { return u->getProgramName(list, program, name); });
    }
    tresult PLUGIN_API getProgramInfo(Vst::ProgramListID list, int32 program, Vst::CString attribute,
                                      Vst::String128 value) override
    {
        return call([&](auto* u) { return u->getProgramInfo(list, program, attribute, value); });
    }
    tresult PLUGIN_API hasProgramPitchNames(Vst::ProgramListID list, int32 program) override
    {
        return call([&](auto* u) { return u->hasProgramPitchNames(list, program); });
    }
    tresult PLUGIN_API getProgramPitchName(Vst::ProgramListID list, int32 program, int16 pitch,
                                           Vst::String128 name) override
    {
        return call([&](auto* u) { return u->getProgramPitchName(list, program, pitch, name); });
    }
    Vst::UnitID PLUGIN_API getSelectedUnit() override { return call([&](auto* u) { return u->getSelectedUnit(); }); }
    tresult PLUGIN_API selectUnit(Vst::UnitID unit) override
    {
        return call([&](auto* u) { return u->selectUnit(unit); });
    }
    tresult PLUGIN_API getUnitByBus(Vst::MediaType type, Vst::BusDirection direction, int32 bus, int32 busChannel,
                                    Vst::UnitID& unit) override
    {
        return call([&](auto* u) { return u->getUnitByBus(type, direction, bus, busChannel, unit); });
    }
    tresult PLUGIN_API setUnitProgramData(int32 listOrUnit, int32 program, IBStream* data) override
    {
        return call([&](auto* u) { return u->setUnitProgramData(listOrUnit, program, data); });
    }

private:
    template <typename tCall>
    auto call(tCall&& unitCall)
    {
        auto& owner = static_cast<tOwner&>(*this);
        return owner.forward([&] { return unitCall(owner.juceUnits.get()); });
    }
};

/** The connection point of JUCE's object (component or controller), each call through tOwner::forward. */
template <typename tOwner>
class cConnectionFace : public Vst::IConnectionPoint
{
public:
    tresult PLUGIN_API connect(Vst::IConnectionPoint* other) override
    {
        return call([&](auto* p) { return p->connect(other); });
    }
    tresult PLUGIN_API disconnect(Vst::IConnectionPoint* other) override
    {
        return call([&](auto* p) { return p->disconnect(other); });
    }
    tresult PLUGIN_API notify(Vst::IMessage* message) override
    {
        return call([&](auto* p) { return p->notify(message); });
    }

private:
    template <typename tCall>
    auto call(tCall&& pointCall)
    {
        auto& owner = static_cast<tOwner&>(*this);
        return owner.forward([&] { return pointCall(owner.jucePoint.get()); });
    }
};

/** The edit controller the host holds: JUCE's, with the relay in front of the host's component handler. */
class cController final : public Vst::IEditController,
                          public Vst::IEditController2,
                          public Vst::IMidiMapping,
                          public Vst::ChannelContext::IInfoListener,
                          public cUnitInfoFace<cController>,
                          public cConnectionFace<cController>
{
public:
    /** Takes over juce's reference. */
    explicit cController(Vst::IEditController* juce)
        : juce(juce), juce2(juce, Vst::IEditController2::iid), juceMidi(juce, Vst::IMidiMapping::iid),
          juceChannel(juce, Vst::ChannelContext::IInfoListener::iid), juceUnits(juce, Vst::IUnitInfo::iid),
          jucePoint(juce, Vst::IConnectionPoint::iid)
    {
        // JUCE's controller keeps this handler until it terminates: what the host gives only changes where calls go.
        juce->setComponentHandler(relay);
    }
    cController(const cController&) = delete;
    cController& operator=(const cController&) = delete;

    // IPluginBase
    tresult PLUGIN_API initialize(FUnknown* context) override
    {
        relay->setHostThread();
        const tresult result = juce->initialize(context);
        // Again after a terminate, which let go of it.
        juce->setComponentHandler(relay);
        relay->attach(context);
        return result;
    }
    tresult PLUGIN_API terminate() override
    {
        // What JUCE's thread was asked to announce before the host terminates (a latency change of a set-up made on
        // another thread) still reaches the host, and JUCE's thread is no longer sending while JUCE's controller
        // lets go of the relay.
        letPostedMessagesArrive();
        relay->deliverHeld();
        const tresult result = juce->terminate();
        relay->detach();
        return result;
    }

    // Vst::IEditController
    tresult PLUGIN_API setComponentState(IBStream* state) override
    {
        return forward([&] { return juce->setComponentState(state); });
    }
    tresult PLUGIN_API setState(IBStream* state) override { return forward([&] { return juce->setState(state); }); }
    tresult PLUGIN_API getState(IBStream* state) override { return forward([&] { return juce->getState(state); }); }
    int32 PLUGIN_API getParameterCount() override { return forward([&] { return juce->getParameterCount(); }); }
    tresult PLUGIN_API getParameterInfo(int32 index, Vst::ParameterInfo& info) override
    {
        return forward([&] { return juce->getParameterInfo(index, info); });
    }
    tresult PLUGIN_API getParamStringByValue(Vst::ParamID id, Vst::ParamValue value, Vst::String128 text) override
    {
        return forward([&] { return juce->getParamStringByValue(id, value, text); });
    }
    tresult PLUGIN_API getParamValueByString(Vst::ParamID id, Vst::TChar* text, Vst::ParamValue& value) override
    {
        return forward([&] { return juce->getParamValueByString(id, text, value); });
    }
    Vst::ParamValue PLUGIN_API normalizedParamToPlain(Vst::ParamID id, Vst::ParamValue value) override
    {
        return forward([&] { return juce->normalizedParamToPlain(id, value); });
    }
    Vst::ParamValue PLUGIN_API plainParamToNormalized(Vst::ParamID id, Vst::ParamValue plain) override
    {
        return forward([&] { return juce->plainParamToNormalized(id, plain); });
    }
    Vst::ParamValue PLUGIN_API getParamNormalized(Vst::ParamID id) override
    {
        return forward([&] { return juce->getParamNormalized(id); });
    }
    tresult PLUGIN_API setParamNormalized(Vst::ParamID id, Vst::ParamValue value) override
    {
        return forward([&] { return juce->setParamNormalized(id, value); });
    }
    tresult PLUGIN_API setComponentHandler(Vst::IComponentHandler* handler) override
    {
        relay->setHostThread();
        relay->setHostHandler(handler);
        return kResultTrue;
    }
    IPlugView* PLUGIN_API createView(FIDString name) override
    {
        relay->setHostThread();
        return forward([&] { return juce->createView(name); });
    }

    // Vst::IEditController2
    tresult PLUGIN_API setKnobMode(Vst::KnobMode mode) override
    {
        return forward([&] { return juce2->setKnobMode(mode); });
    }
    tresult PLUGIN_API openHelp(TBool onlyCheck) override
    {
        return forward([&] { return juce2->openHelp(onlyCheck); });
    }
    tresult PLUGIN_API openAboutBox(TBool onlyCheck) override
    {
        return forward([&] { return juce2->openAboutBox(onlyCheck); });
    }

    // Vst::IMidiMapping
    tresult PLUGIN_API getMidiControllerAssignment(int32 bus, int16 midiChannel, Vst::CtrlNumber controller,
                                                   Vst::ParamID& id) override
    {
        return forward([&] { return juceMidi->getMidiControllerAssignment(bus, midiChannel, controller, id); });
    }

    // Vst::ChannelContext::IInfoListener
    tresult PLUGIN_API setChannelContextInfos(Vst::IAttributeList* list) override
    {
        return forward([&] { return juceChannel->setChannelContextInfos(list); });
    }

    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        auto* controller = static_cast<Vst::IEditController*>(this);
        const bool answered =
            answerQuery(controller, iid, FUnknown::iid, object) ||
            answerQuery(controller, iid, IPluginBase::iid, object) ||
            answerQuery(controller, iid, Vst::IEditController::iid, object) ||
            (juce2 &&
             answerQuery(static_cast<Vst::IEditController2*>(this), iid, Vst::IEditController2::iid, object)) ||
            (jucePoint &&
             answerQuery(static_cast<Vst::IConnectionPoint*>(this), iid, Vst::IConnectionPoint::iid, object)) ||
            (juceMidi && answerQuery(static_cast<Vst::IMidiMapping*>(this), iid, Vst::IMidiMapping::iid, object)) ||
            (juceUnits && answerQuery(static_cast<Vst::IUnitInfo*>(this), iid, Vst::IUnitInfo::iid, object)) ||
            (juceChannel && answerQuery(static_cast<Vst::ChannelContext::IInfoListener*>(this), iid,
                                        Vst::ChannelContext::IInfoListener::iid, object));
        return answerOrAskJuce(answered, iid,
                               {&Vst::IEditController2::iid, &Vst::IConnectionPoint::iid, &Vst::IMidiMapping::iid,
                                &Vst::IUnitInfo::iid, &Vst::ChannelContext::IInfoListener::iid},
                               juce, object);
    }
    uint32 PLUGIN_API addRef() override { return references.add(); }
    uint32 PLUGIN_API release() override { return references.drop(this); }

private:
    friend class cComReferences<cController>;
    friend class cUnitInfoFace<cController>;
    friend class cConnectionFace<cController>;

    ~cController()
    {
        relay->retire();
        relay->release();
        juce->release();
    }

    // Runs one of the host's calls into JUCE's controller, then sends what the relay holds (on the host's thread).
    template <typename tCall>
    std::invoke_result_t<tCall> forward(tCall&& call)
    {
        auto result = call();
        relay->deliverHeld();
        return result;
    }

    cComReferences<cController> references;
    Vst::IEditController* const juce;
    cHeldInterface<Vst::IEditController2> juce2;
    cHeldInterface<Vst::IMidiMapping> juceMidi;
    cHeldInterface<Vst::ChannelContext::IInfoListener> juceChannel;
    cHeldInterface<Vst::IUnitInfo> juceUnits;
    cHeldInterface<Vst::IConnectionPoint> jucePoint;
    cHostCallRelay* const relay = new cHostCallRelay();
};

/** The audio buses of one slice of a host's block: the host's buses with every channel pointer moved on to the
    slice's first sample, in fixed arrays, since the audio thread allocates nothing. */
class cBusSlice
{
public:
    static constexpr int32 kMaxBuses = 16;
    static constexpr int32 kMaxChannels = 64;

    /** Whether count buses at buses fit the arrays. */
    static bool fits(const Vst::AudioBusBuffers* buses, int32 count) noexcept
    {
        if (count < 0 || count > kMaxBuses)
            return false;
        int32 channels = 0;
        for (int32 b = 0; buses != nullptr && b < count; ++b)
        {
            if (buses[b].numChannels < 0 || buses[b].numChannels > kMaxChannels - channels)
                return false;
            channels += buses[b].numChannels;
        }
        return true;
    }

    /** The count buses at from (which fit) moved on by start samples; null where the host gave null. A bus without
        buffers, or a channel without one, stays so. */
    Vst::AudioBusBuffers* movedOn(Vst::AudioBusBuffers* from, int32 count, int32 start, bool doubles) noexcept
    {
        if (from == nullptr)
            return nullptr;
        int32 used = 0;
        for (int32 b = 0; b < count; ++b)
        {
            const Vst::AudioBusBuffers& bus = from[b];
            Vst::AudioBusBuffers& moved = buses[static_cast<size_t>(b)];
            moved = bus;
            if (doubles && bus.channelBuffers64 != nullptr)
                moved.channelBuffers64 = moveOn(bus.channelBuffers64, bus.numChannels, start, wide.data() + used);
            else if (!doubles && bus.channelBuffers32 != nullptr)
                moved.channelBuffers32 = moveOn(bus.channelBuffers32, bus.numChannels, start, narrow.data() + used);
            used += bus.numChannels;
        }
        return buses.data();
    }

private:
    template <typename tSample>
    static tSample** moveOn(tSample* const* channels, int32 count, int32 start, tSample** to) noexcept
    {
        for (int32 c = 0; c < count; ++c)
            to[c] = channels[c] != nullptr ? channels[c] + start : nullptr;
        return to;
    }

    std::array<Vst::AudioBusBuffers, kMaxBuses> buses{};
    std::array<Vst::Sample32*, kMaxChannels> narrow{};
    std::array<Vst::Sample64*, kMaxChannels> wide{};
};

/** An event list that lives as long as its owner: no counting of its own. */
class cOwnedEventList : public Vst::IEventList
{
public:
    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Vst::IEventList::iid))
        {
            *object = static_cast<Vst::IEventList*>(this);
            return kResultOk;
        }
        *object = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

/** The host's input events that fall in one slice of its block, each at its offset in the slice. An event's offset
    is held within the block first, so that each event goes to exactly one slice. A view of the host's list, read in
    order from where the last event was found. */
class cEventSlice final : public cOwnedEventList
{
public:
    void show(Vst::IEventList* hostList, int32 sliceStart, int32 sliceLength, int32 blockLength) noexcept
    {
        host = hostList;
        start = sliceStart;
        length = sliceLength;
        block = blockLength;
        lastIndex = -1;
        lastHostIndex = -1;
    }

    int32 PLUGIN_API getEventCount() override
    {
        int32 count = 0;
        Vst::Event event{};
        for (int32 i = 0, total = host->getEventCount(); i < total; ++i)
            count += takes(i, event);
        return count;
    }
    tresult PLUGIN_API getEvent(int32 index, Vst::Event& e) override
    {
        const bool onward = lastIndex >= 0 && index > lastIndex;
        int32 seen = onward ? lastIndex + 1 : 0;
        Vst::Event event{};
        for (int32 i = onward ? lastHostIndex + 1 : 0, total = host->getEventCount(); i < total; ++i)
        {
            if (!takes(i, event) || seen++ != index)
                continue;
            e = event;
            lastIndex = index;
            lastHostIndex = i;
            return kResultOk;
        }
        return kInvalidArgument;
    }
    tresult PLUGIN_API addEvent(Vst::Event&) override { return kResultFalse; }

private:
    // Whether the host's event i is in the slice; if so, event holds it at its offset there.
    bool takes(int32 i, Vst::Event& event) noexcept
    {
        if (host->getEvent(i, event) != kResultOk)
            return false;
        const int32 at = std::clamp(event.sampleOffset, 0, block - 1) - start;
        if (at < 0 || at >= length)
            return false;
        event.sampleOffset = at;
        return true;
    }

    Vst::IEventList* host = nullptr;
    int32 start = 0;
    int32 length = 0;
    int32 block = 0;
    int32 lastIndex = -1;
    int32 lastHostIndex = -1;
};

/** The host's output event list as one slice of its block sees it: what the slice adds lands at its offset in the
    block. */
class cEventShift final : public cOwnedEventList
{
public:
    void show(Vst::IEventList* hostList, int32 sliceStart) noexcept
    {
        host = hostList;
        start = sliceStart;
    }

    int32 PLUGIN_API getEventCount() override { return host->getEventCount(); }
    tresult PLUGIN_API getEvent(int32 index, Vst::Event& e) override
    {
        const tresult result = host->getEvent(index, e);
        if (result == kResultOk)
            e.sampleOffset -= start;
        return result;
    }
    tresult PLUGIN_API addEvent(Vst::Event& e) override
    {
        Vst::Event shifted = e;
        shifted.sampleOffset += start;
        return host->addEvent(shifted);
    }

private:
    Vst::IEventList* host = nullptr;
    int32 start = 0;
};

/** The component the host holds: JUCE's, whose user-interface calls end by sending what the relays of the calling
    thread hold, once JUCE's thread has handled what the call posted to it. */
class cComponent final : public Vst::IComponent,
                         public Vst::IAudioProcessor,
                         public Vst::IProcessContextRequirements,
                         public cUnitInfoFace<cComponent>,
                         public cConnectionFace<cComponent>
{
public:
    /** Takes over juce's reference. */
    explicit cComponent(Vst::IComponent* juce)
        : juce(juce), juceAudio(juce, Vst::IAudioProcessor::iid),
          juceContext(juce, Vst::IProcessContextRequirements::iid), juceUnits(juce, Vst::IUnitInfo::iid),
          jucePoint(juce, Vst::IConnectionPoint::iid)
    {
    }
    cComponent(const cComponent&) = delete;
    cComponent& operator=(const cComponent&) = delete;

    // IPluginBase
    tresult PLUGIN_API initialize(FUnknown* context) override
    {
        return forward([&] { return juce->initialize(context); });
    }
    tresult PLUGIN_API terminate() override { return forward([&] { return juce->terminate(); }); }

    // Vst::IComponent
    tresult PLUGIN_API getControllerClassId(TUID classId) override
    {
        return forward([&] { return juce->getControllerClassId(classId); });
    }
    tresult PLUGIN_API setIoMode(Vst::IoMode mode) override { return forward([&] { return juce->setIoMode(mode); }); }
    int32 PLUGIN_API getBusCount(Vst::MediaType type, Vst::BusDirection direction) override
    {
        return forward([&] { return juce->getBusCount(type, direction); });
    }
    tresult PLUGIN_API getBusInfo(Vst::MediaType type, Vst::BusDirection direction, int32 index,
                                  Vst::BusInfo& bus) override
    {
        return forward([&] { return juce->getBusInfo(type, direction, index, bus); });
    }
    tresult PLUGIN_API getRoutingInfo(Vst::RoutingInfo& in, Vst::RoutingInfo& out) override
    {
        return forward([&] { return juce->getRoutingInfo(in, out); });
    }
    tresult PLUGIN_API activateBus(Vst::MediaType type, Vst::BusDirection direction, int32 index, TBool state) override
    {
        return forward([&] { return juce->activateBus(type, direction, index, state); });
    }
    tresult PLUGIN_API setActive(TBool state) override { return settle([&] { return juce->setActive(state); }); }
    tresult PLUGIN_API setState(IBStream* state) override { return settle([&] { return juce->setState(state); }); }
    tresult PLUGIN_API getState(IBStream* state) override { return forward([&] { return juce->getState(state); }); }

    // Vst::IAudioProcessor: set-up calls as the interface above; the audio calls (processing, and what hosts ask from
    // their audio thread) straight through.
    tresult PLUGIN_API setBusArrangements(Vst::SpeakerArrangement* inputs, int32 inputCount,
                                          Vst::SpeakerArrangement* outputs, int32 outputCount) override
    {
        return settle([&] { return juceAudio->setBusArrangements(inputs, inputCount, outputs, outputCount); });
    }
    tresult PLUGIN_API getBusArrangement(Vst::BusDirection direction, int32 index,
                                         Vst::SpeakerArrangement& arrangement) override
    {
        return juceAudio->getBusArrangement(direction, index, arrangement);
    }
    tresult PLUGIN_API canProcessSampleSize(int32 size) override { return juceAudio->canProcessSampleSize(size); }
    uint32 PLUGIN_API getLatencySamples() override { return juceAudio->getLatencySamples(); }
    tresult PLUGIN_API setupProcessing(Vst::ProcessSetup& setup) override
    {
        return settle([&] {
            const tresult result = juceAudio->setupProcessing(setup);
            // What JUCE's buffers are now sized and typed for; a refused set-up leaves them as they were.
            if (result == kResultTrue)
            {
                preparedSampleSize.store(setup.symbolicSampleSize, std::memory_order_relaxed);
                preparedBlock.store(setup.maxSamplesPerBlock, std::memory_order_release);
            }
            return result;
        });
    }
    tresult PLUGIN_API setProcessing(TBool state) override { return juceAudio->setProcessing(state); }
    tresult PLUGIN_API process(Vst::ProcessData& data) override
    {
        const int32 most = preparedBlock.load(std::memory_order_acquire);
        if (data.numSamples <= most)
            return juceAudio->process(data);
        return processInSlices(data, most);
    }
    uint32 PLUGIN_API getTailSamples() override { return juceAudio->getTailSamples(); }

    // Vst::IProcessContextRequirements
    uint32 PLUGIN_API getProcessContextRequirements() override { return juceContext->getProcessContextRequirements(); }

    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        auto* component = static_cast<Vst::IComponent*>(this);
        const bool answered =
            answerQuery(component, iid, FUnknown::iid, object) ||
            answerQuery(component, iid, IPluginBase::iid, object) ||
            answerQuery(component, iid, Vst::IComponent::iid, object) ||
            (juceAudio &&
             answerQuery(static_cast<Vst::IAudioProcessor*>(this), iid, Vst::IAudioProcessor::iid, object)) ||
            (juceContext && answerQuery(static_cast<Vst::IProcessContextRequirements*>(this), iid,
                                        Vst::IProcessContextRequirements::iid, object)) ||
            (juceUnits && answerQuery(static_cast<Vst::IUnitInfo*>(this), iid, Vst::IUnitInfo::iid, object)) ||
            (jucePoint &&
             answerQuery(static_cast<Vst::IConnectionPoint*>(this), iid, Vst::IConnectionPoint::iid, object));
        return answerOrAskJuce(answered, iid,
                               {&Vst::IAudioProcessor::iid, &Vst::IProcessContextRequirements::iid,
                                &Vst::IUnitInfo::iid, &Vst::IConnectionPoint::iid},
                               juce, object);
    }
    uint32 PLUGIN_API addRef() override { return references.add(); }
    uint32 PLUGIN_API release() override { return references.drop(this); }

private:
    friend class cComReferences<cComponent>;
    friend class cUnitInfoFace<cComponent>;
    friend class cConnectionFace<cComponent>;

    ~cComponent() { juce->release(); }

    // JUCE copies each block into buffers as long as the largest block of the host's set-up, whatever the block's
    // length. A host must not go beyond that, yet some do, and the plug-in takes any block in its other formats: a
    // longer block goes to JUCE in slices no longer than the set-up's, each with the audio, the events and the
    // time of its own stretch of the block. Parameter changes go with the first slice (JUCE applies each at the
    // start of the block it comes with, as it would the whole block), and what JUCE reports of its parameters with
    // the last (each once, with its latest value). A block whose buses do not fit the slices' arrays comes out
    // silent, rather than overrunning JUCE's buffers.
    tresult processInSlices(Vst::ProcessData& data, int32 most) noexcept
    {
        const bool doubles = preparedSampleSize.load(std::memory_order_relaxed) == Vst::kSample64;
        if (most <= 0 || !cBusSlice::fits(data.inputs, data.numInputs) ||
            !cBusSlice::fits(data.outputs, data.numOutputs))
        {
            silenceOutputs(data, doubles);
            return kResultOk;
        }
        Vst::ProcessData slice = data;
        Vst::ProcessContext context{};
        tresult result = kResultTrue;
        for (int32 start = 0; start < data.numSamples;)
        {
            const int32 length = std::min(most, data.numSamples - start);
            slice.numSamples = length;
            slice.inputs = inputSlice.movedOn(data.inputs, data.numInputs, start, doubles);
            slice.outputs = outputSlice.movedOn(data.outputs, data.numOutputs, start, doubles);
            slice.inputParameterChanges = start == 0 ? data.inputParameterChanges : nullptr;
            slice.outputParameterChanges = start + length == data.numSamples ? data.outputParameterChanges : nullptr;
            if (data.inputEvents != nullptr)
            {
                inputEvents.show(data.inputEvents, start, length, data.numSamples);
                slice.inputEvents = &inputEvents;
            }
            if (data.outputEvents != nullptr)
            {
                outputEvents.show(data.outputEvents, start);
                slice.outputEvents = &outputEvents;
            }
            if (data.processContext != nullptr)
            {
                context = movedOn(*data.processContext, start);
                slice.processContext = &context;
            }
            result = juceAudio->process(slice);
            // JUCE refuses a block only for what holds for the whole of it (no processor, another sample size).
            if (result != kResultTrue)
                return result;
            start += length;
        }
        return result;
    }

    // The host's time at start samples into its block, so that each slice is heard to follow the one before.
    static Vst::ProcessContext movedOn(const Vst::ProcessContext& at, int32 start) noexcept
    {
        Vst::ProcessContext moved = at;
        moved.projectTimeSamples += start;
        if ((at.state & Vst::ProcessContext::kContTimeValid) != 0)
            moved.continousTimeSamples += start;
        if (at.sampleRate > 0.0)
        {
            const double seconds = static_cast<double>(start) / at.sampleRate;
            constexpr uint32 musicTime = Vst::ProcessContext::kProjectTimeMusicValid | Vst::ProcessContext::kTempoValid;
            if ((at.state & musicTime) == musicTime)
                moved.projectTimeMusic += seconds * at.tempo / 60.0;
            if ((at.state & Vst::ProcessContext::kSystemTimeValid) != 0)
                moved.systemTime += static_cast<int64>(seconds * 1e9);
        }
        return moved;
    }

    static void silenceOutputs(Vst::ProcessData& data, bool doubles) noexcept
    {
        if (data.outputs == nullptr || data.numSamples <= 0)
            return;
        for (int32 b = 0; b < data.numOutputs; ++b)
        {
            Vst::AudioBusBuffers& bus = data.outputs[b];
            for (int32 c = 0; c < bus.numChannels; ++c)
            {
                if (doubles && bus.channelBuffers64 != nullptr && bus.channelBuffers64[c] != nullptr)
                    std::fill_n(bus.channelBuffers64[c], data.numSamples, 0.0);
                else if (!doubles && bus.channelBuffers32 != nullptr && bus.channelBuffers32[c] != nullptr)
                    std::fill_n(bus.channelBuffers32[c], data.numSamples, 0.0f);
            }
            bus.silenceFlags = bus.numChannels >= 64 ? ~uint64(0) : (uint64(1) << std::max(0, bus.numChannels)) - 1;
        }
    }

    // Runs one of the host's user-interface calls into JUCE's component, then sends what was held.
    template <typename tCall>
    std::invoke_result_t<tCall> forward(tCall&& call)
    {
        auto result = call();
        cHostCallRelay::sendHeldOnThisThread();
        return result;
    }
    // The same for a call that prepares or restores JUCE's processor, after which JUCE's thread may have something to
    // announce (a latency, values).
    template <typename tCall>
    std::invoke_result_t<tCall> settle(tCall&& call)
    {
        auto result = call();
        letPostedMessagesArrive();
        cHostCallRelay::sendHeldOnThisThread();
        return result;
    }

    cComReferences<cComponent> references;
    Vst::IComponent* const juce;
    cHeldInterface<Vst::IAudioProcessor> juceAudio;
    cHeldInterface<Vst::IProcessContextRequirements> juceContext;
    cHeldInterface<Vst::IUnitInfo> juceUnits;
    cHeldInterface<Vst::IConnectionPoint> jucePoint;
    // The largest block and the sample size of the host's last accepted set-up (JUCE's own before any).
    std::atomic<int32> preparedBlock{1024};
    std::atomic<int32> preparedSampleSize{Vst::kSample32};
    // What processInSlices hands JUCE for each slice (the host never runs two process calls at once).
    cBusSlice inputSlice;
    cBusSlice outputSlice;
    cEventSlice inputEvents;
    cEventShift outputEvents;
};

/** Makes the object of one of JUCE's classes and asks it for iid, in front of it one of ours. */
template <typename tOurs, typename tJuce>
tresult makeInFront(IPluginFactory& factory, FIDString cid, FIDString iid, void** object)
{
    *object = nullptr;
    tJuce* made = nullptr;
    const tresult result = factory.createInstance(cid, tJuce::iid, reinterpret_cast<void**>(&made));
    if (result != kResultOk || made == nullptr)
        return result != kResultOk ? result : kNoInterface;
    auto* ours = new tOurs(made);
    const tresult asked = ours->queryInterface(iid, object);
    ours->release();
    return asked;
}

/** The binary's factory: JUCE's, making our component and controller in front of each of JUCE's. One while a host
    holds it. */
class cFactory final : public IPluginFactory3
{
public:
    /** Takes over juce's reference. */
    explicit cFactory(IPluginFactory* juce)
        : juce(juce), juce2(juce, IPluginFactory2::iid), juce3(juce, IPluginFactory3::iid)
    {
        for (int32 i = 0; i < juce->countClasses(); ++i)
        {
            PClassInfo info;
            if (juce->getClassInfo(i, &info) != kResultOk)
                continue;
            const bool component = std::strcmp(info.category, kVstAudioEffectClass) == 0;
            if (component || std::strcmp(info.category, kVstComponentControllerClass) == 0)
            {
                cClass made{component, {}};
                std::memcpy(made.id.data(), info.cid, sizeof(TUID));
                classes.push_back(made);
            }
        }
    }
    cFactory(const cFactory&) = delete;
    cFactory& operator=(const cFactory&) = delete;

    /** The binary's factory with a reference for the caller; null when JUCE made none. */
    static IPluginFactory* get()
    {
        const std::lock_guard<std::mutex> lock(currentLock);
        if (current != nullptr)
        {
            current->addRef();
            return current;
        }
        IPluginFactory* juceFactory = brindleJuceGetPluginFactory();
        if (juceFactory == nullptr)
            return nullptr;
        current = new cFactory(juceFactory);
        return current;
    }

    // IPluginFactory
    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override { return juce->getFactoryInfo(info); }
    int32 PLUGIN_API countClasses() override { return juce->countClasses(); }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override { return juce->getClassInfo(index, info); }
    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** object) override
    {
        const cClass* wrapped = cid != nullptr && iid != nullptr && object != nullptr ? find(cid) : nullptr;
        if (wrapped == nullptr)
            return juce->createInstance(cid, iid, object);
        return wrapped->component ? makeInFront<cComponent, Vst::IComponent>(*juce, cid, iid, object)
                                  : makeInFront<cController, Vst::IEditController>(*juce, cid, iid, object);
    }

    // IPluginFactory2, IPluginFactory3
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override
    {
        return juce2 ? juce2->getClassInfo2(index, info) : kNotImplemented;
    }
    tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override
    {
        return juce3 ? juce3->getClassInfoUnicode(index, info) : kNotImplemented;
    }
    tresult PLUGIN_API setHostContext(FUnknown* context) override
    {
        return juce3 ? juce3->setHostContext(context) : kNotImplemented;
    }

    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        auto* factory = static_cast<IPluginFactory3*>(this);
        if (answerQuery(factory, iid, FUnknown::iid, object) ||
            answerQuery(factory, iid, IPluginFactory::iid, object) ||
            (juce2 && answerQuery(factory, iid, IPluginFactory2::iid, object)) ||
            (juce3 && answerQuery(factory, iid, IPluginFactory3::iid, object)))
            return kResultOk;
        *object = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return ++references; }
    // The last release lets go of JUCE's factory (and the host's context it keeps); the next get() makes another.
    uint32 PLUGIN_API release() override
    {
        const std::lock_guard<std::mutex> lock(currentLock);
        const uint32 left = --references;
        if (left == 0)
        {
            if (current == this)
                current = nullptr;
            delete this;
        }
        return left;
    }

private:
    ~cFactory() { juce->release(); }

    struct cClass
    {
        bool component;
        std::array<char, sizeof(TUID)> id;
    };

    const cClass* find(FIDString cid) const
    {
        for (const cClass& c : classes)
            if (std::memcmp(c.id.data(), cid, sizeof(TUID)) == 0)
                return &c;
        return nullptr;
    }

    static inline std::mutex currentLock;
    static inline cFactory* current = nullptr;

    // Counted under currentLock, so that get() never hands out a factory its last release is deleting.
    std::atomic<uint32> references{1};
    IPluginFactory* const juce;
    cHeldInterface<IPluginFactory2> juce2;
    cHeldInterface<IPluginFactory3> juce3;
    std::vector<cClass> classes;
};

} // namespace

extern "C" SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory()
{
    return cFactory::get();
}
