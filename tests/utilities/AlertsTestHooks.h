#pragma once
// The alerts' reset for tests. Defined in Alerts.cpp beside the process-wide
// alert state it resets, which no header shows.

/** No presenter, title "Tamber", nothing showing, suppressed or posted. */
void resetAlertsForTesting();
