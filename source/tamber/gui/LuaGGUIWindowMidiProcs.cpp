// The window's MIDI-file procedures: a MIDI file moved between resources, hex
// text, Lua tables and the player slots of the store (the four objects
// prefix + "_Events_" + slot, "_LengthPPQ", "_TempoBPM", "_TimeSign"), a file
// turned into a trigger pattern, the offline pattern pass from one slot to
// another, and single events appended to an event object.
//
// All run on the thread that runs the window's scripts. Store objects the audio
// side may change are read by asking their size, making room for that many
// whole records, and asking again until the two agree. Numbers from scripts
// saturate to their field; times computed in floats saturate to int32.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/PlugWrap/MidiEvent.h"
#include "platform/midi/MidiFilterMapWithModel.h"
#include "platform/midi/MidiPlayerBlock.h"
#include "tamber/beats/BeatsDB.h"
#include "tamber/beats/MidiFile.h"
#include "tamber/beats/MidiParserStreams.h"
#include "tamber/beats/SequencerOfflineFilter.h"
#include "tamber/beats/TamberMIDIUtils.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "platform/model/ModelSets.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;

/** A script's whole number at position n, saturated to int32. */
int32_t intArg(const LuaValueList& args, size_t n)
{
    return saturatedInt32(args.at(n).asInteger());
}

/** An optional whole number at position n: missing when the list is too short to hold it. */
int32_t optionalIntArg(const LuaValueList& args, size_t n, int32_t missing)
{
    return args.size() > n ? intArg(args, n) : missing;
}

/** The byte string of object id in whole records of T, read until its size holds still. */
template <typename T>
std::vector<T> readRecords(const Model::pStore& store, int32_t id)
{
    std::vector<T> records;
    for (;;)
    {
        const int size = store->getStringSize(id);
        records.resize(static_cast<size_t>(size) / sizeof(T));
        const int wanted = static_cast<int>(records.size() * sizeof(T));
        if (wanted == 0)
        {
            if (store->getStringSize(id) == size)
                return {};
            continue;
        }
        const int copied = store->copyString(id, reinterpret_cast<char*>(records.data()), wanted);
        if (copied == wanted && store->getStringSize(id) == size)
            return records;
    }
}

/** Stores records as object id's byte string; an empty list stores the empty value. */
template <typename T>
void writeRecords(const Model::pStore& store, int32_t id, const std::vector<T>& records)
{
    if (records.empty())
        store->setString(id, "", 0);
    else
        store->setString(id, reinterpret_cast<const char*>(records.data()), static_cast<int>(records.size() * sizeof(T)));
}

/** Channel and key of a note event as one index below kNoteSlots. */
size_t noteSlot(const PlugWrap::cMidiEvent& event)
{
    return static_cast<size_t>(event.fStatus & 0x0F) * 128 + (event.fData1 & 0x7F);
}

constexpr size_t kNoteSlots = 16 * 128;
constexpr size_t kWaitingCap = static_cast<size_t>(Block::cMidiPlayerBlock::kInjectedWaitingCap);
// Once every note-on has gone, one ending per channel and key and per all-off controller always fits.
static_assert(kWaitingCap > kNoteSlots + 2 * 16);

/**
 * Removes events from waiting (what an event object holds, in order) until at most cap remain, the least harmful
 * first, so that what stays still plays in pairs: a note-on with its own later note-off (or the all-off that ends it)
 * both waiting, oldest first, a note nobody will hear; then a note-on whose note-off is still to come (its channel and
 * key go to owed: that note-off is dropped when it is sent); then another event that ends no note; last an ending a
 * later one of the same key repeats. A note-off whose note-on has left already stays: it ends a sounding note.
 * Returns how many went.
 */
