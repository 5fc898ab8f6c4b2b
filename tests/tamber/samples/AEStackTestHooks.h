#pragma once
// The stack alerts' reset for tests. Defined in AEStack.cpp beside the
// collected alerts it drops, which no header shows.

/** Drops collected alerts and switches the alerts on again. */
void resetStackAlertsForTesting();
