#pragma once
// The stepped parameters of the LV2 bundle's "dsp.ttl" as hosts need them.
//
// JUCE 7.0.5's LV2 client writes every parameter as a float property. For a
// choice it gives the range of the choice's index (0 to choices - 1) but
// places the scale points at normalised values (index / (choices - 1)), so a
// host labels every choice but the ends wrongly, and hosts that step only
// integer properties (jalv, Ardour) show a continuous slider. Its messages
// carry the index. After JUCE has written the bundle's files, each choice's
// description is written again as an integer property on the same range:
// integer and enumeration (and toggled for two choices), its default the
// default choice's index, a scale point with each choice's label at its index.
// The property's URI, its label and every other parameter stay as JUCE wrote
// them.

#include <string>

/** turtle (JUCE's "dsp.ttl") with every choice parameter described as an integer property; the rest unchanged. */
std::string describeChoicesAsIntegers(const std::string& turtle);
/** Rewrites the file "dsp.ttl" beside the LV2 binary at libraryPath so; false (the file left as it was) when it
    cannot be read or written. */
bool rewriteChoicesInDspTurtle(const std::string& libraryPath);