size_t dropToCap(std::vector<PlugWrap::cMidiEvent>& waiting, size_t cap, std::vector<size_t>& owed)
{
    const size_t count = waiting.size();
    if (count <= cap)
        return 0;
    const size_t excess = count - cap;
    std::vector<char> gone(count, 0);
    size_t removed = 0;
    auto drop = [&](size_t i) {
        if (!gone[i])
        {
            gone[i] = 1;
            ++removed;
        }
    };
    // Each note-on's ending among the waiting events: its index, itself when an all-off ends it, none when its
    // note-off is still to come. The last note-on struck on a key is the one a note-off ends.
    constexpr int64_t kNone = -1;
    std::vector<int64_t> ending(count, kNone);
    std::vector<int64_t> top(kNoteSlots, kNone);
    std::vector<int64_t> below(count, kNone);
    for (size_t i = 0; i < count; ++i)
    {
        const PlugWrap::cMidiEvent& event = waiting[i];
        if (PlugWrap::startsNote(event))
        {
            const size_t slot = noteSlot(event);
            below[i] = top[slot];
            top[slot] = static_cast<int64_t>(i);
        }
        else if (PlugWrap::endsNote(event))
        {
            const size_t slot = noteSlot(event);
            if (top[slot] != kNone)
            {
                const auto on = static_cast<size_t>(top[slot]);
                ending[on] = static_cast<int64_t>(i);
                top[slot] = below[on];
            }
        }
        else if (PlugWrap::endsChannelNotes(event))
        {
            for (size_t slot = noteSlot(event) / 128 * 128, last = slot + 128; slot < last; ++slot)
                for (; top[slot] != kNone; top[slot] = below[static_cast<size_t>(top[slot])])
                    ending[static_cast<size_t>(top[slot])] = top[slot];
        }
    }
    for (size_t i = 0; i < count && removed < excess; ++i)
    {
        if (PlugWrap::startsNote(waiting[i]) && ending[i] != kNone)
        {
            drop(i);
            drop(static_cast<size_t>(ending[i]));
        }
    }
    for (size_t i = 0; i < count && removed < excess; ++i)
    {
        if (!gone[i] && PlugWrap::startsNote(waiting[i]))
        {
            drop(i);
            owed.push_back(noteSlot(waiting[i]));
        }
    }
    for (size_t i = 0; i < count && removed < excess; ++i)
        if (!PlugWrap::endsNote(waiting[i]) && !PlugWrap::endsChannelNotes(waiting[i]))
            drop(i);
    if (removed < excess)
    {
        // Only endings are left: of two alike the later ends the same notes.
        std::vector<char> later(kNoteSlots + 2 * 16, 0);
        for (size_t i = count; i-- > 0 && removed < excess;)
        {
            if (gone[i])
                continue;
            const PlugWrap::cMidiEvent& event = waiting[i];
            const size_t key = PlugWrap::endsNote(event) ? noteSlot(event)
                                                : kNoteSlots + static_cast<size_t>(event.fStatus & 0x0F) * 2 +
                                                      (event.fData1 == 123 ? 1 : 0);
            if (later[key])
                drop(i);
            later[key] = 1;
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i)
        if (!gone[i])
            waiting[kept++] = waiting[i];
    waiting.resize(kept);
    return removed;
}

/**
 * Appends event to the byte string of object id (whole records kept, a partial one at the end dropped), keeping at
 * most kWaitingCap events there: a player that does not take them (a host that stopped processing) must not make the
 * text grow without bound, nor hold more than it can take. Read, append and write are one compare-and-set against a
 * player that copies and empties the object on the audio thread: when it took the records meanwhile, the append
 * starts again from what the object holds now. The note-ons dropped without their note-off are added to owed once the
 * text is written. Returns how many events were dropped.
 */
size_t appendEventCapped(const Model::pStore& store, int32_t id, const PlugWrap::cMidiEvent& event,
                         std::vector<size_t>& owed)
{
    constexpr size_t kRecord = sizeof(PlugWrap::cMidiEvent);
    std::vector<char> current;
    std::vector<PlugWrap::cMidiEvent> next;
    std::vector<size_t> newlyOwed;
    for (;;)
    {
        if (store->getType(id) != Model::kTypeString)
        {
            // A number holds no records: the record replaces it.
            store->setString(id, reinterpret_cast<const char*>(&event), static_cast<int>(kRecord));
            return 0;
        }
        const int size = store->getStringSize(id);
        current.resize(static_cast<size_t>(size) + 1);
        // One byte more than the size read: a value that grew meanwhile shows in the count.
        if (store->copyString(id, current.data(), size + 1) != size)
            continue;
        next.resize(static_cast<size_t>(size) / kRecord);
        if (!next.empty())
            std::memcpy(next.data(), current.data(), next.size() * kRecord);
        next.push_back(event);
        newlyOwed.clear();
        const size_t dropped = dropToCap(next, kWaitingCap, newlyOwed);
        const Model::eCompareAndSet done =
            store->compareAndSetString(id, current.data(), size, reinterpret_cast<const char*>(next.data()),
                                       static_cast<int>(next.size() * kRecord));
        if (done == Model::eCompareAndSet::kSet)
        {
            owed.insert(owed.end(), newlyOwed.begin(), newlyOwed.end());
            return dropped;
        }
        if (done == Model::eCompareAndSet::kBusy)
            std::this_thread::yield();
    }
}

/** "n/d": the numerator and 2 to the power of the stored exponent (its low five bits). */
std::string timeSignatureText(const cMidiFile& file)
{
    return std::to_string(file.timeSignature[0]) + "/" + std::to_string(uint64_t{1} << (file.timeSignature[1] & 31));
}

/** Beats per minute of the file's tempo; a tempo of 0 counts as 1 microsecond. */
double tempoBpm(const cMidiFile& file)
{
    return 60000000.0 / static_cast<double>(file.tempo == 0 ? 1 : file.tempo);
}

/** The file written into bytes with the flags and first track name. */
std::vector<uint8_t> fileBytes(const cMidiFile& file, uint32_t flags, const char* name)
{
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    file.write(&sink, flags, name);
    return bytes;
}

/** The file as hex text (flags 0, no name). */
std::string fileHexText(const cMidiFile& file)
{
    std::vector<char> text;
    cMidiParserWriteTextMem sink(text);
    file.write(&sink, 0, nullptr);
    return std::string(text.begin(), text.end());
}

/** The file into a player slot with its header. */
void publishToSlot(const cMidiFile& file, const Model::pStore& store, const std::string& prefix, int32_t slot)
{
    cMidiPlayerData data;
    MidiFileToMidiPlayerData(file, data);
    MidiPlayerDataToModel(data, store, prefix.c_str(), slot, true);
}

/** A slot keeps one tempo: for a file whose tempo changes the script gets the message as its result (and the log
    has it), so a second half at the wrong speed is never silent. */
void reportTempoLoss(const cMidiFile& file, const std::string& prefix, LuaValueList& results)
{
    const std::string loss = singleTempoLoss(file);
    if (loss.empty())
        return;
    trace("%s: %s", prefix.c_str(), loss.c_str());
    results.emplace_back(loss);
}

/** The text of the object named name; empty when there is none. */
std::string textOfObject(const Model::pStore& store, const std::string& name)
{
    std::string text;
    const int id = store->find(name.c_str());
    if (id >= 0)
        store->getString(id, text);
    return text;
}

[[noreturn]] void failWith(const char* text)
{
    trace("%s", text);
    TRACED_THROW(std::runtime_error(text));
}

/** The four objects of a player slot, each looked up by name (missing ones throw). */
struct cSlotIds
{
    int32_t events, length, tempo, timeSign;
};

cSlotIds slotIds(const Model::pStore& store, const std::string& prefix, int32_t slot)
{
    return {Model::getIdOrThrow(store, (prefix + "_Events_" + std::to_string(slot)).c_str()),
            Model::getIdOrThrow(store, (prefix + "_LengthPPQ").c_str()),
            Model::getIdOrThrow(store, (prefix + "_TempoBPM").c_str()),
            Model::getIdOrThrow(store, (prefix + "_TimeSign").c_str())};
}

/** The beat index at position n when it names a beat of db (NaN, infinities and fractions past the end do not). */
std::optional<int32_t> beatIndexArg(const LuaValueList& args, size_t n, const cBeatsDB& db)
{
    if (args.size() <= n)
        return std::nullopt;
    const double index = args[n].asNumber();
    if (!(index >= 0.0 && index < static_cast<double>(db.entries.size())))
        return std::nullopt;
    return static_cast<int32_t>(index);
}

} // namespace

