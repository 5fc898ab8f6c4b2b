// Procedures over the same-named store objects of every plug-in instance in
// the process (set, get, merge recorded MIDI), and two that prepare MIDI data
// for this instance: the recorded-event list from a MIDI text, and a queued
// key-trigger record. All run on the message thread.

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/MidiTrigBlock.h"
#include "platform/model/ModelSets.h"
#include "tamber/beats/MidiTextMerge.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;
using LuaBind::LuaValueMap;

constexpr size_t kRecordBytes = sizeof(Block::cKeyTrigRecord);
constexpr size_t kSettings = Block::cMidiTrigBlock::kMaxNotes;

/** The store id named by argument 1; "No such model param: <name>" when the store lacks it. */
int namedId(const Model::pStore& store, const char* procedure, const LuaValueList& args)
{
    cLuaGGUIWindow::requireArgument(procedure, args, 1);
    return Model::getIdOrThrow(store, args[1].asString().c_str());
}

/**
 * Appends record to the key-trigger object id, keeping the newest records the block takes at once. Read, append
 * and write are one compare-and-set against the block, which copies and empties the object on the audio thread:
 * when the block took the records meanwhile, the append starts again from what the object holds now.
 */
void appendKeyTrigRecord(const Model::pStore& store, int id, const std::array<char, kRecordBytes>& record)
{
    constexpr size_t kKeptBytes = Block::cMidiTrigBlock::kRecordReserve * kRecordBytes;
    std::vector<char> current;
    std::vector<char> next;
    for (;;)
    {
        if (store->getType(id) != Model::kTypeString)
        {
            // A number is no queue the block reads: the record replaces it.
            store->setString(id, record.data(), static_cast<int>(kRecordBytes));
            return;
        }
        const int size = store->getStringSize(id);
        current.resize(static_cast<size_t>(size) + 1);
        // One byte more than the size read: a value that grew meanwhile shows in the count.
        if (store->copyString(id, current.data(), size + 1) != size)
            continue;
        // Whole records only; the oldest go when more are queued than the block takes at once.
        const size_t whole = static_cast<size_t>(size) / kRecordBytes * kRecordBytes;
        const size_t first = whole + kRecordBytes > kKeptBytes ? whole + kRecordBytes - kKeptBytes : 0;
        next.assign(current.begin() + static_cast<std::ptrdiff_t>(first),
                    current.begin() + static_cast<std::ptrdiff_t>(whole));
        next.insert(next.end(), record.begin(), record.end());
        const Model::eCompareAndSet done = store->compareAndSetString(id, current.data(), size, next.data(),
                                                                      static_cast<int>(next.size()));
        if (done == Model::eCompareAndSet::kSet)
            return;
        if (done == Model::eCompareAndSet::kBusy)
            std::this_thread::yield();
    }
}
} // namespace

void cLuaGGUIWindow::registerCrossInstanceProcs()
{
    registerMemberProc("mergeMidiOfAllPlugInstances", &cLuaGGUIWindow::procMergeMidiOfAllPlugInstances, false);
    registerMemberProc("setRecordedMidiEventsFromMidiText", &cLuaGGUIWindow::procSetRecordedMidiEventsFromMidiText,
                       false);
    registerMemberProc("setInAllInstances", &cLuaGGUIWindow::procSetInAllInstances, false);
    registerMemberProc("getFromAllInstances", &cLuaGGUIWindow::procGetFromAllInstances, false);
    registerMemberProc("setKeyTrig", &cLuaGGUIWindow::procSetKeyTrig, false);
}

void cLuaGGUIWindow::procMergeMidiOfAllPlugInstances(const LuaValueList& args, LuaValueList& results)
{
    const Model::pStore& store = fState->fStore;
    const int id = namedId(store, "mergeMidiOfAllPlugInstances", args);
    const int instances = store->getInstanceCount();
    if (instances >= 2)
    {
        std::vector<std::string> texts;
        store->getStringAllInstances(id, texts);
        std::vector<char> merged;
        // Only the calling instance's object takes the merged file.
        if (mergeMidiTexts(texts, merged))
            store->setString(id, merged.data(), static_cast<int>(merged.size()));
    }
    results.emplace_back(instances);
}

void cLuaGGUIWindow::procSetRecordedMidiEventsFromMidiText(const LuaValueList& args, LuaValueList&)
{
    requireArgument("setRecordedMidiEventsFromMidiText", args, 1);
    std::vector<uint8_t>& events = fState->fRecordedMidiBuffer;
    midiTextToAbsoluteEvents(args[1].asString().c_str(), events);
    fState->fStore->setString(fState->fRecordedMidiEventsId, reinterpret_cast<const char*>(events.data()),
                              static_cast<int>(events.size()));
}

void cLuaGGUIWindow::procSetInAllInstances(const LuaValueList& args, LuaValueList&)
{
    const Model::pStore& store = fState->fStore;
    const int id = namedId(store, "setInAllInstances", args);
    requireArgument("setInAllInstances", args, 2);
    if (args[2].type() == LUA_TSTRING)
        store->setStringAllInstances(id, args[2].asString().c_str());
    else
        store->setFloatAllInstances(id, static_cast<float>(args[2].asNumber()));
}

void cLuaGGUIWindow::procGetFromAllInstances(const LuaValueList& args, LuaValueList& results)
{
    const Model::pStore& store = fState->fStore;
    const int id = namedId(store, "getFromAllInstances", args);
    LuaValueMap table;
    if (store->getType(id) == Model::kTypeString)
    {
        std::vector<std::string> texts;
        store->getStringAllInstances(id, texts);
        for (size_t i = 0; i < texts.size(); ++i)
            table[LuaValue(i + 1)] = LuaValue(texts[i]);
    }
    else
    {
        std::vector<float> values;
        store->getFloatAllInstances(id, values);
        for (size_t i = 0; i < values.size(); ++i)
            table[LuaValue(i + 1)] = LuaValue(values[i]);
    }
    results.emplace_back(std::move(table));
}

void cLuaGGUIWindow::procSetKeyTrig(const LuaValueList& args, LuaValueList&)
{
    const int id = namedId(fState->fStore, "setKeyTrig", args);
    requireArgument("setKeyTrig", args, 2);
    // The key, then the settings given; each reduced to its low 8 bits, the missing ones 0, the extra ones ignored.
    std::array<char, kRecordBytes> record{};
    for (size_t i = 0; i <= kSettings && 2 + i < args.size(); ++i)
        if (args[2 + i].type() != LUA_TNIL)
            record[i] = static_cast<char>(static_cast<uint8_t>(args[2 + i].asInteger() & 0xFF));
    appendKeyTrigRecord(fState->fStore, id, record);
}
