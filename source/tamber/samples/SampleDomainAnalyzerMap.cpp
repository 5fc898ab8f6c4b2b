// A sound's place on the sample map, the calibration that finds the shift and
// scale of a new map model, and the spectrogram dump that a map model is made
// from outside the program.

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamber/globals/TamberGlobals.h"
#include "tamber/samples/SampleDomainAnalyzer.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"

namespace
{
/** Values from 0 to 1 stay; beyond them the value bends logarithmically, more strongly for a smaller cap. */
float softCap(float v, float cap)
{
    if (v < 0.0f)
        return -std::log10(std::fabs(v) / cap + 1.0f);
    if (v > 1.0f)
        return std::log10((v - 1.0f) / cap + 1.0f) + 1.0f;
    return v;
}
} // namespace

void cSampleDomainAnalyzer::computeCoordinates()
{
    cSampleRecord& record = currentRecord();
    std::vector<float>& coords = record.coords;
    coords = mapModel.predict(record.spectrogram, record.druminess);

    if (rotationOn)
    {
        const size_t i = static_cast<size_t>(rotationAxes[0]);
        const size_t j = static_cast<size_t>(rotationAxes[1]);
        const float x = coords[i];
        const float y = coords[j];
        coords[i] = rotationMatrix[0] * x + rotationMatrix[1] * y;
        coords[j] = rotationMatrix[2] * x + rotationMatrix[3] * y;
    }

    // The ranges are those of the rotated values before the shift: what the shift and scale must map into 0..1.
    if (recalculateCalibrationSettings)
    {
        for (size_t k = 0; k < calibrationAxes.size() && k < calibrationRanges.size(); ++k)
        {
            const float v = coords[static_cast<size_t>(calibrationAxes[k])];
            auto& [low, high] = calibrationRanges[k];
            if (v < low)
                low = v;
            if (v > high)
                high = v;
            if (high - low > largestCalibrationRange)
                largestCalibrationRange = high - low;
        }
    }

    for (size_t k = 0; k < coords.size(); ++k)
        coords[k] += shiftPerAxis[k];
    for (size_t k = 0; k < coords.size(); ++k)
        coords[k] /= scalePerAxis[k];
    const size_t outputs = static_cast<size_t>(mapModel.getLayers().back().outputs);
    for (size_t k = 0; k < outputs && k < coords.size(); ++k)
        coords[k] = softCap(coords[k], logCapPerAxis[k]);
    for (int32_t axis : flipAxes)
        coords[static_cast<size_t>(axis)] = 1.0f - coords[static_cast<size_t>(axis)];
}

void cSampleDomainAnalyzer::startCalibration()
{
    calibrationRanges.assign(calibrationAxes.size(), {std::numeric_limits<float>::infinity(),
                                                      -std::numeric_limits<float>::infinity()});
    largestCalibrationRange = 0.0f;
}

std::string cSampleDomainAnalyzer::calibrationReport() const
{
    // Every axis gets the same scale, the largest range: the map keeps its proportions.
    std::string text;
    for (size_t k = 0; k < calibrationAxes.size() && k < calibrationRanges.size(); ++k)
    {
        const std::string axis = std::to_string(calibrationAxes[k]);
        text += "\nShift coordinates on axis " + axis + " by " +
                formatDoubleC("%f", -static_cast<double>(calibrationRanges[k].first));
        text += "\nScale coordinates on axis " + axis + " by " +
                formatDoubleC("%f", static_cast<double>(largestCalibrationRange));
    }
    return text;
}

void cSampleDomainAnalyzer::addToDump(cDumpCollection& dump)
{
    const cSampleRecord& record = currentRecord();
    // The bin file's length is a 32-bit byte count: a collection past it could only be written cut short.
    const uint64_t bytes = (static_cast<uint64_t>(dump.spectrograms.size()) + record.spectrogram.size()) * 4;
    std::string line = record.normalizedPath + "," + std::to_string(nFFTBuckets) + "," +
                       std::to_string(sliceCount) + "," + std::to_string(record.categoryIndex) + "," +
                       std::to_string(record.nChannels) + "," + std::to_string(record.sampleRate) + "," +
                       formatDoubleC("%f", static_cast<double>(record.druminess)) + "\n";
    if (dump.csv.empty())
        line.insert(0, "path,freqBands,timeSlices,category,channels,sampleRate,drumfactor\n");
    if (bytes > std::numeric_limits<uint32_t>::max() ||
        static_cast<uint64_t>(dump.csv.size()) + line.size() > std::numeric_limits<uint32_t>::max())
        TRACED_THROW(std::length_error("cSampleDomainAnalyzer: the spectrogram dump of " +
                                       std::to_string(dump.count + 1) + " sounds would exceed 4 GiB"));
    dump.spectrograms.insert(dump.spectrograms.end(), record.spectrogram.begin(), record.spectrogram.end());
    dump.floatsPerSpectrogram = static_cast<int32_t>(record.spectrogram.size());
    dump.count += 1;
    dump.csv += line;
}

void cSampleDomainAnalyzer::writeDump(const cDumpCollection& dump)
{
    pTamberGlobals globals = getTamberGlobals();
    // Little-endian floats, as the machine holds them.
    static_assert(sizeof(float) == 4, "the dump holds 32-bit floats");
    const uint32_t binBytes = static_cast<uint32_t>(dump.spectrograms.size() * 4);
    static const char nothing = 0;
    const char* bin = dump.spectrograms.empty() ? &nothing : reinterpret_cast<const char*>(dump.spectrograms.data());
    globals->saveRawResource("user", "spectrograms.bin", true, bin, binBytes);
    char info[8];
    const int32_t fields[2] = {dump.floatsPerSpectrogram, dump.count};
    for (int f = 0; f < 2; ++f)
        for (int b = 0; b < 4; ++b)
            info[4 * f + b] = static_cast<char>((static_cast<uint32_t>(fields[f]) >> (8 * b)) & 0xFF);
    globals->saveRawResource("user", "spectrograms.info", true, info, sizeof info);
    globals->saveRawResource("user", "spectrograms.csv", true, dump.csv.c_str(),
                             static_cast<uint32_t>(dump.csv.size()));
}
