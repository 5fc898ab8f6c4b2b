#pragma once
// One loaded sample of a window's sample table, as the wave procedures keep it:
// the services' cache entry of the sample (decoded on first use, possibly
// unloaded and decoded again later) and the resource it was loaded from. A
// window's table is only appended to, one row per resource (loading the same
// one again answers its row), so an index names one resource for the window's
// whole life.

#include <memory>
#include <string>

class iSharedUserResource;

struct cSampleBufferEntry
{
    /** The sample's entry in the services' cache (type 2, sample data). */
    std::shared_ptr<iSharedUserResource> fEntry;
    std::string fDomain;
    /** The path as resolved when loading (the ".obac" twin when that is what exists). */
    std::string fPath;
    bool fFlat = false;
};
