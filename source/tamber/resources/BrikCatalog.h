#pragma once
// The table of contents of a Brik pack, read once when the catalog is made and
// then unchanged, so any thread may search it. Entries are sorted by name,
// case ignored; a file entry opens as a layered stream, a folder entry as the
// catalog of its nested pack.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tamber/resources/BrikFormat.h"
#include "tamber/resources/BrikStreams.h"

class cBrikInternalSubCatalog;

/** The entries of one pack. */
class cBrikCatalog
{
public:
    /** Reads and checks the pack held by stream (not owned; kept alive by the caller). */
    explicit cBrikCatalog(iBrikInputStream* stream);
    virtual ~cBrikCatalog();

    /** Number of entries. */
    int32_t getCount() const;
    /** A copy of entry index (0 to getCount() - 1) of the sorted list. */
    cBrikEntryInfo getEntry(int32_t index) const;
    /** Index of the entry named name (case ignored), or -1. */
    int32_t find(const std::wstring& name) const;
    /** A window over entry index's stored bytes. */
    std::unique_ptr<cBrikPartialInputStream> openPartialStream(int32_t index) const;
    /** The catalog of folder entry index's nested pack. */
    std::unique_ptr<cBrikInternalSubCatalog> openSubCatalog(int32_t index) const;
    /** The decoded contents of file entry index. */
    std::unique_ptr<cBrikInternalFileInputStream> openFile(int32_t index) const;

    /** The stream the pack is read from. */
    iBrikInputStream* getStream() const noexcept { return stream; }
    /** How many folders enclose this pack (0 for a pack file). */
    int getDepth() const noexcept { return depth; }

protected:
    /** Reads the pack held by stream, shared with the windows of its entries, as a folder depth levels deep. */
    cBrikCatalog(std::shared_ptr<iBrikInputStream> stream, int depth);

private:
    /** Reads, checks and sorts the table of contents. */
    void readTableOfContents();
    /** Marks folder entries that cannot be a proper part of this pack. */
    void checkFolderRanges();

    iBrikInputStream* stream;
    std::shared_ptr<iBrikInputStream> streamOwner; // set for nested packs
    int depth;
    std::vector<cBrikEntryInfo> entries;
    int64_t packSize = 0;
    int64_t dataEnd = 0;              // where the table of contents begins
    std::vector<bool> unusableFolder; // by entry index
};

/** The catalog of a nested pack. It shares ownership of the window it reads, and the windows of
 *  its own entries share it in turn, so everything opened from it stays usable as long as the
 *  outermost pack's stream lives. */
class cBrikInternalSubCatalog : public cBrikCatalog
{
public:
    /** Reads the pack held by entry, a folder depth levels deep. */
    cBrikInternalSubCatalog(std::shared_ptr<cBrikPartialInputStream> entry, int depth);
};
