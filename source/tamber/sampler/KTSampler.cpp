/*
 * Turns a tab-separated text into a sampler configuration in one forward pass, with three section
 * readers run in a fixed order. Each reader returns the row where the next one begins, and each
 * relies on what the earlier ones stored: slots refer to channel names declared by the ports, and
 * keymap rows refer to slots by name. The keymap is collected first and copied into the fixed note
 * table afterwards, because stroke positions are known only once every row has been read. Errors
 * leave by exception, so a half-filled configuration must be dropped. The stroke-type lookup is
 * process-wide state held in an atomic pointer.
 */
#include "tamber/sampler/KTSampler.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

#include "platform/model/Model.h"
#include "tamber/globals/TamberGlobals.h"
#include "utilities/Exceptions.h"
#include "utilities/RZTable.h"
#include "utilities/StringUtils.h"

namespace Block
{
namespace
{
/** Finds the sample sets' global id of a stroke-type text (-1 when unknown); globals may be null. */
using tStrokeTypeIdLookup = int32_t (*)(iTamberGlobals* globals, const std::string& strokeType);

// Stroke types are the services' sample-set vocabulary.
int32_t servicesStrokeTypeId(iTamberGlobals* globals, const std::string& strokeType)
{
    return globals != nullptr ? globals->strokeTypeNameToId(strokeType) : -1;
}

// Tests replace the lookup with stroke types of their own (tests/tamber/sampler/KTSamplerStrokeLookup.h).
std::atomic<tStrokeTypeIdLookup> gStrokeTypeIdLookup{&servicesStrokeTypeId};

// These three texts are shared by several checks, so the cell position that failAt adds is what
// tells one failure from another.
const char* const kKeymapMidiNote = "Invalid keymap file format (invalid / missing midi-note column)";
const char* const kKeymapCCNumber = "Invalid keymap file format (CCGain: invalid CC number)";
const char* const kKeymapInvalidGroup = "Invalid keymap file format (invalid group)";

[[noreturn]] void fail(const std::string& message)
{
    TRACED_THROW(xRZFormatException(message));
}

// Appends the text for the zero-based row and column, so callers pass the same indices they used
// to read the cell.
[[noreturn]] void failAt(const std::string& message, int32_t row, int32_t column)
{
    fail(message + cRZTable::CalcRowColumnString(row, column));
}

// The first row at or after row that has cells, or the row count when none has.
int32_t nextRowWithCells(const cRZTable& table, int32_t row)
{
    // A row at or past the end comes back unchanged, so callers test the result with >= against
    // the row count before they read from it.
    const int32_t rows = table.getNumRows();
    while (row < rows && table.getNumColumns(row) == 0)
        ++row;
    return row;
}

// A whole decimal integer in 32 bits (leading blanks and a sign allowed).
bool readInt(const std::string& text, int32_t& value)
{
    if (!stringToInt(text, value))
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good number. The second parse only checks the range; the value itself comes from
    // stringToInt.
    errno = 0;
    const long long wide = std::strtoll(text.c_str(), nullptr, 10);
    return errno != ERANGE && wide >= INT32_MIN && wide <= INT32_MAX;
}

bool isNoneCell(const std::string& cell)
{
    return cell.empty() || cell == "-";
}

// Plain range tests keep the result independent of the locale, unlike isalpha, and accept negative
// char values without undefined behaviour.
bool isAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Exactly three digits count: "007" is numbered, while "12" and "12a" are letter strokes that take
// their groups from the cells.
bool isNumberedStroke(const std::string& stroke)
{
    return stroke.size() == 3 && stroke[0] >= '0' && stroke[0] <= '9' && stroke[1] >= '0' && stroke[1] <= '9' &&
           stroke[2] >= '0' && stroke[2] <= '9';
}

// Wraps like two's complement: computed groups of absurd notes or slot counts
// stay defined; such rows reach no record anyway.
int32_t wrapToInt32(int64_t value)
{
    // Going through unsigned types keeps the low 32 bits: 4294967297 becomes 1, and 2147483648
    // becomes -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Section 1: output ports and their channel names. Returns the row after the "---".
int32_t readOutPorts(const cRZTable& table, scAEGlobals& configuration)
{
    int32_t row = nextRowWithCells(table, 0);
    const std::string header = table.getStringOrThrow(
        row, 0, "Invalid KTSampler file format, non empty line with empty first item before first entry");
    if (header != "OutPortName")
        fail("Invalid KTSampler file format (expected OutPortName)");

    // The same message serves two cases: the table ends before "---", or nothing follows it.
    const char* const missingStart = "Missing start of KPSlot configuration section (expexted ---)";
    for (;;)
    {
        row = nextRowWithCells(table, row + 1);
        if (row >= table.getNumRows())
            fail(missingStart);
        // The last argument is the error text, not a default: a row that has cells but lacks the
        // first one is refused.
        const std::string name = table.getStringOrThrow(row, 0, "-");
        if (name == "---")
            break;
        const char* const badCount = "Missing specification of number of Channels in KTSampler Port spec";
        const int32_t count = table.getIntOrThrow(row, 1, badCount);
        // A negative count would register a port with a negative number of channels.
        if (count < 0)
            failAt(badCount, row, 1);
        cAEOutPortSpec port;
        port.fName = name;
        port.fNumChannels = count;
        for (int32_t i = 0; i < count; ++i)
        {
            const std::string channel =
                table.getStringOrThrow(row, 2 + i, "Missing specification of ChannelName in KTSampler Port spec");
            // The size is taken before the insertion, so a new name gets the next free index and
            // the indices stay dense from 0. A name seen before keeps its index: L, R, L across
            // the ports gives 0, 1, 0, and ports naming the same channel share it.
            const int32_t next = static_cast<int32_t>(configuration.fChannelIndexByName.size());
            port.fChannelIndices.push_back(configuration.fChannelIndexByName.emplace(channel, next).first->second);
        }
        configuration.fOutPorts.push_back(std::move(port));
    }
    row = nextRowWithCells(table, row + 1);
    if (row >= table.getNumRows())
        fail(missingStart);
    return row;
}

// The slot header's pair columns, in column order.
std::vector<std::string> readSlotHeader(const cRZTable& table, int32_t row)
{
    const std::string first = table.getStringOrThrow(row, 0, "-");
    if (first != "SampleSetName" && first != "KPSlotName")
        fail("Invalid KTSampler file format (expected SampleSetName or KPSlotName)");
    if (table.getStringOrThrow(row, 1, "-") != "VoiceStealingGroup")
        fail("Invalid KTSampler file format (expected VoiceStealingGroup)");
    if (table.getStringOrThrow(row, 2, "-") != "MonoMix")
        fail("Invalid KTSampler file format (expected MonoMix)");

    // Column 3 is a left column, so a pair has been pushed before any right column looks at
    // pairs.back(). "Room_L" in column 3 pushes "Room", and column 4 must then be "Room_R". Three
    // columns alone give an empty list.
    std::vector<std::string> pairs;
    const int32_t columns = table.getNumColumns(row);
    for (int32_t column = 3; column < columns; ++column)
    {
        const std::string text = table.getStringOrThrow(row, column, "not used");
        // Zero-based odd columns are the one-based even ones: the left channels.
        const bool left = column % 2 == 1;
        const char* const ending = left ? "_L" : "_R";
        if (text.size() < 2 || text.compare(text.size() - 2, 2, ending) != 0)
            fail("Invalid KTSampler file format (expected column naming ending with _R or _L)");
        std::string pair = text.substr(0, text.size() - 2);
        if (left)
            pairs.push_back(std::move(pair));
        else if (pair != pairs.back())
            fail("Invalid KTSampler file format (expected matching columns)");
    }
    return pairs;
}

// Section 2: kit-piece slots. Returns the keymap's header row.
int32_t readSlots(const cRZTable& table, int32_t row, scAEGlobals& configuration,
                  std::vector<std::string>& pairNames)
{
    const std::vector<std::string> pairs = readSlotHeader(table, row);
    pairNames.insert(pairNames.end(), pairs.begin(), pairs.end());

    // Taken once, since this section looks channel names up but does not add any.
    const int32_t channelNames = static_cast<int32_t>(configuration.fChannelIndexByName.size());
    std::map<std::string, int32_t> groups;
    std::vector<std::string> groupNames;
    const char* const missingStart = "Missing start of keymap section (expexted ---)";
    for (;;)
    {
        row = nextRowWithCells(table, row + 1);
        if (row >= table.getNumRows())
            fail(missingStart);
        const std::string name = table.getStringOrThrow(row, 0, "-");
        if (name == "---")
            break;
        const std::string group = table.getStringOrThrow(row, 1, "Missing column for voice stealing group");
        // Groups are numbered in order of first appearance, so the index equals the position in
        // groupNames. Rows with groups A, B, A get 0, 1, 0.
        const auto found = groups.emplace(group, static_cast<int32_t>(groupNames.size()));
        if (found.second)
            groupNames.push_back(group);

        auto slot = std::make_shared<cAEKPSlot>();
        slot->fIndex = static_cast<int32_t>(configuration.fKPSlots.size());
        slot->fVoiceStealingGroup = found.first->second;
        slot->fName = name;
        for (int32_t i = 0; i < kKPSlotChannels; ++i)
            slot->fChannelMap[i] = i;
        // The list shares the slot with the local pointer, so the channel map written below also
        // reaches the configuration.
        configuration.fKPSlots.push_back(slot);

        for (int32_t i = 0; i < kKPSlotChannels; ++i)
        {
            const int32_t column = i + 2;
            if (!table.hasCell(row, column))
            {
                // Without a cell the source channel goes to the output channel of the same index
                // if there is one. With 5 channel names, source 4 maps to 4 and source 5 to -1.
                slot->fChannelMap[i] = i < channelNames ? i : -1;
                continue;
            }
            // Integer division truncates toward zero, so (i - 1) / 2 is 0 for i = 0, 1 and 2, and
            // 1 for i = 3 and 4. A cell for source 3 therefore needs at least two pairs in the
            // header.
            const std::string cell = table.getStringOrThrow(row, column, "-not used-");
            // The mono mix and pair 1 need one declared pair, pair p needs p.
            if (static_cast<int32_t>(pairs.size()) <= (i - 1) / 2)
                fail("Could not map Channel:" + std::to_string(i) + " (ChannelRef:" + cell +
                     "), missing ChannelName in header! (KPSlot Configuration)");
            const auto channel = configuration.fChannelIndexByName.find(cell);
            if (channel == configuration.fChannelIndexByName.end())
                fail("Missing Channel:" + std::to_string(i) + " ChannelRef:" + cell + " in KPSlot Configuration");
            slot->fChannelMap[i] = channel->second;
        }
    }
    row = nextRowWithCells(table, row + 1);
    if (row >= table.getNumRows())
        fail(missingStart);
    configuration.fVoiceStealingGroupNames = std::move(groupNames);
    return row;
}

// A group cell of a letter stroke: 0 for none, else one letter's code.
int32_t readGroup(const std::string& cell, int32_t row, int32_t column)
{
    if (isNoneCell(cell))
        return 0;
    // The none cells must be handled before this test, because "-" is a single character that is
    // not a letter.
    if (cell.size() != 1 || !isAsciiLetter(cell[0]))
        failAt(kKeymapInvalidGroup, row, column);
    return static_cast<unsigned char>(cell[0]);
}

// "CC<n> [INV][ GAMMA <exponent>]" into the entry's controller gain.
void readControllerGain(const std::string& text, cAEKeymapEntry& entry)
{
    if (text.size() < 3 || text.compare(0, 2, "CC") != 0)
        fail("Invalid keymap file format (CCGain must start with CC)");
    // Looks for the space after one to three characters. "CC12 INV GAMMA 2" gives 2, so the number
    // is "12" and the rest is "INV GAMMA 2". "CC7" without a trailing space is refused, "CC7 " is
    // accepted.
    size_t digits = 0;
    for (size_t length = 1; length <= 3 && digits == 0; ++length)
        if (text.size() > 2 + length && text[2 + length] == ' ')
            digits = length;
    if (digits == 0)
        fail("Invalid keymap file format (CCGain: expected space 1)");
    int32_t controller = 0;
    if (!readInt(text.substr(2, digits), controller) || controller > 127)
        fail(kKeymapCCNumber);
    entry.fCCNumber = controller;

    // The space found above lies at index 2 + digits, so this start is at most the text's length
    // and substr cannot throw.
    std::string rest = text.substr(3 + digits);
    if (rest.compare(0, 3, "INV") == 0)
    {
        entry.fCCInvert = 1;
        rest.erase(0, 3);
        if (!rest.empty())
        {
            if (rest[0] != ' ')
                fail("Invalid keymap file format (CCGain: expected space 2)");
            rest.erase(0, 1);
        }
    }
    // Reached after "CC7 ", "CC7 INV" and "CC7 INV "; the exponent then keeps its default of 1.
    if (rest.empty())
        return;
    if (rest.compare(0, 6, "GAMMA ") != 0)
        fail("Invalid keymap file format (CCGain: expected \"GAMMA \")");
    double exponent = 0.0;
    // A negative exponent makes the gain unbounded with the controller at 0,
    // and "nan" is no exponent either.
    if (!stringToDouble(rest.substr(6), exponent) || !(exponent >= 0.0))
        fail(kKeymapCCNumber);
    entry.fCCGamma = static_cast<float>(exponent);
}

// Section 3: the keymap rows after its header row, then the slots' stroke
// types and the note table.
void readKeymap(const cRZTable& table, int32_t headerRow, const cCreateArguments& args,
                scAEGlobals& configuration)
{
    // One ordered set per slot. A stroke's position can still move while rows are being added, so
    // positions are computed only after the loop.
    std::vector<std::set<std::string>> strokesBySlot(configuration.fKPSlots.size());
    // Rows naming a slot name that two slots share go to the first of them.
    std::map<std::string, size_t> slotByName;
    for (size_t k = 0; k < configuration.fKPSlots.size(); ++k)
        slotByName.emplace(configuration.fKPSlots[k]->fName, k);
    int32_t rowsByNote[kKeymapNotes] = {};
    const int32_t rows = table.getNumRows();
    for (int32_t row = nextRowWithCells(table, headerRow + 1); row < rows; row = nextRowWithCells(table, row + 1))
    {
        cAEKeymapEntry entry;
        std::string noteText = table.getStringOrThrow(row, 0, kKeymapMidiNote);
        // The length test keeps front() and back() off an empty string. "(38)" becomes "38" with
        // the fallback flag set.
        if (noteText.size() >= 2 && noteText.front() == '(' && noteText.back() == ')')
        {
            noteText = noteText.substr(1, noteText.size() - 2);
            entry.fIsFallback = 1;
        }
        int32_t value = 0;
        if (!readInt(noteText, value))
            failAt(kKeymapMidiNote, row, 0);
        // Larger numbers carry the channel in the thousands: 10038 is note 38 on channel 10. 200
        // gives channel 0 and note 200, and 128 stays note 128, both outside the note table.
        const int32_t note = value > 128 ? value % 1000 : value;
        entry.fChannel = value > 128 ? value / 1000 : 0;

        const std::string slotName =
            table.getStringOrThrow(row, 1, "Invalid keymap file format (invalid / missing kit-piece slot column)");
        const std::string stroke =
            table.getStringOrThrow(row, 2, "Invalid keymap file format (invalid / missing stroke type column)");
        const std::string group = table.getString(row, 3, "");
        const std::string group2 = table.getString(row, 4, "");
        const std::string gainName = table.getString(row, 5, "");
        const std::string controllerGain = table.getString(row, 6, "");

        const auto slot = slotByName.find(slotName);
        if (slot == slotByName.end())
            failAt("Invalid keymap file format (unknown kit-piece)", row, 1);
        const size_t slotIndex = slot->second;
        if (stroke.size() > 3)
            failAt("Invalid keymap file format (stroke type too long)", row, 2);
        // The table holds a fixed number of records a note; a refused row
        // leaves no configuration, so nothing is silently dropped.
        if (note >= 0 && note < kKeymapNotes && rowsByNote[note] == kKeymapRecordsPerNote)
            failAt("Invalid keymap file format (too many entries for one note)", row, 0);
        strokesBySlot[slotIndex].insert(stroke);

        entry.fSlotIndex = static_cast<int32_t>(slotIndex);
        // The length check above leaves at most 3 bytes, and the zero-filled array supplies the
        // terminator.
        std::memcpy(entry.fStrokeType, stroke.data(), stroke.size());
        if (isNumberedStroke(stroke))
        {
            // The factor 17 leaves room for channels 0 to 16 per slot, and 128 for the notes. Note
            // 38, slot 2, channel 10 gives 256 + 38 + 128 * (34 + 10) = 5926. For notes 0 to 127
            // the result is at least 256 before wrapping, above every letter code. The group cells
            // are ignored for such strokes.
            entry.fGroup = wrapToInt32(256 + int64_t{note} +
                                       128 * (17 * static_cast<int64_t>(slotIndex) + int64_t{entry.fChannel}));
            // Note 0 gives 1; note 1 and all higher notes give 0.
            entry.fGroup2 = note < 2 ? wrapToInt32(1 - int64_t{note}) : 0;
        }
        else
        {
            entry.fGroup = readGroup(group, row, 3);
            if (isNoneCell(group2))
                entry.fGroup2 = 0;
            else
            {
                std::string letter = group2;
                // The none test above has ruled out an empty cell, so the first character exists.
                // "<A" sets the mark and yields 65, while a lone "<" is refused.
                if (letter[0] == '<')
                {
                    entry.fGroup2Marked = 1;
                    letter.erase(0, 1);
                    if (letter.empty())
                        failAt(kKeymapInvalidGroup, row, 4);
                }
                entry.fGroup2 = readGroup(letter, row, 4);
            }
        }
        if (!isNoneCell(gainName))
        {
            // A parameter that is already in the store keeps its value; only a newly created one
            // is set to 0.
            entry.fGainParamId = args.fStore->find(gainName.c_str());
            if (entry.fGainParamId < 0)
            {
                entry.fGainParamId = args.fStore->create(gainName.c_str(), Model::kTypeFloat);
                args.fStore->setFloat(entry.fGainParamId, 0.0f);
            }
        }
        if (!isNoneCell(controllerGain))
            readControllerGain(controllerGain, entry);

        if (note >= 0 && note < kKeymapNotes)
            ++rowsByNote[note];
        // A multimap keeps equal keys in insertion order, which preserves file order within a
        // note. Notes outside the table are stored here too, but are not copied into it.
        configuration.fKeymapRows.emplace(note, entry);
    }

    // Loaded once, so one configuration resolves all its strokes with the same function even if
    // the lookup is replaced meanwhile.
    const tStrokeTypeIdLookup lookup = gStrokeTypeIdLookup.load();
    for (size_t k = 0; k < strokesBySlot.size(); ++k)
    {
        cAEKPSlot& slot = *configuration.fKPSlots[k];
        slot.fStrokeTypeIds.clear();
        // std::string orders by bytes, unsigned, as memcmp does.
        for (const std::string& stroke : strokesBySlot[k])
            slot.fStrokeTypeIds.push_back(lookup(args.fGlobals.get(), stroke));
        // A slot that no keymap row uses ends up with an empty list and a count of 0.
        slot.fNumStrokeTypes = static_cast<int32_t>(slot.fStrokeTypeIds.size());
    }

    for (int32_t note = 0; note < kKeymapNotes; ++note)
    {
        int32_t record = 0;
        const auto range = configuration.fKeymapRows.equal_range(note);
        for (auto row = range.first; row != range.second && record < kKeymapRecordsPerNote; ++row, ++record)
        {
            cAEKeymapRecord& cell = configuration.fKeymapTable[note][record];
            // Assigns only the base part of the record; the two fields the record adds are set
            // below.
            static_cast<cAEKeymapEntry&>(cell) = row->second;
            const std::set<std::string>& strokes = strokesBySlot[static_cast<size_t>(row->second.fSlotIndex)];
            // The position in the set matches the order in which the ids were pushed above, so it
            // indexes fStrokeTypeIds. With strokes "a" and "B", "B" gets 0 and "a" gets 1, since
            // upper case has the lower codes.
            cell.fStrokeTypeIndex =
                static_cast<int32_t>(std::distance(strokes.begin(), strokes.find(row->second.fStrokeType)));
            cell.fVoiceStealingGroup =
                configuration.fKPSlots[static_cast<size_t>(row->second.fSlotIndex)]->fVoiceStealingGroup;
        }
    }
}
} // namespace

void parseSamplerConfiguration(scAEGlobals& configuration, const cCreateArguments& args,
                               std::vector<std::string>& pairNames)
{
    cRZTable table(0, 0);
    cRZTable::parse(args.fArgument, table);
    // The order is fixed: each call needs the row returned by the one before and the entries it
    // stored.
    const int32_t slotHeader = readOutPorts(table, configuration);
    const int32_t keymapHeader = readSlots(table, slotHeader, configuration, pairNames);
    readKeymap(table, keymapHeader, args, configuration);
}

// Null restores the default lookup. A change affects keymaps that load the pointer afterwards; ids
// already resolved stay as they are.
void setStrokeTypeIdLookup(int32_t (*lookup)(iTamberGlobals*, const std::string&))
{
    gStrokeTypeIdLookup.store(lookup != nullptr ? lookup : &servicesStrokeTypeId);
}

// Lets a caller keep the current lookup and hand it back to setStrokeTypeIdLookup later.
int32_t (*getStrokeTypeIdLookup())(iTamberGlobals*, const std::string&)
{
    return gStrokeTypeIdLookup.load();
}

} // namespace Block
