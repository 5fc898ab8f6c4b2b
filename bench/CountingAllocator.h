#pragma once
// Counts every allocation of the benchmark program through the replaced global
// operator new, so a benchmark can show that its steady state allocates nothing.

#include <atomic>
#include <cstdint>

/** Allocations made through operator new since the program started. */
uint64_t benchAllocationCount();
