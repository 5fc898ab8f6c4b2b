#pragma once
// What the MIDI blocks' tests share: a store with the engine's host objects
// and create arguments for a block on it.

#include <string>

#include "../blocks/BlockTestBlocks.h"
#include "platform/blocks/BlockDriveManager.h"

namespace MidiTest
{

/** A store holding the host objects the engine makes (120 bpm, stopped, 4/4). */
inline Model::pStore makeHostStore(int capacity = 500)
{
    const Model::pStore store = Model::createStore(capacity);
    const struct
    {
        const char* name;
        float value;
    } objects[] = {{"TimeStamp", 0.0f},         {"SampleRate", 48000.0f},        {"HostTempo", 120.0f},
                   {"HostIsPlaying", 0.0f},     {"HostPosition", 0.0f},          {"HostFirstBeatOffset", 0.0f},
                   {"HostPositionBeat", 0.0f},  {"HostResyncBeatPosition", 0.0f}, {"HostResyncTimeStamp", 0.0f},
                   {"HostTimeSignRatio", 1.0f}, {"FreeRunningMode", 0.0f}};
    for (const auto& object : objects)
        store->setFloat(store->create(object.name, Model::kTypeFloat), object.value);
    return store;
}

/** Create arguments of a block at Root/<name> with prefix <name>_ on store. */
inline Block::cCreateArguments makeArgs(const Model::pStore& store, const std::string& name,
                                        const std::string& argument = "",
                                        const Block::pDriveManager& driveManager = nullptr)
{
    Block::cCreateArguments args = BlockTest::makeArgs("Root/" + name, argument, store);
    args.fPrefix = name + "_";
    args.fDriveManager = driveManager;
    return args;
}

/** Writes a float object, made when absent. */
inline void set(const Model::pStore& store, const std::string& name, float value)
{
    store->setFloat(store->create(name.c_str(), Model::kTypeFloat), value);
}

/** A float object's value. */
inline float get(const Model::pStore& store, const std::string& name)
{
    return store->getFloat(store->find(name.c_str()));
}

} // namespace MidiTest
