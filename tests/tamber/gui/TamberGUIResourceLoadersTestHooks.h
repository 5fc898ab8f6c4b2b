#pragma once
// The GUI loaders' registration reset for tests. Defined in
// TamberGUIResourceLoaders.cpp beside the once-per-process flag it clears,
// which no header shows.

/** Lets the next registerGUIResourceLoaders run again (tests that empty the cache's slots between cases). */
void resetGUIResourceLoaderRegistrationForTesting();
