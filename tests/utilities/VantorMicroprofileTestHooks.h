#pragma once
// The profiler's reset for tests. Defined in VantorMicroprofile.cpp beside the
// process-wide profiling state it resets, which no header shows.

namespace VantorMicroprofile
{
/** Profiling off, no tokens, no frames; this thread's depth and open scopes cleared. */
void resetForTesting();
} // namespace VantorMicroprofile
