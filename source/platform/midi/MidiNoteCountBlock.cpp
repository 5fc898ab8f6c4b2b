/*
 * Counts the keys that sound, including those kept by the sustain pedal, and publishes the count
 * and flash values as store floats. The constructor resolves the store ids and parses the optional
 * key table; processMidiEvents then updates the held flags, the pending releases and the count
 * event by event. The count is written once after the batch, the flashes at each note-on. A key
 * adds one to the count while its held flag is set, however often it is struck.
 */
#include "platform/midi/MidiNoteCountBlock.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/model/ModelSets.h"
#include "utilities/CSVReader.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// Position is the drum index: entry n must name the same drum that carries index n in kDrumNames.
constexpr const char* kDrumObjectNames[cMidiNoteCountBlock::kDrumCount] = {
    "KICK", "SNAR", "HHAT", "FLX1", "TOM1", "TOM2", "TOM3", "TOM4", "CYM1",
    "CYM2", "CYM3", "RID1", "FLX2", "FLX3", "CYM4", "CYM5", "CYM6", "RID2"};

struct cDrumName
{
    const char* name;
    uint8_t index;
};

// Several names may share an index, such as KPS_Xtra and KPS_Flex1, which both give 3.
constexpr cDrumName kDrumNames[] = {
    {"KPS_Kick", 0},  {"KPS_Snare", 1}, {"KPS_Hihat", 2}, {"KPS_None", 2},  {"KPS_Xtra", 3},   {"KPS_Flex1", 3},
    {"KPS_Tom1", 4},  {"KPS_Tom2", 5},  {"KPS_Tom3", 6},  {"KPS_Tom4", 7},  {"KPS_Cym1", 8},   {"KPS_Cym2", 9},
    {"KPS_Cym3", 10}, {"KPS_Ride", 11}, {"KPS_Ride1", 11}, {"KPS_Flex2", 12}, {"KPS_Flex3", 13}, {"KPS_Cym4", 14},
    {"KPS_Cym5", 15}, {"KPS_Cym6", 16}, {"KPS_Ride2", 17}};

/** The leading decimal integer of a field (0 when there is none); huge values saturate. */
int64_t leadingInteger(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    bool negative = false;
    if (*text == '-' || *text == '+')
        negative = *text++ == '-';
    int64_t value = 0;
    // Digits are skipped once the value reaches 1000000000, so it cannot overflow:
    // "12345678901234" gives 1234567890.
    for (; *text >= '0' && *text <= '9'; ++text)
        if (value < 1000000000)
            value = value * 10 + (*text - '0');
    return negative ? -value : value;
}

/** Id of float name made through findOrCreateParam with its ".AudioToGui" twin. */
int twin(const Model::pStore& store, const char* name)
{
    return findOrCreateParam(store, name, 0.0f, true);
}

} // namespace

