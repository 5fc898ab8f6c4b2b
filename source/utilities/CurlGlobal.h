#pragma once
// Process-wide libcurl set-up: every HTTP client of the process needs it done
// once before its first request. The global services object calls these in
// its constructor and destructor; libcurl counts the pairs itself.

/** Initialises libcurl for the process with all features; throws std::runtime_error when libcurl refuses. */
void curlGlobalInit();
/** Undoes one curlGlobalInit. */
void curlGlobalCleanup();
