#pragma once
// A named block of memory that GUI scripts of every instance of the user share,
// in this process and others: one text that ends at its first zero byte. A
// window keeps one record per block name it has touched, with the block open
// and, once it exists, mapped, for the window's life.

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>

namespace boost::interprocess
{
class shared_memory_object;
class mapped_region;
} // namespace boost::interprocess

/** One shared memory block a window has opened, by the name scripts give it. */
class cSharedMemoryData
{
public:
    /** The size of a block this program makes. */
    static constexpr size_t kBlockBytes = 20000;

    /**
     * Opens the block name: with size 0 for reading, only when the system has it (else the interprocess error
     * not_found_error); with a size of 1 or more for reading and writing, made with mode 0600 when missing.
     * Logs "new %s, %d" in verbose mode.
     */
    cSharedMemoryData(const std::string& name, size_t size);
    ~cSharedMemoryData();
    cSharedMemoryData(cSharedMemoryData&&) noexcept;
    cSharedMemoryData& operator=(cSharedMemoryData&&) noexcept;

    /**
     * The block's bytes, mapped on the first call and kept: with size 0, read only and empty while the block has no
     * bytes; otherwise readable and writable, a block of 0 bytes first sized to size and given a zero first byte.
     */
    std::span<char> open(size_t size);
    /** True when the record was opened for writing. */
    bool isWritable() const noexcept { return writable; }

    /**
     * The block name's bytes through the record in blocks, made there when missing (logging "Created shared memory:
     * %s" in verbose mode); a record made read only is opened again for writing when size asks to write. With size
     * 0 and no such block, empty, and no record is kept. Interprocess errors throw std::runtime_error naming the
     * block.
     */
    static std::span<char> getOrCreate(std::map<std::string, cSharedMemoryData>& blocks, const std::string& name,
                                       size_t size);
    /** The system's name of the block scripts call name: "tamber-" + the user id + "-" + the name escaped. */
    static std::string systemName(const std::string& name);
    /** Removes the block scripts call name from the system (those that have it mapped keep their mapping). */
    static bool remove(const std::string& name);

private:
    std::shared_ptr<boost::interprocess::shared_memory_object> object;
    std::shared_ptr<boost::interprocess::mapped_region> region;
    bool writable = false;
};