// Finds its three columns by header name, so their order is free. Rows with an unknown drum name
// or a key outside 0 to 127 are skipped, and a later row for the same key replaces the earlier
// one.
cNoteCountKeyMap parseNoteCountKeyMap(const std::string& text)
{
    cNoteCountKeyMap map;
    cCSVTable table;
    const char* data = text.data();
    auto remaining = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    while (remaining > 0)
    {
        const int32_t used = readCSVRow(table, data, remaining, ',', '"', '\r', '\n');
        // Without progress the loop would never end; rows read so far are kept.
        if (used <= 0)
            break;
        data += used;
        remaining -= used;
    }
    // Row 0 is the header and row 1 is not read, so data needs at least a third row.
    if (table.rows.size() < 3)
        return map;
    int keyColumn = -1;
    int strokeColumn = -1;
    int drumColumn = -1;
    const auto& header = table.rows[0];
    for (size_t c = 0; c < header.size(); ++c)
    {
        const char* name = header[c].data();
        if (std::strcmp(name, "MasterMapNoteNr") == 0)
            keyColumn = static_cast<int>(c);
        else if (std::strcmp(name, "InternalId") == 0)
            strokeColumn = static_cast<int>(c);
        else if (std::strcmp(name, "KitPieceSlot") == 0)
            drumColumn = static_cast<int>(c);
    }
    // A missing column or short row yields a constant string, never null, so the result can go
    // straight to strcmp and leadingInteger.
    auto field = [](const std::vector<std::vector<char>>& row, int column) -> const char* {
        return column >= 0 && static_cast<size_t>(column) < row.size() ? row[static_cast<size_t>(column)].data() : "";
    };
    for (size_t r = 2; r < table.rows.size(); ++r)
    {
        const auto& row = table.rows[r];
        const char* drumName = field(row, drumColumn);
        int drum = -1;
        for (const cDrumName& known : kDrumNames)
            if (std::strcmp(drumName, known.name) == 0)
                drum = known.index;
        if (drum < 0)
            continue;
        // The key stays 64 bits wide until the range check, so 4294967300 is rejected and does not
        // wrap to 4.
        const int64_t key = leadingInteger(field(row, keyColumn));
        if (key < 0 || key > 127)
            continue;
        map.drum[static_cast<size_t>(key)] = static_cast<uint8_t>(drum);
        map.strokeType[static_cast<size_t>(key)] = static_cast<uint8_t>(leadingInteger(field(row, strokeColumn)) & 0xFF);
    }
    return map;
}

cMidiNoteCountBlock::cMidiNoteCountBlock(const cCreateArguments& args)
    : abcMidiFilter(args, eMidiOutput::kPassInputLeavingRepeats), fStore(args.fStore)
{
    fMidiEventLedId = twin(fStore, "MidiEventLed");
    fNoteOnCountId = fStore->find("NoteOnCount");
    if (fNoteOnCountId < 0)
    {
        fNoteOnCountId = fStore->create("NoteOnCount", Model::kTypeFloat);
        fStore->setFloat(fNoteOnCountId, 0.0f);
    }
    // Without a table the block only counts notes and drives "MidiEventLed"; no flash objects are
    // made.
    if (args.fArgument.empty())
        return;
    fHasKeyMap = true;
    // Ids are looked up here so that processing writes by id, with no name building or search.
    // Index 0 gives "Sampler_KICK_MidiFeedback".
    for (int32_t d = 0; d < kDrumCount; ++d)
        fDrumIds[static_cast<size_t>(d)] =
            twin(fStore, (std::string("Sampler_") + kDrumObjectNames[d] + "_MidiFeedback").c_str());
    for (int32_t s = 0; s < kStrokeTypeCount; ++s)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "StrokeType_%d_ListFlash", s);
        fStrokeTypeIds[static_cast<size_t>(s)] = twin(fStore, name);
    }
    fKeyMap = parseNoteCountKeyMap(args.fArgument);
}

// A key that is not held is ignored, so a repeated note-off cannot lower the count twice. With the
// pedal down the key stays held and counted, and is only marked for freeReleasedUnderSustain.
void cMidiNoteCountBlock::noteOff(int32_t key) noexcept
{
    if (!fHeld[static_cast<size_t>(key)])
        return;
    if (fSustain)
        fReleasedUnderSustain[static_cast<size_t>(key)] = true;
    else
    {
        fCount = fCount > 0 ? fCount - 1 : 0;
        fHeld[static_cast<size_t>(key)] = false;
    }
}

// Marks are set only on held keys and cleared by a new strike, so each mark stands for exactly one
// counted key.
void cMidiNoteCountBlock::freeReleasedUnderSustain() noexcept
{
    for (size_t k = 0; k < 128; ++k)
    {
        if (fReleasedUnderSustain[k])
        {
            fHeld[k] = false;
            fReleasedUnderSustain[k] = false;
            --fCount;
        }
    }
    if (fCount < 0)
        fCount = 0;
}

// Leaves fSustain as it is: a pedal that is down still holds notes struck afterwards.
void cMidiNoteCountBlock::clearHeld() noexcept
{
    fHeld.fill(false);
    fReleasedUnderSustain.fill(false);
    fCount = 0;
}

