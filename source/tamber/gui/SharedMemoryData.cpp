/*
 * Opens named shared memory in two stages: constructing a record opens or makes the system object,
 * and the first successful open maps it. Scripts' requests go through getOrCreate, which finds or
 * adds the record in the caller's map, swaps a read-only one for a writable one when needed, and
 * then maps it. A size of 0 means reading throughout; any other size means writing.
 */
#include "tamber/gui/SharedMemoryData.h"

#include <stdexcept>
#include <unistd.h>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "tamber/resources/TamberResourcesFiles.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace bip = boost::interprocess;

namespace
{
// Only the user's own processes may read or write a block.
constexpr unsigned kBlockMode = 0600;
} // namespace

cSharedMemoryData::cSharedMemoryData(const std::string& name, size_t size) : writable(size > 0)
{
    if (gTraceFlag)
        trace("new %s, %d", name.c_str(), static_cast<int>(size));
    const std::string system = systemName(name);
    if (writable)
        object = std::make_shared<bip::shared_memory_object>(bip::open_or_create, system.c_str(), bip::read_write,
                                                             bip::permissions(kBlockMode));
    else
        object = std::make_shared<bip::shared_memory_object>(bip::open_only, system.c_str(), bip::read_only);
}

cSharedMemoryData::~cSharedMemoryData() = default;
// The source loses its object and mapping but keeps its writable flag, so it must not be opened
// afterwards.
cSharedMemoryData::cSharedMemoryData(cSharedMemoryData&&) noexcept = default;
cSharedMemoryData& cSharedMemoryData::operator=(cSharedMemoryData&&) noexcept = default;

std::span<char> cSharedMemoryData::open(size_t size)
{
    if (!region)
    {
        bip::offset_t current = 0;
        const bool known = object->get_size(current);
        // No mapping is stored here, so a later call looks again and finds bytes another process
        // has added meanwhile.
        if (size == 0 && (!known || current <= 0))
            return {};
        const bool made = current <= 0;
        if (made)
            object->truncate(static_cast<bip::offset_t>(size));
        // Maps the whole object, so size matters only for an empty block: asking for 100 bytes of
        // an existing 20000-byte block yields all 20000.
        region = std::make_shared<bip::mapped_region>(*object, writable ? bip::read_write : bip::read_only);
        if (made && region->get_size() > 0)
            static_cast<char*>(region->get_address())[0] = '\0';
    }
    return {static_cast<char*>(region->get_address()), region->get_size()};
}

// Spans point into the record's mapping; replacing a read-only record drops that mapping, so spans
// obtained from it earlier must not be used.
std::span<char> cSharedMemoryData::getOrCreate(std::map<std::string, cSharedMemoryData>& blocks,
                                               const std::string& name, size_t size)
{
    try
    {
        auto found = blocks.find(name);
        if (found == blocks.end())
        {
            try
            {
                found = blocks.emplace(name, cSharedMemoryData(name, size)).first;
            }
            catch (const bip::interprocess_exception& e)
            {
                // Reading a block nobody made finds nothing and leaves nothing behind.
                if (size == 0 && e.get_error_code() == bip::not_found_error)
                    return {};
                // Goes on to the outer handler, which adds the block's name.
                throw;
            }
            if (gTraceFlag)
                trace("Created shared memory: %s", name.c_str());
        }
        else if (size > 0 && !found->second.isWritable())
        {
            // A block first read is opened again for writing: its read-only mapping cannot take a write.
            found->second = cSharedMemoryData(name, size);
        }
        return found->second.open(size);
    }
    catch (const bip::interprocess_exception& e)
    {
        TRACED_THROW(std::runtime_error("shared memory " + name + ": " + e.what()));
    }
}

std::string cSharedMemoryData::systemName(const std::string& name)
{
    // The effective user id keeps equal script names of different users apart.
    return "tamber-" + std::to_string(static_cast<unsigned long>(geteuid())) + "-" + escapeFileName(name);
}

bool cSharedMemoryData::remove(const std::string& name)
{
    // Existing records are untouched: they still reach the old memory, while a later creation
    // under this name makes a separate block.
    return bip::shared_memory_object::remove(systemName(name).c_str());
}
