#pragma once
// The sample loader's registration reset for tests. Defined in
// TamberSampleData.cpp beside the once-per-process flag it clears, which no
// header shows.

/** Lets the next registerSampleResourceLoader run again (tests that empty the cache's slots between cases). */
void resetSampleResourceLoaderRegistrationForTesting();
