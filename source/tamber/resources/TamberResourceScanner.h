#pragma once
// The resource scanner: walks a resource domain's folder, into sub-folders and
// Brik packs, and reports every file to the actions registered with it, each
// action filtered by file extension. The walk's result is kept per domain in
// a process-wide cache, so the many clients that scan one domain read the disk
// once; a forced rescan, clearResourceScanCache or forgetResourceScan (which
// the services call after every write or removal in a domain, so that a file
// written is listed by every later scan) reads it again. A cached walk also
// keeps the folder it walked and the domain's ignored folder names it passed
// over: once the domain's text resolves to another folder (the domain was
// pointed elsewhere, or another resource instance resolves it), or its
// redirection rows, read again, name other folders to pass over, the next scan
// walks again.
//
// Result keys are (folder, name), UTF-8. folder is the path relative to the
// domain folder, each enclosing folder or pack followed by "/" ("" at the top;
// a pack keeps its extension: "x.brik/"). A sub-folder or pack is also
// reported as a catalog entry (folder + its name + "/", ""), and a pack file
// as a file too. Deliveries follow the byte order of (folder, name).
//
// Not walked: files whose names begin with "._", sub-folders and packs whose
// names begin with ".svn", ".git", "IGNORE" or a prefix the domain's
// redirection rows list, anything below depth 19 (the domain folder is 0), and
// a folder on disk (device and inode) that this walk has entered already, so
// links to a folder's own ancestors neither hang the walk nor multiply it.
// Links that lead out of the domain's folder are not listed at all (see
// TamberResourceCatalog.h).
//
// The scan mutex guards the cache and every walk; it is taken after the
// resource mutex of the services object and is not held while actions run,
// so an action may scan again.

#include <memory>
#include <string>
#include <vector>

#include "tamber/resources/TamberResourceCatalog.h"

class iIOResourceInstance;

/** Hears the entries of a scan. */
class iScanForResourcesAction
{
public:
    /** One entry: its folder and name (empty for a catalog entry) and its handle. */
    virtual void onResourceFound(const std::string& folder, const std::string& name,
                                 const cResourceFileHandle& handle) = 0;

protected:
    // The scanner never owns an action.
    ~iScanForResourcesAction() = default;
};

/** A scanner: actions with extension filters, and the scan that delivers to them. */
class iScanForResources
{
public:
    /** Adds action once per ';'-separated extension (null or empty: one record hearing every entry). */
    virtual void addAction(iScanForResourcesAction* action, const char* extensions) = 0;
    /** Scans domain (from the cache unless forceRescan; dontCache keeps a fresh walk out of it) and delivers to every record in order. */
    virtual void scan(iIOResourceInstance* resources, const char* domain, bool forceRescan, bool dontCache) = 0;

protected:
    // Owned through the shared pointer createScanForResources returns.
    ~iScanForResources() = default;
};

/** A new scanner without actions. */
std::shared_ptr<iScanForResources> createScanForResources();
/** Empties the process-wide scan cache, so the next scans read the disk again. */
void clearResourceScanCache();
/** Drops the cached walk of domain (its text as scans pass it): the next scan of it reads the disk. For writes. */
void forgetResourceScan(const char* domain);

/** An action collecting the names of the files it hears (catalog entries are skipped). */
class cFileScanner : public iScanForResourcesAction
{
public:
    /** Appends to out (which must outlive every scan reporting here): bare names when namesOnly, else folder + name. */
    cFileScanner(std::vector<std::string>* out, bool namesOnly) : out(out), namesOnly(namesOnly) {}
    virtual ~cFileScanner() = default;

    /** Appends the entry's name or folder + name; ignores the handle. */
    void onResourceFound(const std::string& folder, const std::string& name, const cResourceFileHandle& handle) override;

private:
    std::vector<std::string>* out;
    bool namesOnly;
};