void cLuaGGUIWindow::registerMidiProcs()
{
    // The beat library's files: as hex text, into a player slot, and the beat a stored text is the file of.
    registerProc(
        "loadDbMidiToHex",
        [this](const LuaValueList& args, LuaValueList& results) {
            cBeatsDB& db = getBeatsDB();
            if (const std::optional<int32_t> index = beatIndexArg(args, 1, db))
                results.emplace_back(fileHexText(db.getEntry(*index).MidiData));
        },
        false);
    registerProc(
        "setDbMidiFile",
        [this](const LuaValueList& args, LuaValueList& results) {
            cBeatsDB& db = getBeatsDB();
            const std::optional<int32_t> index = beatIndexArg(args, 1, db);
            if (!index)
                return;
            const cMidiFile& file = db.getEntry(*index).MidiData;
            publishToSlot(file, fState->fStore, args.at(2).asString(), optionalIntArg(args, 3, 1));
            results.emplace_back(timeSignatureText(file));
            results.emplace_back(tempoBpm(file));
        },
        false);
    registerProc(
        "getPresetMidiBeatId",
        [this](const LuaValueList& args, LuaValueList& results) {
            const std::string md5 = getMD5String(textOfObject(fState->fStore, args.at(1).asString()));
            const cBeatsDB& db = getBeatsDB();
            int32_t found = -1;
            for (size_t i = 0; i < db.entries.size() && found < 0; ++i)
                if (db.entries[i].MidiMD5 == md5)
                    found = static_cast<int32_t>(i);
            // A beat's digest is of its file as loaded; a beat of a folder with a note map plays, and loadDbMidiToHex
            // hands out, the mapped file, and that text is what a preset keeps. Only when no digest matches is each
            // beat's handed-out text hashed, so the usual lookup stays a plain comparison.
            for (size_t i = 0; i < db.entries.size() && found < 0; ++i)
                if (getMD5String(fileHexText(db.entries[i].MidiData)) == md5)
                    found = static_cast<int32_t>(i);
            results.emplace_back(found);
        },
        false);
    registerProcWithMode("loadMidiFile", &cLuaGGUIWindow::procLoadMidiFile, "", false);
    registerProcWithMode("loadMidiFileToHex", &cLuaGGUIWindow::procLoadMidiFile, "toHex", false);
    registerMemberProc("saveMidiFile", &cLuaGGUIWindow::procSaveMidiFile, false);
    registerMemberProc("setMidiFile", &cLuaGGUIWindow::procSetMidiFile, false);
    registerProcWithMode("setTextMidiFile", &cLuaGGUIWindow::procMidiHexText, "", false);
    registerProcWithMode("saveMidiFileFromHex", &cLuaGGUIWindow::procMidiHexText, "fromHex", false);
    registerMemberProc("saveMidiFileFromEvents", &cLuaGGUIWindow::procSaveMidiFileFromEvents, false);
    registerMemberProc("setTrigPresetMidi", &cLuaGGUIWindow::procSetTrigPresetMidi, false);
    registerMemberProc("processMidiFile", &cLuaGGUIWindow::procProcessMidiFile, false);
    registerMemberProc("sendMidiEvent", &cLuaGGUIWindow::procSendMidiEvent, false);
    registerMemberProc("createMidiFilterMap", &cLuaGGUIWindow::procCreateMidiFilterMap, false);
    registerMemberProc("filterMapMidiFile", &cLuaGGUIWindow::procFilterMapMidiFile, false);
}

