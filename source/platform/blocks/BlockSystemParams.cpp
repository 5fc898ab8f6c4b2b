/*
 * Joins a block's prefix and a parameter name into a store key, then binds the caller's wrapper to
 * that key through the owner's parameter handle. The two functions that also register metadata
 * look the key up before anything can create it, and use the answer to decide whether it may join
 * sets.
 */
#include "platform/blocks/BlockSystemParams.h"

#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"

namespace Block
{

namespace
{

// The set a block's new parameters join: named after the prefix without its
// last character ("Comp_" -> "Set_Comp"; an empty prefix gives "Set_").
std::string prefixSetName(const std::string& prefix)
{
    // The last character is cut whatever it is: "Comp_" gives "Comp", but "Comp" would give "Com".
    return prefix.empty() ? std::string() : prefix.substr(0, prefix.size() - 1);
}

bool keyIsAbsent(const cCreateArguments& args, const std::string& key)
{
    return args.fStore->find(key.c_str()) < 0;
}

} // namespace

std::string makePrefixedName(const std::string& prefix, const std::string& name)
{
    return prefix + name;
}

// Registers no metadata and ignores both set flags in args.
int32_t createParam(Model::cFloatWrap& param, const cCreateArguments& args, const char* name, bool withAudioToGui,
                    float defaultValue)
{
    const std::string key = makePrefixedName(args.fPrefix, name);
    const int32_t id = findOrCreateParam(args.fStore, key.c_str(), defaultValue, withAudioToGui);
    param.init(args.fStore, id, args.fParamObserverHandle, defaultValue);
    return id;
}

int32_t createParamWithMeta(Model::cFloatWrap& param, const cCreateArguments& args, const char* name,
                            float defaultValue)
{
    const std::string key = makePrefixedName(args.fPrefix, name);
    // Must come before findOrCreateParam, after which a new key looks like an old one.
    const bool absent = keyIsAbsent(args, key);
    const int32_t id = findOrCreateParam(args.fStore, key.c_str(), defaultValue, false);
    param.init(args.fStore, id, args.fParamObserverHandle, defaultValue);
    // Runs for existing keys too; absent holds back only the two set flags.
    Model::registerParam(args.fStore, args.fAddToPrefixSet && absent, prefixSetName(args.fPrefix), key,
                         args.fAddToStateSet && absent, defaultValue);
    return id;
}

void createStringParam(Model::cFloatParam& param, const cCreateArguments& args, const char* name,
                       const std::string& metaText)
{
    const std::string key = makePrefixedName(args.fPrefix, name);
    // Asked before init, which may create the key.
    const bool absent = keyIsAbsent(args, key);
    param.init(args.fStore, key.c_str(), -1, args.fParamObserverHandle, metaText, false, false);
    // The default is in metaText, already given to init, so no number is passed here.
    Model::registerParam(args.fStore, args.fAddToPrefixSet && absent, prefixSetName(args.fPrefix), key,
                         args.fAddToStateSet && absent, Model::kNoMetaValue);
}

} // namespace Block
