#pragma once
// The map command of analysismodels: a linear map model from the debug files of a
// dump run of the sample analyser.
//
// The model is one identity layer whose outputs are the leading principal
// components of the model's inputs over the dumped sounds, centred by the bias, so
// that sounds of similar spectrum and druminess land close together. It is built
// on exactly the inputs cNetworkModel::predict forms, and the shift and scale it
// reports come from running the written model over the same sounds.

#include <cstdint>
#include <string>

namespace mapmodel
{

/** Axis count when the command line names none. */
constexpr int32_t kDefaultAxes = 2;

/**
 * Reads a whole decimal integer: an optional '-' and 1 to 18 digits, nothing else (no spaces, no
 * sign '+'); false for any other text.
 */
bool parseWholeInteger(const std::string& text, int64_t& value);

/**
 * Reads "spectrograms.bin", "spectrograms.info" and "spectrograms.csv" from dumpFolder, writes the
 * map model blob of the leading axes components to outPath and prints on standard output the
 * summary and the shiftCoordinatesBy and scaleCoordinatesBy lines that map the dumped sounds into
 * 0..1. Skipped sounds are reported on standard error. Throws std::runtime_error, with a message
 * naming the file at fault, for missing, inconsistent or unusable dump files and for an axis count
 * below 1, above the model's input count or above what the sounds can carry; outPath is then
 * left untouched.
 */
void makeMapModel(const std::string& dumpFolder, const std::string& outPath, int32_t axes);

} // namespace mapmodel
