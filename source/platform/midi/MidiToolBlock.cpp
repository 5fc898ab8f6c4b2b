#include "platform/midi/MidiToolBlock.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/blocks/BlockPrepareContext.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"
#include "utilities/SaturatingCast.h"

namespace Block
{

namespace
{

struct cToolParam
{
    const char* name;
    bool isBool;
    float defaultValue;
};

constexpr cToolParam kToolParams[cMidiToolBlock::kFirstMatrixIndex] = {
    {"BlockAll", true, 0.0f},
    {"BlockNotes", true, 0.0f},
    {"BlockOutsideNNRangeBegin", false, 0.0f},
    {"BlockOutsideNNRangeEnd", false, 127.0f},
    {"Reset", true, 0.0f},
    {"FixNoteOnNoteOff", true, 1.0f},
    {"Transpose", false, 0.0f},
    {"ChannelBlockMask", false, 0.0f},
    {"CCNumberToParam", false, -1.0f},
    {"ParamOutput", false, 0.0f},
    {"ParamRef", false, -1.0f},
    {"KeySwitchMode", true, 0.0f},
};

constexpr const char* kMatrixNames[16] = {
    "ChannelMatrix01", "ChannelMatrix02", "ChannelMatrix03", "ChannelMatrix04", "ChannelMatrix05", "ChannelMatrix06",
    "ChannelMatrix07", "ChannelMatrix08", "ChannelMatrix09", "ChannelMatrix10", "ChannelMatrix11", "ChannelMatrix12",
    "ChannelMatrix13", "ChannelMatrix14", "ChannelMatrix15", "ChannelMatrix16"};

/** Status bytes 0x80 … 0xEF carry a channel in their low nibble; system messages do not. */
bool isChannelMessage(uint8_t status) noexcept
{
    return status >= 0x80 && status < 0xF0;
}

} // namespace

cMidiToolBlock::cMidiToolBlock(const cCreateArguments& args)
    : abcMidiFilter(args), abcModelSyncedParameters(args.fStore, args.fPrefix, kSyncedCount)
{
    for (size_t i = 0; i < fChannelMatrix.size(); ++i)
        fChannelMatrix[i] = static_cast<float>(i + 1);
    for (size_t i = 0; i < fChannelMap.size(); ++i)
        fChannelMap[i] = static_cast<int32_t>(i);
    fKeyFeedbackIds.fill(-1);

    // The hook ignores the calls this makes (fConstructing).
    initSyncedParams(args.fAddToPrefixSet, args.fAddToStateSet);
    fResetId = getSyncedIds()[4];
    fParamOutputId = getSyncedIds()[9];
    fLastTranspose = truncatedInt32(fTranspose);
    updateChannelMatrix();

    fHasFullFeedback = args.fArgument == "hasFullFeedback";
    fHasKeyFeedback = fHasFullFeedback || args.fArgument == "hasKeyFeedback";
    if (fHasKeyFeedback)
    {
        char name[32];
        for (int32_t channel = 0; channel < 16; ++channel)
            for (int32_t note = 0; note < 128; ++note)
            {
                std::snprintf(name, sizeof name, "KeyFeedback%03dc%02d", note, channel);
                fKeyFeedbackIds[at(channel, note)] =
                    findOrCreateParam(fSyncedStore, (args.fPrefix + name).c_str(), 0.0f, true);
            }
    }
    if (fHasFullFeedback)
    {
        fLastStatusId = findOrCreateParam(fSyncedStore, (args.fPrefix + "LastStatus").c_str(), 0.0f, true);
        fLastData1Id = findOrCreateParam(fSyncedStore, (args.fPrefix + "LastData1").c_str(), 0.0f, true);
        fLastData2Id = findOrCreateParam(fSyncedStore, (args.fPrefix + "LastData2").c_str(), 0.0f, true);
    }
    fConstructing = false;
}

cMidiToolBlock::~cMidiToolBlock() = default;

void cMidiToolBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    // Each input event leaves at most once; flushes end at most the notes that sounded before the batch or
    // started in it, and lift at most the pedals held before it or pressed in it.
    const size_t room = getPrepareContext().fMidiEventRoom;
    fEvents.reserve(3 * room + 16 * 128 + 16);
}

void* cMidiToolBlock::memberOf(int32_t index) noexcept
{
    switch (index)
    {
    case 0: return &fBlockAll;
    case 1: return &fBlockNotes;
    case 2: return &fRangeBegin;
    case 3: return &fRangeEnd;
    case 4: return &fReset;
    case 5: return &fFixNoteOnNoteOff;
    case 6: return &fTranspose;
    case 7: return &fChannelBlockMask;
    case 8: return &fCCNumberToParam;
    case 9: return &fParamOutput;
    case 10: return &fParamRef;
    case 11: return &fKeySwitchMode;
    default:
        if (index >= kFirstMatrixIndex && index < kSyncedCount)
            return &fChannelMatrix[static_cast<size_t>(index - kFirstMatrixIndex)];
        return nullptr;
    }
}

