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
    fOutNote.fill(kNone);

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
    reserveEvents(4 * room + 16 * 128 + 16);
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
    if (index == 7 || index == 11)
        liftBlockedPedals();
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
            if (fOutNote[i] == kNone || (onlyReleased && !fReleased[i]))
                continue;
            endNote(i, time, 64);
        }
        if (!onlyReleased && fSustain[static_cast<size_t>(c)])
        {
            const auto out = static_cast<uint8_t>(fChannelMap[static_cast<size_t>(c)]);
            emit(PlugWrap::cMidiEvent{time, static_cast<uint8_t>(0xB0 | out), 64, 0, 0});
            fSustain[static_cast<size_t>(c)] = false;
        }
    }
}

void cMidiToolBlock::liftBlockedPedals() noexcept
{
    // A channel the mask or the key switches now stop would never pass its pedal-up: the pedal that went out is
    // lifted here, ending the notes it held. Keys still down sound on and end with their own note-offs.
    const auto mask = static_cast<uint32_t>(truncatedInt32(fChannelBlockMask));
    for (int32_t c = 0; c < 16; ++c)
    {
        if (!fSustain[static_cast<size_t>(c)] || (!fKeySwitchMode && ((mask >> c) & 1u) == 0))
            continue;
        flushNotes(c, true, 0);
        emit(PlugWrap::cMidiEvent{0, static_cast<uint8_t>(0xB0 | fChannelMap[static_cast<size_t>(c)]), 64, 0, 0});
        fSustain[static_cast<size_t>(c)] = false;
    }
}

void cMidiToolBlock::endNote(size_t index, int32_t time, uint8_t velocity) noexcept
{
    // The key's repeated strikes on the same note each get their ending.
    for (uint32_t n = 0; n <= fStacked[index]; ++n)
        emit(PlugWrap::cMidiEvent{time, static_cast<uint8_t>(0x80 | fOutChannel[index]), fOutNote[index], velocity, 0});
    fOutNote[index] = kNone;
    fStacked[index] = 0;
    fReleased[index] = false;
}