cMidiFilterMapWithModel* cLuaGGUIWindow::deliveredMidiFilterMap(int32_t handle)
{
    if (handle < 0 || static_cast<size_t>(handle) >= fState->fMidiFilterMaps.size())
        return nullptr;
    cMidiFilterMapWithModel* map = fState->fMidiFilterMaps[static_cast<size_t>(handle)].get();
    fState->fStore->deliverQueued(map->handle());
    return map;
}

void cLuaGGUIWindow::procLoadMidiFile(const LuaValueList& args, LuaValueList& results, std::string mode)
{
    const cMidiFile file = loadMidiFileResource(args.at(1).asString().c_str(), args.at(2).asString().c_str(),
                                                args.at(3).asBoolean());
    if (mode == "toHex")
    {
        results.push_back(file.tracks.empty() ? LuaValue() : LuaValue(fileHexText(file)));
        return;
    }
    if (args.size() > 4)
    {
        publishToSlot(file, fState->fStore, args[4].asString(), optionalIntArg(args, 5, 1));
        reportTempoLoss(file, args[4].asString(), results);
        return;
    }
    if (file.tracks.empty())
    {
        results.emplace_back();
        return;
    }
    LuaBind::LuaValueMap table;
    MidiFileToLuaTable(file, table);
    results.emplace_back(std::move(table));
}

