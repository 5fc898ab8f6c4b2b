#pragma once
// What the sample manager tests read directly: the jobs queued in its load ring.

#include <cstdint>

#include "tamber/samples/AESampleManager.h"

/** The sample manager's friend for tests. */
struct cAESampleManagerTestAccess
{
    /** Before Start only: takes up to count queued jobs out of the load ring. */
    static int32_t popJobs(scAESampleManager& manager, int32_t count, cAESampleLoadJob* out)
    {
        return manager.fLoadRing.pop(count, out);
    }
};
