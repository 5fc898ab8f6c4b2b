#pragma once
// The log initialiser's reset for tests. Defined in TamberLogInitializer.cpp
// beside the live initialiser it forgets, which no header shows.

/** Forgets the live initialiser (holders keep theirs) and removes the host logger hook. */
void resetTamberLogInitializerForTesting();
