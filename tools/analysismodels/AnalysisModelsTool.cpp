// analysismodels: makes the model files the sample analysis reads.
//
//   analysismodels drum OUT
//       synthesises a fixed set of labelled drum and non-drum sounds, measures their
//       drum-factor features, trains the drum-factor network on four fifths of them and
//       writes it to OUT in its text form. Prints the accuracy on the held-out fifth and
//       fails when it is below 90 %. Training seeds from the clock: two runs differ in detail.
//
//   analysismodels map DUMPFOLDER OUT [axes]
//       reads the debug files of a dump run of the sample analyser from DUMPFOLDER and writes
//       to OUT a map model blob whose outputs are the leading axes (default 2) principal
//       components of the model's inputs over the dumped sounds. Prints the shift and scale
//       that map each axis into 0..1 over those sounds (MapModel.h).
//
// Exit status 0 on success, 1 on a failure (reported on standard error), 2 on bad usage.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "DrumSoundSynth.h"
#include "MapModel.h"
#include "tamber/samples/DrumFactorEstimator.h"
#include "utilities/StringUtils.h"

namespace
{

constexpr uint32_t kSeed = 20260131;
constexpr int kSoundsPerKind = 20;
constexpr int kKinds = 10;
constexpr double kRequiredAccuracy = 0.9;

int usage()
{
    std::fputs("usage: analysismodels drum OUT\n"
               "       analysismodels map DUMPFOLDER OUT [axes]\n",
               stderr);
    return 2;
}

/** A network of the trained shape, only so that an estimator exists to measure features with. */
std::string placeholderModel()
{
    return cDrumFactorNetwork(5, {}, {}, 2, eDrumFactorActivation::softmax).toText();
}

int makeDrumModel(const char* outPath)
{
    const std::vector<drumsynth::sSound> sounds = drumsynth::makeSounds(kSeed, kSoundsPerKind);
    cDrumFactorEstimator estimator(placeholderModel());

    std::vector<cDrumFactorFeatures> trainRecords, testRecords;
    std::vector<int32_t> trainLabels, testLabels;
    int skipped = 0;
    for (size_t i = 0; i < sounds.size(); ++i)
    {
        cDrumFactorFeatures features;
        try
        {
            computeDrumFactorFeatures(features, estimator, sounds[i].samples.data(),
                                      static_cast<int32_t>(sounds[i].samples.size()),
                                      static_cast<float>(drumsynth::kRate));
        }
        catch (const std::exception& error)
        {
            std::fprintf(stderr, "skipped sound %zu (%s): %s\n", i, sounds[i].kind.c_str(), error.what());
            ++skipped;
            continue;
        }
        // Every fifth round of the ten kinds is held out.
        const bool heldOut = (i / kKinds) % 5 == 4;
        (heldOut ? testRecords : trainRecords).push_back(features);
        (heldOut ? testLabels : trainLabels).push_back(sounds[i].label);
    }
    if (trainRecords.empty() || testRecords.empty())
    {
        std::fputs("analysismodels: no sound could be measured\n", stderr);
        return 1;
    }

    std::vector<float> druminess(trainRecords.size());
    estimator.estimate(trainRecords.data(), static_cast<int32_t>(trainRecords.size()), false, druminess.data(),
                       trainLabels.data());
    druminess.resize(testRecords.size());
    estimator.estimate(testRecords.data(), static_cast<int32_t>(testRecords.size()), false, druminess.data(), nullptr);
    size_t correct = 0;
    for (size_t i = 0; i < testRecords.size(); ++i)
        correct += (druminess[i] > 0.5f) == (testLabels[i] == 1) ? 1 : 0;
    const double accuracy = static_cast<double>(correct) / static_cast<double>(testRecords.size());

    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    out << estimator.getNetwork().toText();
    out.close();
    if (!out)
    {
        std::fprintf(stderr, "analysismodels: cannot write %s\n", outPath);
        return 1;
    }
    std::printf("trained on %zu sounds, %d skipped; held-out accuracy %s %% (%zu of %zu)\n", trainRecords.size(),
                skipped, formatDoubleC("%.1f", accuracy * 100.0).c_str(), correct, testRecords.size());
    if (accuracy < kRequiredAccuracy)
    {
        std::fputs("analysismodels: held-out accuracy below 90 %\n", stderr);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const bool drum = argc == 3 && std::strcmp(argv[1], "drum") == 0;
    const bool map = (argc == 4 || argc == 5) && std::strcmp(argv[1], "map") == 0;
    if (!drum && !map)
        return usage();
    int32_t axes = mapmodel::kDefaultAxes;
    if (map && argc == 5)
    {
        int64_t value = 0;
        if (!mapmodel::parseWholeInteger(argv[4], value))
            return usage();
        // Out-of-range counts are refused by the map command like any other wrong count.
        axes = static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                        std::numeric_limits<int32_t>::max()));
    }
    try
    {
        if (drum)
            return makeDrumModel(argv[2]);
        mapmodel::makeMapModel(argv[2], argv[3], axes);
        return 0;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "analysismodels: %s\n", error.what());
        return 1;
    }
}