void cMidiNoteCountBlock::processMidiEvents(const cMidiBatch& input) noexcept
{
    const float stored = fStore->getFloat(fNoteOnCountId);
    // Converting a float outside the int range is undefined, so such values, and NaN, which fails
    // both comparisons, become 0.
    const int32_t previous = stored > -1e9f && stored < 1e9f ? static_cast<int32_t>(stored) : 0;

    for (const PlugWrap::cMidiEvent& event : input.events())
    {
        const int32_t key = event.fData1 & 0x7F;
        switch (event.fStatus & 0xF0)
        {
        case 0x90:
            if (event.fData2 > 0)
            {
                // Striking a held key again must not count twice, since one note-off frees it.
                if (!fHeld[static_cast<size_t>(key)])
                    ++fCount;
                fHeld[static_cast<size_t>(key)] = true;
                // A key struck again under the pedal is down once more, so lifting the pedal must
                // not free it.
                fReleasedUnderSustain[static_cast<size_t>(key)] = false;
            }
            if (fHasKeyMap)
            {
                // The whole part is a counter from 0 to 255 shared by the drums, the fraction is
                // velocity / 128. From 5.5, velocity 64 gives 6.5, so equal strikes still change
                // the value. Velocity 127 adds 0.9921875 and never spills into the counter.
                const float whole = std::trunc(fDrumFlash);
                fDrumFlash = static_cast<float>((static_cast<int32_t>(whole) + 1) % 256) +
                             static_cast<float>(event.fData2) * 0.0078125f;
                fStore->setFloat(fDrumIds[fKeyMap.drum[static_cast<size_t>(key)]], fDrumFlash);
                fStrokeTypeFlash += 1.0f;
                const uint8_t strokeType = fKeyMap.strokeType[static_cast<size_t>(key)];
                // A stroke type beyond the table writes no flash.
                if (strokeType < kStrokeTypeCount)
                    fStore->setFloat(fStrokeTypeIds[strokeType], fStrokeTypeFlash);
            }
            // In MIDI a note-on with velocity 0 is a note-off.
            if (event.fData2 == 0)
                noteOff(key);
            break;
        case 0x80:
            noteOff(key);
            break;
        case 0xB0:
            if (event.fData1 == 64 || event.fData1 == 121)
            {
                // Controller 121 lifts the pedal too. The keys released under it are freed at the lift itself: the
                // pedal may go down again later in the same batch.
                const bool down = event.fData1 == 64 && event.fData2 > 63;
                if (fSustain && !down)
                    freeReleasedUnderSustain();
                fSustain = down;
            }
            else if (event.fData1 == 123 && fSustain)
            {
                // All-notes-off under the pedal acts as a release of each held key, so the count
                // stays until the pedal lifts. Controller 120 clears at once, pedal or not.
                for (size_t k = 0; k < 128; ++k)
                    if (fHeld[k])
                        fReleasedUnderSustain[k] = true;
            }
            else if (event.fData1 == 120 || event.fData1 == 123)
                clearHeld();
            break;
        default:
            break;
        }
    }
    // Compared with the store's value, not the last one written, so a value changed from elsewhere
    // is put right by the next batch. A note that starts and ends within one batch leaves no
    // write.
    if (fCount != previous)
        fStore->setFloat(fNoteOnCountId, static_cast<float>(fCount));
    // Advances once per batch while a key is counted, even if the batch holds no events. The value
    // wraps from 9998 to 0.
    if (fCount != 0)
    {
        const float led = fStore->getFloat(fMidiEventLedId);
        const int32_t value = led >= 0.0f && led < 1e9f ? static_cast<int32_t>(led) : 0;
        fStore->setFloat(fMidiEventLedId, static_cast<float>((value + 1) % 9999));
    }
}

pBlock createMidiNoteCountBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMidiNoteCountBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiNoteCountBlock>(args);
}

} // namespace Block