void cLuaGGUIWindow::procSaveMidiFile(const LuaValueList& args, LuaValueList&)
{
    const std::string domain = args.at(1).asString();
    const std::string path = args.at(2).asString();
    cMidiFile file;
    LuaTableToMidiFile(args.at(3).asTable(), file);
    const std::vector<uint8_t> bytes = fileBytes(file, 0, nullptr);
    if (bytes.empty())
        failWith("SaveMidiFile Failed!");
    // The resource layer keeps the path inside the script's domain.
    getTamberGlobals()->saveRawResource(domain.c_str(), path.c_str(), false, reinterpret_cast<const char*>(bytes.data()),
                                        static_cast<uint32_t>(bytes.size()));
}

void cLuaGGUIWindow::procSetMidiFile(const LuaValueList& args, LuaValueList& results)
{
    cMidiFile file;
    LuaTableToMidiFile(args.at(1).asTable(), file);
    const std::string prefix = args.at(2).asString();
    const int32_t slot = optionalIntArg(args, 3, 1);
    const bool writeHeader = args.size() > 4 ? args[4].asBoolean() : true;
    cMidiPlayerData data;
    MidiFileToMidiPlayerData(file, data);
    MidiPlayerDataToModel(data, fState->fStore, prefix.c_str(), slot, writeHeader);
    reportTempoLoss(file, prefix, results);
}

void cLuaGGUIWindow::procMidiHexText(const LuaValueList& args, LuaValueList& results, std::string mode)
{
    const std::string text = textOfObject(fState->fStore, args.at(1).asString());
    cMidiFile file;
    if (!text.empty())
    {
        cMidiParserReadTextMem source(text.c_str());
        file.read(&source); // a partly read file is used as far as it was read
    }
    if (mode == "fromHex")
    {
        const std::string path = args.at(2).asString();
        const std::string name = args.size() > 3 ? args[3].asString() : std::string();
        uint32_t flags = 0;
        if (args.size() > 4 && args[4].asBoolean())
            flags |= cMidiFile::kWriteNoTempo | cMidiFile::kWriteNoTimeSignature;
        if (!name.empty())
            flags |= cMidiFile::kWriteFirstTrackName;
        cMidiFilterMapWithModel* map = args.size() > 5 ? deliveredMidiFilterMap(intArg(args, 5)) : nullptr;
        if (map && !file.tracks.empty())
            map->filter().processEvents(0, file.tracks.front().events, true);
        const std::vector<uint8_t> bytes = fileBytes(file, flags, name.empty() ? nullptr : name.c_str());
        if (bytes.empty())
            failWith("SaveMidiFile Failed!");
        getTamberGlobals()->saveRawResource("user", path.c_str(), false, reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<uint32_t>(bytes.size()));
        return;
    }
    publishToSlot(file, fState->fStore, args.at(2).asString(), optionalIntArg(args, 3, 1));
    results.emplace_back(timeSignatureText(file));
    results.emplace_back(tempoBpm(file));
    results.emplace_back(file.tracks.empty() ? std::string() : std::string(file.tracks.front().name));
}

void cLuaGGUIWindow::procSaveMidiFileFromEvents(const LuaValueList& args, LuaValueList&)
{
    const Model::pStore& store = fState->fStore;
    const cSlotIds ids = slotIds(store, args.at(1).asString(), intArg(args, 2));
    const std::string path = args.at(3).asString();
    const std::string name = args.at(4).asString();
    const bool bare = args.size() > 5 && args[5].asBoolean();
    const std::vector<PlugWrap::cMidiEvent> events = readRecords<PlugWrap::cMidiEvent>(store, ids.events);
    const std::vector<uint32_t> timeSign = readRecords<uint32_t>(store, ids.timeSign);
    cMidiFile file;
    MidiEventsToMidiFile(events, file, timeSign, store->getFloat(ids.tempo), store->getFloat(ids.length));
    const uint32_t flags = bare ? 14u : 8u;
    const std::vector<uint8_t> bytes = fileBytes(file, flags, name.c_str());
    if (bytes.empty())
        failWith("Save Midi file from events Failed");
    getTamberGlobals()->saveRawResource("user", path.c_str(), false, reinterpret_cast<const char*>(bytes.data()),
                                        static_cast<uint32_t>(bytes.size()));
}

