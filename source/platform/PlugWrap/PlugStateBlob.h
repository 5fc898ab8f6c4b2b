#pragma once
// The state blob the host stores for the plug-in: the magic "TAMB" followed by
// each key and value of the plug's state map as NUL-terminated texts, in key
// order. The first pair, "#EntryCount" and the number of pairs after it in
// decimal, lets a reader tell a blob cut between two pairs from a complete one:
// without it such a cut would restore the pairs before it and put every later
// member to its default. Blobs written without that pair still load (as the
// pairs they hold), and older readers take it as a member they do not know and
// skip it. No version or checksum; the state map itself carries the product
// identity.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/PlugWrap/PlugInterfaces.h"

namespace PlugWrap
{

/** What reading a blob gave: the state map, or the reason it was refused. */
struct cStateBlobReading
{
    /** True when keys and values paired up; state is then valid (possibly empty). */
    bool accepted = false;
    /** The map read from the blob (a repeated key keeps its last value). */
    tPlugState state;
    /** The refusal line when not accepted, e.g. "setStateInformation Failed, to small". */
    std::string refusal;
};

/** The key of the leading pair that counts the pairs after it. */
inline constexpr const char* kStateBlobEntryCountKey = "#EntryCount";

/** Appends the blob for a state map to out: magic, entry count, then the map's pairs. */
void writeStateBlob(const tPlugState& state, std::vector<uint8_t>& out);

/** Reads a blob; never throws for malformed input. */
cStateBlobReading readStateBlob(std::span<const uint8_t> blob);

/** Appends the plug's state as a blob; nothing without a plug. */
void saveStateBlob(iPlug* plug, std::vector<uint8_t>& out);

/** Hands a blob's map to the plug when it reads completely; true when applied. Refusals are traced in verbose mode and leave the plug untouched. */
bool restoreStateBlob(iPlug* plug, const void* data, int size);

} // namespace PlugWrap
