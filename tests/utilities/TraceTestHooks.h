#pragma once

#include <cstdint>
// The trace log's reset for tests. Defined in Trace.cpp beside the
// process-wide trace state it resets, which no header shows.

/** Closes the log and returns every process-wide trace item to its state at load. */
void resetTraceForTesting();

/** Sets the byte limit of a log file (until the next reset). */
void setLogFileLimitForTesting(uint64_t bytes);
