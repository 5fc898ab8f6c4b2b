/*
 * Turns the positional values of a script call into the arguments for making a block: read picks
 * them out by index, and toArguments joins them with the store, handles and services its caller
 * supplies.
 */
#include "tamber/engine/CreateBlockCall.h"

const LuaBind::LuaValue& argumentOrNil(const LuaBind::LuaValueList& args, size_t index)
{
    // Static, so the reference returned for a missing element outlives the call; one to a present
    // element is valid only as long as args holds it.
    static const LuaBind::LuaValue nil;
    return index < args.size() ? args[index] : nil;
}

cCreateBlockCall cCreateBlockCall::read(const LuaBind::LuaValueList& args)
{
    cCreateBlockCall call;
    call.fName = argumentOrNil(args, 1).asString();
    call.fTypeName = argumentOrNil(args, 2).asString();
    call.fArgument = argumentOrNil(args, 3).asString();
    call.fPrefix = argumentOrNil(args, 4).asString();
    // A flag left out keeps its default of true: with six values this one is read and
    // fAddToPrefixSet stays true.
    if (args.size() >= 6)
        call.fAddToStateSet = args[5].asBoolean();
    if (args.size() >= 7)
        call.fAddToPrefixSet = args[6].asBoolean();
    return call;
}

Block::cCreateArguments cCreateBlockCall::toArguments(const Model::pStore& store,
                                                      const Model::ObserverHandle& observerHandle,
                                                      const Model::ObserverHandle& paramObserverHandle,
                                                      const pTamberGlobals& globals,
                                                      const Block::pDriveManager& driveManager) const
{
    // Designated initializers must keep the member order of cCreateArguments; a fName of "A" gives
    // the path "Root/A".
    return Block::cCreateArguments{.fPath = "Root/" + fName,
                                   .fTypeName = fTypeName,
                                   .fStore = store,
                                   .fObserverHandle = observerHandle,
                                   .fParamObserverHandle = paramObserverHandle,
                                   .fPrefix = fPrefix,
                                   .fArgument = fArgument,
                                   .fAddToStateSet = fAddToStateSet,
                                   .fAddToPrefixSet = fAddToPrefixSet,
                                   .fGlobals = globals,
                                   .fDriveManager = driveManager};
}
