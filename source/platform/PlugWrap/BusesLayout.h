#pragma once
// Which channel layouts the plug-in offers a host is product data: the app
// resource "BusesLayout.lua" returns a list of layouts, each a list of input
// buses and output buses. This is the parsed list, read once per process, plus
// the two questions the host wrapper asks of it (the bus description for its
// constructor, and whether a proposed layout is supported), kept free of the
// plug-in framework so the wrapper only translates types.
//
// Script form: return { { ["in"] = { { "Input", "stereo", true, false } },
//                          out = { { "Output", "stereo", true, false } } } }
// A bus is { name, channel type ("stereo", "mono", "any"; anything else allows
// neither), active by default, may be disabled }. Tables are taken in
// ascending key order. The chunk runs in a bare Lua state (no libraries) with
// an instruction and a memory limit.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utilities/OrboThreads.h"

/** Name of the app resource that lists the layouts. */
inline constexpr const char* kBusLayoutResourceName = "BusesLayout.lua";

/** One bus of a supported layout. */
struct cBusEntry
{
    /** Bus name shown to the host. */
    std::string name;
    /** The bus starts enabled. */
    bool activeByDefault = false;
    /** The bus may have no channels. */
    bool mayBeDisabled = false;
    /** The bus may have two channels. */
    bool allowsStereo = false;
    /** The bus may have one channel. */
    bool allowsMono = false;
};

/** One supported layout. */
struct cBusLayout
{
    /** Input buses in file order. */
    std::vector<cBusEntry> inputs;
    /** Output buses in file order. */
    std::vector<cBusEntry> outputs;
    /** Sum over the inputs of 2 for a bus that allows stereo, else 1. */
    int32_t inputChannels = 0;
    /** The same over the outputs. */
    int32_t outputChannels = 0;
};

using cBusLayoutList = std::vector<cBusLayout>;

/** The product's message when "BusesLayout.lua" gives no layouts (wherever that is found). */
inline constexpr const char* kBusLayoutsEmptyMessage = "BusLayouts specification is empty";
/** The product's message when "BusesLayout.lua" cannot be found. */
inline constexpr const char* kBusLayoutsMissingMessage = "Could not find the bus layouts file \"BusesLayout.lua\"!";
using pBusLayoutList = std::shared_ptr<const cBusLayoutList>;

/** The script text and the chunk name it runs under (the resource's full path). */
struct cBusLayoutScript
{
    std::string text;
    std::string chunkName;
};

/** Reads "BusesLayout.lua"; an empty result means the resource does not exist. May throw. */
using tBusLayoutReader = std::function<std::optional<cBusLayoutScript>()>;

/** Runs a layout script and builds its list; throws std::runtime_error / std::out_of_range on a bad script. */
cBusLayoutList parseBusLayouts(std::string_view scriptText, const std::string& chunkName);

/** A list built once and then shared; a failed build leaves it empty so the next call tries again. */
class cBusLayoutCache
{
public:
    /** The list, built from the reader on the first successful call; later calls ignore the reader. */
    pBusLayoutList get(const tBusLayoutReader& reader);

private:
    OrboThreads::Mutex mutex;
    pBusLayoutList list;
};

/** The process-wide list; the first successful call builds it from the reader. */
pBusLayoutList readBusLayouts(const tBusLayoutReader& reader);

/** One bus of the description the host wrapper gives its processor base. */
struct cBusProperties
{
    std::string name;
    /** 2 (stereo) or 1 (mono). */
    int32_t channels = 0;
    bool activeByDefault = false;
};

/** The host-facing bus description: what the wrapper turns into its framework's bus properties. */
struct cBusesProperties
{
    std::vector<cBusProperties> inputs;
    std::vector<cBusProperties> outputs;
};

/** The description of the first layout: stereo for buses that allow it, else mono. Throws std::out_of_range on an empty list. */
cBusesProperties buildBusesProperties(const cBusLayoutList& layouts);

/** A layout the host proposes: the channel count of each bus (0 = disabled). */
struct cBusesLayoutProposal
{
    std::vector<int32_t> inputs;
    std::vector<int32_t> outputs;
};

/** Whether some layout of the list, tried in order, supports the proposal. */
bool isBusesLayoutSupported(const cBusLayoutList& layouts, const cBusesLayoutProposal& proposal);