void cLuaGGUIWindow::procSetTrigPresetMidi(const LuaValueList& args, LuaValueList&)
{
    const std::string path = args.at(1).asString();
    const std::string domain = args.at(2).asString();
    const bool flat = args.at(3).asBoolean();
    const std::string prefix = args.at(4).asString();
    const std::string suffix = args.at(5).asString();
    const uint8_t softNote = static_cast<uint8_t>(args.at(6).asInteger());
    const uint8_t loudNote = static_cast<uint8_t>(args.at(7).asInteger());
    const int64_t threshold = args.at(8).asInteger();
    cMidiFile file = loadMidiFileResource(domain.c_str(), path.c_str(), flat);
    if (file.tracks.empty())
        return;
    const Model::pStore& store = fState->fStore;
    const int32_t lengthId = Model::getIdOrThrow(store, (prefix + "_LengthPPQ").c_str());
    const int32_t tempoId = Model::getIdOrThrow(store, (prefix + "_TempoBPM").c_str());
    const int32_t eventsId = Model::getIdOrThrow(store, (prefix + "_" + suffix).c_str());
    std::vector<PlugWrap::cMidiEvent> events = file.tracks.front().events;
    // The notes each channel and key's sounding note-ons became, first struck first: a note-off, whose velocity
    // says nothing of its note's, ends the note its note-on became.
    std::map<size_t, std::deque<uint8_t>> sounding;
    int64_t time = 0;
    for (PlugWrap::cMidiEvent& e : events)
    {
        const size_t slot = noteSlot(e);
        const auto struck = sounding.find(slot);
        if (PlugWrap::endsNote(e) && struck != sounding.end() && !struck->second.empty())
        {
            e.fData1 = struck->second.front();
            struck->second.pop_front();
        }
        else
        {
            e.fData1 = (loudNote == 0 || e.fData2 < threshold) ? softNote : loudNote;
            if (PlugWrap::startsNote(e))
                sounding[slot].push_back(e.fData1);
        }
        time += static_cast<uint32_t>(e.fSampleOffset); // a delta in the file's ticks
        e.fSampleOffset = saturatedInt32(time);
    }
    const int64_t end = events.empty() ? 0 : events.back().fSampleOffset;
    store->setFloat(lengthId, static_cast<float>((end / kPlayerTicksPerQuarterNote + 1) * kPlayerTicksPerQuarterNote));
    store->setFloat(tempoId, 60.0f);
    writeRecords(store, eventsId, events);
}

void cLuaGGUIWindow::procProcessMidiFile(const LuaValueList& args, LuaValueList&)
{
    // Every key is checked before anything is looked up or written.
    tSequencerFilterValues settings = defaultSequencerFilterValues();
    for (const auto& [key, value] : args.at(1).asTable())
    {
        const int32_t index = key.type() == LUA_TSTRING ? findSequencerFilterSetting(key.asString().c_str()) : -1;
        if (index < 0)
            failWith("processMidiFile paramparse Failed!");
        settings[static_cast<size_t>(index)] = saturatedFloat(value.asNumber());
    }
    const Model::pStore& store = fState->fStore;
    const cSlotIds source = slotIds(store, args.at(2).asString(), intArg(args, 3));
    const cSlotIds target = slotIds(store, args.at(4).asString(), intArg(args, 5));
    store->setFloat(target.tempo, store->getFloat(source.tempo));
    const std::vector<uint32_t> timeSign = readRecords<uint32_t>(store, source.timeSign);
    writeRecords(store, target.timeSign, timeSign);
    float length = store->getFloat(source.length);
    std::vector<PlugWrap::cMidiEvent> events = readRecords<PlugWrap::cMidiEvent>(store, source.events);
    int32_t numerator = 4;
    int32_t denominator = 4;
    if (timeSign.size() >= 2)
    {
        numerator = saturatedInt32(int64_t{timeSign[0]});
        denominator = saturatedInt32(int64_t{1} << (timeSign[1] & 31));
    }
    FilterAndUpdate(length, events, settings, numerator, denominator);
    store->setFloat(target.length, length);
    writeRecords(store, target.events, events);
}