void cMidiToolBlock::accessSyncedParam(int32_t index, const char** name, void* valueOut, const void* valueIn,
                                       int32_t* type, float* defaultValue)
{
    void* member = memberOf(index);
    if (member == nullptr)
        return;
    const bool isMatrix = index >= kFirstMatrixIndex;
    const bool isBool = !isMatrix && kToolParams[index].isBool;
    if (name)
        *name = isMatrix ? kMatrixNames[index - kFirstMatrixIndex] : kToolParams[index].name;
    if (type)
        *type = isBool ? 1 : 0;
    if (defaultValue)
        *defaultValue = isMatrix ? static_cast<float>(index - kFirstMatrixIndex + 1) : kToolParams[index].defaultValue;
    const size_t size = isBool ? sizeof(bool) : sizeof(float);
    if (valueOut)
        std::memcpy(valueOut, member, size);
    if (valueIn)
        std::memcpy(member, valueIn, size);
}

void cMidiToolBlock::onSyncedParamChanged(int32_t index, int32_t, int32_t)
{
    if (fConstructing)
        return;
    if (index >= kFirstMatrixIndex && index < kSyncedCount)
    {
        // These note-offs pass the output map at the end of the batch, which then is the new one.
        flushNotes(-1, false, 0);
        updateChannelMatrix();
    }
    if (index == 6)
    {
        const int32_t transpose = truncatedInt32(fTranspose);
        if (transpose != fLastTranspose)
        {
            flushNotes(-1, false, 0); // with the numbers the notes were sent with
            fLastTranspose = transpose;
        }
    }
    if (!fFixNoteOnNoteOff)
        return;
    if (index == 4 && fReset)
    {
        flushNotes(-1, false, 0);
        if (fReset)
            fSyncedStore->setFloat(fResetId, 0.0f);
    }
    else if ((index == 1 && fBlockNotes) || (index == 0 && fBlockAll))
        flushNotes(-1, false, 0);
}

void cMidiToolBlock::flushNotes(int32_t channel, bool onlyReleased, int32_t time) noexcept
{
    const int32_t first = channel < 0 ? 0 : channel;
    const int32_t last = channel < 0 ? 15 : channel;
    for (int32_t c = first; c <= last && c < 16; ++c)
    {
        for (int32_t note = 0; note < 128; ++note)
        {
            const size_t i = at(c, note);
            if (!fSounding[i] || (onlyReleased && !fReleased[i]))
                continue;
            emit(PlugWrap::cMidiEvent{time, static_cast<uint8_t>(0x80 | c), static_cast<uint8_t>(note), 64, 0});
            fSounding[i] = false;
            fReleased[i] = false;
        }
        if (!onlyReleased && fSustain[static_cast<size_t>(c)])
        {
            emit(PlugWrap::cMidiEvent{time, static_cast<uint8_t>(0xB0 | c), 64, 0, 0});
            fSustain[static_cast<size_t>(c)] = false;
        }
    }
}

void cMidiToolBlock::updateChannelMatrix() noexcept
{
    fIdentity = true;
    for (int32_t i = 0; i < 16; ++i)
    {
        int32_t out = truncatedInt32(fChannelMatrix[static_cast<size_t>(i)] - 1.0f);
        if (out < 0 || out > 15)
            out = 0;
        fChannelMap[static_cast<size_t>(i)] = out;
        fIdentity = fIdentity && out == i;
    }
}

void cMidiToolBlock::writeParamRef(float value) noexcept
{
    if (fParamRef == -1.0f || std::isnan(fParamRef))
        return;
    // "ParamRef" is a saved number: it is used only while it names an existing float object.
    const int32_t id = truncatedInt32(fParamRef);
    if (id < 0 || id >= fSyncedStore->getObjectCount() || fSyncedStore->getType(id) != Model::kTypeFloat)
        return;
    fSyncedStore->setFloat(id, value);
}

