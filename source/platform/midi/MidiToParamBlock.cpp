/*
 * Copies float values between store objects when a MIDI message matches a row of a CSV table. The
 * constructor does the slow work once: it parses the text, finds the two named list objects of a
 * row and reads them as packed 32-bit ids. processMidiEvents then just compares status type and
 * first data byte and copies source to target pair by pair. The id lists are therefore fixed at
 * construction, while the source values are read when the event arrives.
 */
#include "platform/midi/MidiToParamBlock.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "utilities/CSVReader.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

/** The leading decimal number of text as atoi reads it (0 when there is none), saturated to int32. */
int32_t leadingInt(const char* text) noexcept
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    int64_t value = 0;
    // Capped at 2^31, one past INT32_MAX, so the product cannot overflow however long the digits
    // run and -2147483648 stays reachable; 99999999999 ends as 2147483647.
    for (; *text >= '0' && *text <= '9'; ++text)
        value = std::min<int64_t>(value * 10 + (*text - '0'), int64_t{INT32_MAX} + 1);
    if (negative)
        value = -value;
    return saturatedInt32(value);
}

uint8_t statusTypeOf(const char* text) noexcept
{
    if (std::strcmp(text, "note-on") == 0)
        return 0x90;
    if (std::strcmp(text, "note-off") == 0)
        return 0x80;
    if (std::strcmp(text, "cc") == 0)
        return 0xB0;
    // Matches no event: the status it is compared with has its low four bits cleared.
    return 0xFF;
}

} // namespace

std::vector<cMidiToParamRowText> parseMidiToParamRows(const std::string& text)
{
    std::vector<cMidiToParamRowText> rows;
    cCSVTable table;
    const char* data = text.data();
    auto remaining = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    while (remaining > 0 && table.rows.size() < cMidiToParamBlock::kMaxRows)
    {
        const int32_t used = readCSVRow(table, data, remaining, ',', '"', '\r', '\n');
        // A reader that consumes nothing would otherwise keep this loop running forever.
        if (used <= 0)
            break;
        data += used;
        remaining -= used;
    }
    rows.reserve(table.rows.size());
    for (const auto& fields : table.rows)
    {
        // A short row gives empty text for its missing fields instead of an index past the end.
        auto field = [&fields](size_t i) -> const char* { return i < fields.size() ? fields[i].data() : ""; };
        cMidiToParamRowText row;
        row.statusType = statusTypeOf(field(0));
        // Keeps the low byte: 300 becomes 44 and -1 becomes 255.
        row.number = static_cast<uint8_t>(static_cast<uint32_t>(leadingInt(field(1))) & 0xFF);
        row.targetList = field(2);
        row.sourceList = field(3);
        rows.push_back(std::move(row));
    }
    return rows;
}

cMidiToParamBlock::cMidiToParamBlock(const cCreateArguments& args) : abcMidiFilter(args), fStore(args.fStore)
{
    for (const cMidiToParamRowText& text : parseMidiToParamRows(args.fArgument))
    {
        cRow row;
        row.statusType = text.statusType;
        row.number = text.number;
        if (row.statusType != 0xFF && fStore)
        {
            const int targetId = fStore->find(text.targetList.c_str());
            const int sourceId = fStore->find(text.sourceList.c_str());
            // Both lists must exist; otherwise the row is still stored, but with empty lists, and
            // copies nothing.
            if (targetId >= 0 && sourceId >= 0)
            {
                row.targets = readIdList(targetId);
                row.sources = readIdList(sourceId);
            }
        }
        fRows.push_back(std::move(row));
    }
}

std::vector<int32_t> cMidiToParamBlock::readIdList(int id) const
{
    std::vector<int32_t> ids;
    std::vector<char> bytes;
    // The list may change while it is read: read again until the size agrees (a few times at most).
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        const int size = fStore->getStringSize(id);
        // Whole ids only, at most kMaxListIds: a size of 10 bytes asks for 8, which is two ids.
        const size_t wanted = std::min(static_cast<size_t>(std::max(size, 0)) / 4, kMaxListIds) * 4;
        bytes.resize(wanted);
        const int copied = wanted == 0 ? 0 : fStore->copyString(id, bytes.data(), static_cast<int>(wanted));
        // The copy may return less than was asked, or a negative count; 7 bytes are cut to 4, one
        // id.
        bytes.resize(static_cast<size_t>(std::clamp(copied, 0, static_cast<int>(wanted))) / 4 * 4);
        // A size that changed during the copy means another attempt; after the eighth the last
        // bytes read are kept.
        if (fStore->getStringSize(id) == size)
            break;
    }
    ids.resize(bytes.size() / 4);
    // Copied rather than cast, since a char buffer is not typed as int32; the ids are taken in the
    // machine's byte order.
    if (!ids.empty())
        std::memcpy(ids.data(), bytes.data(), ids.size() * 4);
    return ids;
}

// Needs a store. The one caller gets here with ids from a row's lists, and those are filled only
// when the store exists.
bool cMidiToParamBlock::isFloatObject(int32_t id) const noexcept
{
    return id >= 0 && id < fStore->getObjectCount() && fStore->getType(id) == Model::kTypeFloat;
}

void cMidiToParamBlock::processMidiEvents(const cMidiBatch& input) noexcept
{
    for (const PlugWrap::cMidiEvent& event : input.events())
    {
        const uint8_t kind = event.fStatus & 0xF0;
        // No early exit: several rows may match one event, and they run in table order, so a
        // target set by one row can be the source of a later one.
        for (const cRow& row : fRows)
        {
            // Any channel, any velocity: a note-on of velocity 0 still counts as a note-on here.
            if (row.statusType != kind || row.number != event.fData1)
                continue;
            // Ids beyond the shorter list have no partner and are ignored: three targets and two
            // sources make two copies.
            const size_t pairs = std::min(row.targets.size(), row.sources.size());
            for (size_t k = 0; k < pairs; ++k)
            {
                const int32_t target = row.targets[k];
                const int32_t source = row.sources[k];
                // A list may name anything (a text object, an id past the store): such a pair is skipped.
                if (!isFloatObject(target) || !isFloatObject(source))
                    continue;
                fStore->setFloat(target, fStore->getFloat(source));
            }
        }
    }
}

pBlock createMidiToParamBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "Block::pBlock Block::createMidiToParamBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiToParamBlock>(args);
}

} // namespace Block