void cMidiToolBlock::updateChannelMatrix() noexcept
{
    for (int32_t i = 0; i < 16; ++i)
    {
        int32_t out = truncatedInt32(fChannelMatrix[static_cast<size_t>(i)] - 1.0f);
        if (out < 0 || out > 15)
            out = 0;
        fChannelMap[static_cast<size_t>(i)] = out;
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
    const size_t ch = static_cast<size_t>(c);
    const uint32_t k = event.fData1;
    uint8_t kind = channelMessage ? static_cast<uint8_t>(event.fStatus & 0xF0) : event.fStatus;
    if (kind == 0x90 && event.fData2 == 0)
    {
        kind = 0x80;
        event.fStatus = static_cast<uint8_t>(0x80 | c);
    }
    // A note that left the block ends on the note and channel it left as, whatever the settings are now.
    if (kind == 0x80 && fOutNote[at(c, static_cast<int32_t>(k & 0x7F))] != kNone)
    {
        const size_t i = at(c, static_cast<int32_t>(k & 0x7F));
        if (fFixNoteOnNoteOff && fSustain[ch])
        {
            emit(PlugWrap::cMidiEvent{event.fSampleOffset, static_cast<uint8_t>(0x80 | fOutChannel[i]), fOutNote[i],
                                      event.fData2, event.fReserved});
            // A later strike of the key still down keeps the note its own, to end with its own note-off.
            if (fStacked[i] > 0)
                --fStacked[i];
            else
                fReleased[i] = true; // ended again when the pedal lifts
        }
        else if (fStacked[i] > 0)
        {
            // An earlier strike of the key on the same note ends; the note stays tracked for the later ones.
            emit(PlugWrap::cMidiEvent{event.fSampleOffset, static_cast<uint8_t>(0x80 | fOutChannel[i]), fOutNote[i],
                                      event.fData2, 0});
            --fStacked[i];
        }
        else
            endNote(i, event.fSampleOffset, event.fData2);
        return;
    }
    // All-sound-off and all-notes-off always pass, after the notes of their channel have ended.
    if (kind == 0xB0 && (k == 120 || k == 123))
    {
        if (k == 120)
            fSustain[ch] = false;
        for (int32_t note = 0; note < 128; ++note)
            if (fOutNote[at(c, note)] != kNone)
                endNote(at(c, note), event.fSampleOffset, 64);
        event.fStatus = static_cast<uint8_t>(0xB0 | fChannelMap[ch]);
        emit(event);
        return;
    }
    if (fBlockAll)
        return;
    if (channelMessage && ((static_cast<uint32_t>(truncatedInt32(fChannelBlockMask)) >> c) & 1u) != 0)
        return;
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
        event.fStatus = static_cast<uint8_t>(0xB0 | fChannelMap[ch]);
        event.fData1 = static_cast<uint8_t>(static_cast<uint32_t>(truncatedInt32(fCCNumberToParam)) & 0xFF);
        event.fData2 = static_cast<uint8_t>((k - begin) & 0xFF);
        emit(event);
        return;
    }
    if (isNote)
    {
        // Transposing belongs to note tracking: without it notes pass as they came.
        const int64_t shifted = static_cast<int64_t>(k & 0x7F) + (fFixNoteOnNoteOff ? truncatedInt32(fTranspose) : 0);
        const auto t = static_cast<uint8_t>(shifted < 0 ? 0 : (shifted > 127 ? 127 : shifted));
        const auto outChannel = static_cast<uint8_t>(fChannelMap[ch]);
        if (kind == 0x90)
        {
            const size_t i = at(c, static_cast<int32_t>(k & 0x7F));
            // A key struck again while its note sounds elsewhere ends that note first.
            if (fOutNote[i] != kNone && (fOutNote[i] != t || fOutChannel[i] != outChannel))
                endNote(i, event.fSampleOffset, 64);
            else if (fOutNote[i] != kNone && !fReleased[i] && fStacked[i] < 255)
                ++fStacked[i]; // struck again on the note still sounding: that note needs an ending too
            fOutNote[i] = t;
            fOutChannel[i] = outChannel;
            fReleased[i] = false;
        }
        event.fData1 = t;
    }
    else if (fFixNoteOnNoteOff && kind == 0xB0 && k == 121)
    {
        fSustain[ch] = false;
        flushNotes(c, true, 0);
    }
    else if (fFixNoteOnNoteOff && kind == 0xB0 && k == 64)
    {
        fSustain[ch] = event.fData2 > 63;
        if (event.fData2 < 64)
            flushNotes(c, true, event.fSampleOffset);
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
    if (channelMessage)
        event.fStatus = static_cast<uint8_t>((event.fStatus & 0xF0) | fChannelMap[ch]);
    emit(event);
}

void cMidiToolBlock::reportFeedback() noexcept
{
    int64_t lastOther = -1;
    for (size_t i = 0; i < fEvents.size(); ++i)
    {
        const PlugWrap::cMidiEvent& event = fEvents[i];
        if (!isChannelMessage(event.fStatus))
            continue;
        const int32_t channel = event.fStatus & 0x0F;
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
    uint32_t begin = static_cast<uint32_t>(truncatedInt32(fRangeBegin));
    uint32_t end = static_cast<uint32_t>(truncatedInt32(fRangeEnd));
    if (fBlockNotes)
        begin = end = 128;
    const bool rangeActive = !(begin == 0 && end >= 127);
    for (const PlugWrap::cMidiEvent& event : input.events())
        processEvent(event, begin, end, rangeActive);
    if (fHasKeyFeedback)
        reportFeedback();
}

pBlock createMidiToolBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "Block::pBlock Block::createMidiToolBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiToolBlock>(args);
}

} // namespace Block
