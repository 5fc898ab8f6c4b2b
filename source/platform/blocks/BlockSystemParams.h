#pragma once
// What a block factory receives, and the functions through which blocks make
// their store parameters. A block's keys are its prefix followed by the
// parameter name; new keys can join the set named after the prefix (the
// prefix without its last character, normally a "_") and "Set_State". A key
// that already exists (made by a script, restored from saved state, or by
// another block with the same prefix) keeps its value, metadata and sets.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/blocks/BlockSystemInterfaces.h"
#include "platform/model/Model.h"
#include "platform/model/ModelFloatParam.h"
#include "platform/model/ModelWraps.h"

/** The process-wide services object (defined with the global services). */
class iTamberGlobals;
/** Shared process-wide services. */
using pTamberGlobals = std::shared_ptr<iTamberGlobals>;

namespace Block
{

/**
 * What a block factory receives, copied by value into every block. Build it
 * with designated initialisers, so no two fields of one type can be given in
 * each other's place:
 *   cCreateArguments{.fPath = "Root/gain", .fTypeName = "cGain", .fStore = store, …}
 */
struct cCreateArguments
{
    /** Full path of the block ("Root/…" inside the engine's root graph). */
    std::string fPath{};
    /** Type name under which the factory makes it. */
    std::string fTypeName{};
    /** The instance's store. */
    Model::pStore fStore{};
    /** The owner's first queued handle: the block's own store listeners go on it. */
    Model::ObserverHandle fObserverHandle{};
    /** The owner's second queued handle: parameter wrappers bind to it. */
    Model::ObserverHandle fParamObserverHandle{};
    /** Put before every store key the block creates. */
    std::string fPrefix{};
    /** The block's argument text (meaning defined by each block type). */
    std::string fArgument{};
    /** New parameters also join "Set_State" (only together with fAddToPrefixSet). */
    bool fAddToStateSet = false;
    /** New parameters join the set named after the prefix. */
    bool fAddToPrefixSet = false;
    /** The process-wide services; may be empty. */
    pTamberGlobals fGlobals{};
    /** The drive manager; may be empty (blocks then stay unregistered). */
    pDriveManager fDriveManager{};
};

/** prefix + name. */
std::string makePrefixedName(const std::string& prefix, const std::string& name);

/** Binds param to float key prefix + name, made with defaultValue (and the ".AudioToGui" twin) when absent; returns its id. */
int32_t createParam(Model::cFloatWrap& param, const cCreateArguments& args, const char* name, bool withAudioToGui,
                    float defaultValue);

/**
 * Binds param to float key prefix + name, made with defaultValue when absent;
 * a new key joins the block's sets as the arguments ask; the key gets its
 * float metadata (identity scale 0 … 1, format "%f") unless it has some.
 * Returns its id.
 */
int32_t createParamWithMeta(Model::cFloatWrap& param, const cCreateArguments& args, const char* name,
                            float defaultValue);

/**
 * Binds a float parameter to key prefix + name described by metaText (written
 * as its metadata, and its default used, only when absent); a new key joins
 * the block's sets as the arguments ask. Makes no string object.
 */
void createStringParam(Model::cFloatParam& param, const cCreateArguments& args, const char* name,
                       const std::string& metaText);

} // namespace Block
