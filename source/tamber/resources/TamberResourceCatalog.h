#pragma once
// Resource catalogs: read-only indexed lists of named entries over a folder on
// disk or over a Brik pack. An entry is a file or itself a catalog (a
// sub-folder, a pack file lying in a folder, or a folder entry of a pack).
// Catalogs are immutable once built and may be read from any thread.
//
// Names are wide strings (one code point per character). find ignores case
// (each character lower-cased with tolower), in folders and packs alike.
// Index arguments are not range-checked: pass 0 to getCount() - 1.
//
// Folder catalogs never reach outside their domain: a symbolic link whose
// target lies outside the domain's folder (or nowhere) is left out of the
// listing, with a log line, and never opened. The domain's folder itself may
// be a link; it is resolved once, when openResourceCatalog opens it.

#include <cstdint>
#include <memory>
#include <string>

#include "tamber/resources/TamberResourceStream.h"

class iIOResourceInstance;

/** Longest entry name getName writes; its buffer holds this many characters plus a zero. */
constexpr int32_t kResourceNameMaxLength = 511;

/** A read-only list of named entries over a folder or a pack. */
class iRZResourceCatalog
{
public:
    /** Number of entries. */
    virtual int32_t getCount() = 0;
    /** Writes the entry's name, at most 511 characters and a zero, into buffer (512 characters). */
    virtual void getName(int32_t index, wchar_t* buffer) = 0;
    /** The entry's modification time, seconds since 1970-01-01 UTC. */
    virtual uint32_t getModifiedTime(int32_t index) = 0;
    /** Writes the entry's byte offset in the file holding it; folder entries also write their path (at most bufferLength characters and a zero). */
    virtual void getFileLocation(int32_t index, uint32_t* offsetHigh, uint32_t* offsetLow, uint32_t bufferLength,
                                 wchar_t* buffer) = 0;
    /** Index of the entry named name (case ignored), or -1. */
    virtual int32_t find(const wchar_t* name) = 0;
    /** True when the entry opens as a catalog. */
    virtual bool isCatalog(int32_t index) = 0;
    /** A new catalog over the entry, owned by the caller; null when it cannot be opened. */
    virtual iRZResourceCatalog* openCatalog(int32_t index) = 0;
    /** A new stream over the entry, owned by the caller; null when it cannot be opened. */
    virtual iRZResourceInputStream* openStream(int32_t index) = 0;
    virtual ~iRZResourceCatalog() = default;
};

/** Shared pointer to a resource catalog. */
using pResourceCatalog = std::shared_ptr<iRZResourceCatalog>;

/** The handle of one catalog entry: the catalog (kept alive) and the entry's index. */
class cResourceFileHandle
{
public:
    /** The empty handle (no catalog, index -1). */
    cResourceFileHandle() = default;
    /** The handle of entry index of catalog. */
    cResourceFileHandle(pResourceCatalog catalog, int32_t index) : catalog(std::move(catalog)), index(index) {}

    /** True when the handle names a catalog. */
    bool isValid() const noexcept { return catalog != nullptr; }
    /** The catalog holding the entry. */
    pResourceCatalog getCatalog() const { return catalog; }
    /** The entry's index in its catalog. */
    int32_t getIndex() const noexcept { return index; }
    /** The entry's name. */
    std::wstring getName() const;
    /** A new stream over the entry, owned by the caller; throws xRZException "Could not open file (<name>)". */
    iRZResourceInputStream* openStream() const;

private:
    pResourceCatalog catalog;
    int32_t index = -1;
};

/** The catalog of the folder (or pack file) that the resource instance gives for name taken as a domain; empty
 *  when that path does not exist. Throws xRZException "Could not open catalog (<name>)" when it exists but
 *  cannot be opened. */
pResourceCatalog openResourceCatalog(iIOResourceInstance* resources, const std::string& name);