void cMidiToolBlock::processEvent(PlugWrap::cMidiEvent event, uint32_t begin, uint32_t end, bool rangeActive) noexcept
{
    const bool channelMessage = isChannelMessage(event.fStatus);
    const int32_t c = event.fStatus & 0x0F;
    const uint32_t k = event.fData1;
    if (channelMessage && ((static_cast<uint32_t>(truncatedInt32(fChannelBlockMask)) >> c) & 1u) != 0)
        return;
    uint8_t kind = channelMessage ? static_cast<uint8_t>(event.fStatus & 0xF0) : event.fStatus;
    if (kind == 0x90 && event.fData2 == 0)
    {
        kind = 0x80;
        event.fStatus = static_cast<uint8_t>(0x80 | c);
    }
    const bool isNote = kind == 0x80 || kind == 0x90;
    if (isNote && rangeActive)
    {
        if (begin <= end ? (k < begin || k > end) : (end < k && k < begin))
            return;
    }
    if (fKeySwitchMode)
    {
        if (kind != 0x90)
            return;
        event.fStatus = static_cast<uint8_t>(0xB0 | c);
        event.fData1 = static_cast<uint8_t>(static_cast<uint32_t>(truncatedInt32(fCCNumberToParam)) & 0xFF);
        event.fData2 = static_cast<uint8_t>((k - begin) & 0xFF);
        emit(event);
        return;
    }
    if (fFixNoteOnNoteOff)
    {
        const size_t ch = static_cast<size_t>(c);
        if (isNote)
        {
            const int64_t shifted = static_cast<int64_t>(k) + truncatedInt32(fTranspose);
            const int32_t t = static_cast<int32_t>(shifted < 0 ? 0 : (shifted > 127 ? 127 : shifted));
            const size_t i = at(c, t);
            if (kind == 0x90)
            {
                fSounding[i] = true;
                fReleased[i] = false;
            }
            else if (fSounding[i])
            {
                if (!fSustain[ch])
                {
                    fSounding[i] = false;
                    fReleased[i] = false;
                }
                else
                    fReleased[i] = true;
            }
            event.fData1 = static_cast<uint8_t>(t);
        }
        else if (kind == 0xB0 && (k == 120 || k == 121))
        {
            fSustain[ch] = false;
            flushNotes(c, true, 0);
        }
        else if (kind == 0xB0 && k == 64)
        {
            fSustain[ch] = event.fData2 > 63;
            if (event.fData2 < 64)
                flushNotes(c, true, event.fSampleOffset);
        }
        else if (kind == 0xB0 && k == 123)
        {
            if (fSustain[ch])
            {
                for (int32_t note = 0; note < 128; ++note)
                    if (fSounding[at(c, note)])
                        fReleased[at(c, note)] = true;
            }
            else
                flushNotes(c, false, 0);
            return; // all-notes-off is answered by the note-offs themselves
        }
    }
    if (fCCNumberToParam >= 0.0f)
    {
        const int32_t followed = truncatedInt32(fCCNumberToParam);
        if (kind == 0xE0)
        {
            if (followed == 128 && fParamRef != -1.0f)
                writeParamRef(static_cast<float>(event.fData2 * 128 + event.fData1) * 6.1035156e-05f);
        }
        else if (kind == 0xB0)
        {
            bool match = static_cast<int32_t>(k) == followed;
            int32_t value = event.fData2;
            if (!match && k == 121 && followed != 121)
            {
                // Reset all controllers: the followed controller goes back to its rest position.
                if (followed >= 98 && followed <= 101)
                    match = true, value = 127;
                else if (followed == 1 || followed == 11 || (followed >= 64 && followed <= 67) || followed == 128)
                    match = true, value = 0;
            }
            if (match)
            {
                const float normalised = static_cast<float>(value) / 127.0f;
                writeParamRef(normalised);
                fSyncedStore->setFloat(fParamOutputId, normalised);
            }
        }
    }
    emit(event);
}

void cMidiToolBlock::mapChannels() noexcept
{
    int64_t lastOther = -1;
    for (size_t i = 0; i < fEvents.size(); ++i)
    {
        PlugWrap::cMidiEvent& event = fEvents[i];
        if (!isChannelMessage(event.fStatus))
            continue;
        const int32_t channel = fChannelMap[static_cast<size_t>(event.fStatus & 0x0F)];
        event.fStatus = static_cast<uint8_t>((event.fStatus & 0xF0) | channel);
        if (!fHasKeyFeedback)
            continue;
        const int32_t high = event.fStatus >> 4;
        if (high == 8 || high == 9)
        {
            if (event.fData1 < 128)
                fSyncedStore->setFloat(fKeyFeedbackIds[at(channel, event.fData1)],
                                       high == 9 ? static_cast<float>(event.fData2) : 0.0f);
        }
        else
            lastOther = static_cast<int64_t>(i);
    }
    if (fHasFullFeedback && lastOther >= 0)
    {
        const PlugWrap::cMidiEvent& event = fEvents[static_cast<size_t>(lastOther)];
        fSyncedStore->setFloat(fLastStatusId, static_cast<float>(event.fStatus));
        fSyncedStore->setFloat(fLastData1Id, static_cast<float>(event.fData1));
        fSyncedStore->setFloat(fLastData2Id, static_cast<float>(event.fData2));
    }
}

void cMidiToolBlock::processMidiEvents(const cMidiBatch& input) noexcept
{
    // The hook's note-offs go into this batch's output, which the base has just emptied.
    deliverSyncedParams();
    if (fBlockAll)
        return;
    uint32_t begin = static_cast<uint32_t>(truncatedInt32(fRangeBegin));
    uint32_t end = static_cast<uint32_t>(truncatedInt32(fRangeEnd));
    if (fBlockNotes)
        begin = end = 128;
    const bool rangeActive = !(begin == 0 && end >= 127);
    for (const PlugWrap::cMidiEvent& event : input.events())
        processEvent(event, begin, end, rangeActive);
    if (!(fIdentity && !fHasKeyFeedback))
        mapChannels();
}

pBlock createMidiToolBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "Block::pBlock Block::createMidiToolBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiToolBlock>(args);
}

} // namespace Block