void cLuaGGUIWindow::procSendMidiEvent(const LuaValueList& args, LuaValueList&)
{
    const Model::pStore& store = fState->fStore;
    const int32_t id = store->find(args.at(1).asString().c_str());
    if (id < 0)
        return;
    PlugWrap::cMidiEvent event;
    event.fSampleOffset = intArg(args, 2);
    event.fStatus = static_cast<uint8_t>(args.at(3).asInteger());
    event.fData1 = static_cast<uint8_t>(args.at(4).asInteger());
    event.fData2 = static_cast<uint8_t>(args.at(5).asInteger());
    event.fReserved = 0;
    if (cMidiFilterMapWithModel* map = args.size() > 6 ? deliveredMidiFilterMap(intArg(args, 6)) : nullptr)
    {
        if (!map->filter().mapNoteEvent(&event))
            return; // the map drops it: nothing is appended
        if (!map->filter().isBypassed())
            event.fStatus |= 0x0F;
    }
    // Per channel and key, the note-ons this object lost at its cap whose note-offs are still to come: those
    // note-offs go too, since their notes never sounded.
    std::vector<uint32_t>& owed = fState->fDroppedNoteOns[id];
    owed.resize(kNoteSlots, 0);
    size_t dropped = 0;
    if (PlugWrap::endsNote(event) && owed[noteSlot(event)] > 0)
    {
        --owed[noteSlot(event)];
        dropped = 1;
    }
    else
    {
        if (PlugWrap::endsChannelNotes(event))
            std::fill_n(owed.begin() + static_cast<std::ptrdiff_t>(noteSlot(event) / 128 * 128), 128, 0u);
        std::vector<size_t> newlyOwed;
        dropped = appendEventCapped(store, id, event, newlyOwed);
        for (const size_t slot : newlyOwed)
            ++owed[slot];
    }
    if (dropped == 0)
    {
        fState->fMidiDropNoted = false;
        return;
    }
    fState->fDroppedMidiEvents += dropped;
    if (!fState->fMidiDropNoted)
    {
        fState->fMidiDropNoted = true;
        trace("sendMidiEvent: %s holds %zu events nobody takes; the least harmful are dropped", args.at(1).asString().c_str(),
              kWaitingCap);
    }
}

void cLuaGGUIWindow::procCreateMidiFilterMap(const LuaValueList& args, LuaValueList& results)
{
    const std::string& prefix = args.at(1).asString();
    const std::string& table = args.at(2).asString();
    // A map follows its prefix's objects and its table alone: asked again for the same two, a script gets the map
    // it has, instead of one more filter and store observer that every idle delivers to.
    std::vector<std::pair<std::string, std::string>>& sources = fState->fMidiFilterMapSources;
    for (size_t k = 0; k < sources.size(); ++k)
    {
        if (sources[k].first == prefix && sources[k].second == table)
        {
            results.emplace_back(static_cast<int32_t>(k));
            return;
        }
    }
    if (fState->fMidiFilterMaps.size() >= kMaxMidiFilterMaps)
        TRACED_THROW(std::runtime_error("createMidiFilterMap: a window makes at most " +
                                        std::to_string(kMaxMidiFilterMaps) + " filter maps"));
    const int32_t handle = static_cast<int32_t>(fState->fMidiFilterMaps.size());
    fState->fMidiFilterMaps.push_back(std::make_shared<cMidiFilterMapWithModel>(fState->fStore, prefix + "_", table));
    sources.emplace_back(prefix, table);
    results.emplace_back(handle);
}

void cLuaGGUIWindow::procFilterMapMidiFile(const LuaValueList& args, LuaValueList&)
{
    const Model::pStore& store = fState->fStore;
    const int32_t handle = intArg(args, 1);
    const int32_t sourceId = Model::getIdOrThrow(store, args.at(2).asString().c_str());
    const int32_t targetId = Model::getIdOrThrow(store, args.at(3).asString().c_str());
    const int32_t lengthId = Model::getIdOrThrow(store, (args.at(4).asString() + "_LengthPPQ").c_str());
    const bool keyMapOnly = args.at(5).asBoolean();
    const float length = store->getFloat(lengthId);
    std::vector<PlugWrap::cMidiEvent> events = readRecords<PlugWrap::cMidiEvent>(store, sourceId);
    if (args.size() > 6 && !args[6].asString().empty())
        writeRecords(store, Model::getIdOrThrow(store, args[6].asString().c_str()), events);
    if (cMidiFilterMapWithModel* map = deliveredMidiFilterMap(handle))
        map->filter().processEvents(truncatedInt32(length), events, keyMapOnly);
    store->setFloat(lengthId, length);
    writeRecords(store, targetId, events);
}
