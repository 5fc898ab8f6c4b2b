#pragma once
// A script's createBlock call as both the audio boot script and the window's
// GUI scripts make it: name, block type, argument text, prefix, then the two
// optional set flags. The argument text comes before the prefix in the call
// and after it in Block::cCreateArguments.

#include <cstddef>
#include <string>

#include "platform/blocks/BlockSystemParams.h"
#include "tamber/lua/LuaBindingValue.h"

/** Element index of a script call's values; a missing element counts as nil. */
const LuaBind::LuaValue& argumentOrNil(const LuaBind::LuaValueList& args, size_t index);

/** The values of one createBlock call. */
struct cCreateBlockCall
{
    std::string fName;
    std::string fTypeName;
    std::string fArgument;
    std::string fPrefix;
    bool fAddToStateSet = true;
    bool fAddToPrefixSet = true;

    /**
     * Reads positions 1 to 4 as texts (a missing one reads as nil and raises the type mismatch), position 5
     * when the call holds six values counting the name, position 6 when it holds seven.
     */
    static cCreateBlockCall read(const LuaBind::LuaValueList& args);

    /** The arguments that make the block at "Root/" + name with the given owner's store and services. */
    Block::cCreateArguments toArguments(const Model::pStore& store, const Model::ObserverHandle& observerHandle,
                                        const Model::ObserverHandle& paramObserverHandle,
                                        const pTamberGlobals& globals,
                                        const Block::pDriveManager& driveManager) const;
};
