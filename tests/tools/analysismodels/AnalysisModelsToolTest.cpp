#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../../../tools/analysismodels/DrumSoundSynth.h"
#include "../../tamber/samples/SampleDomainAnalyzerFixture.h"
#include "../../utilities/TempFolder.h"
#include "tamber/samples/DrumFactorEstimator.h"
#include "tamber/lua/LuaBindingState.h"
#include "tamber/samples/NetworkModel.h"
#include "utilities/StringUtils.h"

namespace
{

float druminessOf(cDrumFactorEstimator& estimator, const drumsynth::sSound& sound)
{
    cDrumFactorFeatures features;
    computeDrumFactorFeatures(features, estimator, sound.samples.data(), static_cast<int32_t>(sound.samples.size()),
                              static_cast<float>(drumsynth::kRate));
    float druminess = -1.0f;
    estimator.estimate(&features, 1, false, &druminess, nullptr);
    return druminess;
}

std::string runTool(const std::string& arguments, int& status)
{
    const std::string command = std::string(TAMBER_ANALYSISMODELS_TOOL) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    status = pipe != nullptr ? pclose(pipe) : -1;
    return output;
}

bool exitedWith(int status, int code)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string littleEndian32(uint32_t word)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes += static_cast<char>((word >> shift) & 0xff);
    return bytes;
}

std::string infoBytes(int32_t floatsPerSpectrogram, int32_t count)
{
    return littleEndian32(static_cast<uint32_t>(floatsPerSpectrogram)) + littleEndian32(static_cast<uint32_t>(count));
}

const char* const kCsvHeader = "path,freqBands,timeSlices,category,channels,sampleRate,drumfactor\n";

/** One sound of a dump as the analyser writes it. */
struct sDumpSound
{
    std::string path;
    std::vector<float> spectrogram;
    float druminess;
};

std::string csvLine(const sDumpSound& sound, int32_t bands, int32_t slices)
{
    return sound.path + "," + std::to_string(bands) + "," + std::to_string(slices) + ",3,2,44100," +
           formatDoubleC("%f", sound.druminess) + "\n";
}

/** The three dump files of sounds, each spectrogram bands x slices floats. */
void writeDump(const std::string& folder, const std::vector<sDumpSound>& sounds, int32_t bands, int32_t slices)
{
    std::string bin, csv = sounds.empty() ? "" : kCsvHeader;
    for (const sDumpSound& sound : sounds)
    {
        for (float value : sound.spectrogram)
        {
            uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            bin += littleEndian32(bits);
        }
        csv += csvLine(sound, bands, slices);
    }
    writeFile(folder + "/spectrograms.bin", bin);
    writeFile(folder + "/spectrograms.info", infoBytes(sounds.empty() ? 0 : bands * slices,
                                                       static_cast<int32_t>(sounds.size())));
    writeFile(folder + "/spectrograms.csv", csv);
}

/** The model inputs of a spectrogram and druminess, worked out in double precision. */
std::vector<double> expectedInputs(const std::vector<float>& spectrogram, float druminess)
{
    double sum = 0.0;
    for (float value : spectrogram)
        sum += value;
    std::vector<double> inputs;
    for (float value : spectrogram)
        inputs.push_back(std::sqrt(value / sum));
    const double d = druminess;
    inputs.push_back((1.0 / (1.2 - d) - 1.0 / (d + 0.2)) * 0.1);
    return inputs;
}

double dotProduct(const std::vector<double>& a, const std::vector<double>& b)
{
    double sum = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        sum += a[i] * b[i];
    return sum;
}

/** v scaled to unit length with its largest-magnitude element positive, the tool's sign rule. */
std::vector<double> signedUnit(std::vector<double> v)
{
    const double length = std::sqrt(dotProduct(v, v));
    size_t largest = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (std::fabs(v[i]) > std::fabs(v[largest]))
            largest = i;
    const double factor = (v[largest] < 0.0 ? -1.0 : 1.0) / length;
    for (double& value : v)
        value *= factor;
    return v;
}

/** The weights of output j of a one-layer model, widened. */
std::vector<double> componentOf(const cNetworkModel& model, int32_t j)
{
    const cNetworkModel::cLayer& layer = model.getLayers().front();
    const auto first = layer.weights.begin() + static_cast<std::ptrdiff_t>(j) * layer.inputs;
    return std::vector<double>(first, first + layer.inputs);
}

/**
 * The numbers of the printed line "key = { a, b },"; empty when the line is missing or not of that
 * form.
 */
std::vector<double> printedList(const std::string& output, const std::string& key)
{
    const std::string opening = key + " = { ";
    const size_t at = output.find(opening);
    if (at == std::string::npos || (at > 0 && output[at - 1] != '\n'))
        return {};
    const size_t lineEnd = output.find('\n', at);
    const std::string line = output.substr(at, lineEnd == std::string::npos ? std::string::npos : lineEnd - at);
    if (line.size() < opening.size() + 3 || line.compare(line.size() - 3, 3, " },") != 0)
        return {};
    std::vector<double> values;
    const char* p = line.c_str() + opening.size();
    for (;;)
    {
        const char* end = p;
        const double value = parseLeadingDoubleC(p, &end);
        if (end == p)
            return {};
        values.push_back(value);
        p = end;
        if (std::strncmp(p, ", ", 2) != 0)
            break;
        p += 2;
    }
    return std::strcmp(p, " },") == 0 ? values : std::vector<double>();
}

/** The model OUT holds, loaded; loadedToEnd tells whether load read it to its last byte. */
cNetworkModel loadModel(const std::string& path, bool& loadedToEnd)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> blob((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    cNetworkModel model;
    loadedToEnd = model.load(blob.data(), blob.size());
    return model;
}

/**
 * Checks that the printed shift and scale map the model's predictions for sounds into 0..1 with
 * 0 and 1 reached on every axis, and that each prediction is the centred projection of the
 * sound's inputs onto that axis's weights. The tool's own output gives the shift and scale.
 */
void expectMapsIntoUnitRange(cNetworkModel& model, const std::vector<sDumpSound>& sounds, const std::string& output)
{
    const size_t axes = static_cast<size_t>(model.getLayers().front().outputs);
    const std::vector<double> shift = printedList(output, "shiftCoordinatesBy");
    const std::vector<double> scale = printedList(output, "scaleCoordinatesBy");
    ASSERT_EQ(axes, shift.size()) << output;
    ASSERT_EQ(axes, scale.size()) << output;

    std::vector<double> mean;
    for (const sDumpSound& sound : sounds)
    {
        const std::vector<double> inputs = expectedInputs(sound.spectrogram, sound.druminess);
        mean.resize(inputs.size(), 0.0);
        for (size_t i = 0; i < inputs.size(); ++i)
            mean[i] += inputs[i] / static_cast<double>(sounds.size());
    }
    std::vector<double> lowest(axes, 1e300), highest(axes, -1e300);
    for (const sDumpSound& sound : sounds)
    {
        const std::vector<float> mapped = model.predict(sound.spectrogram, sound.druminess);
        std::vector<double> centred = expectedInputs(sound.spectrogram, sound.druminess);
        for (size_t i = 0; i < centred.size(); ++i)
            centred[i] -= mean[i];
        for (size_t j = 0; j < axes; ++j)
        {
            EXPECT_NEAR(dotProduct(componentOf(model, static_cast<int32_t>(j)), centred), mapped[j], 1e-5)
                << sound.path << " axis " << j;
            const double unit = (mapped[j] + shift[j]) / scale[j];
            lowest[j] = std::min(lowest[j], unit);
            highest[j] = std::max(highest[j], unit);
        }
    }
    for (size_t j = 0; j < axes; ++j)
    {
        EXPECT_NEAR(0.0, lowest[j], 1e-6) << "axis " << j;
        EXPECT_NEAR(1.0, highest[j], 1e-6) << "axis " << j;
    }
}

/** Spectrograms of floats values, all 1 except the first raised ones, which are raisedTo. */
std::vector<float> spectrogram(size_t floats, size_t raised, float raisedTo)
{
    std::vector<float> values(floats, 1.0f);
    std::fill(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(raised), raisedTo);
    return values;
}

} // namespace

// The tool's drum model: it reaches 90 % on its held-out sounds (or the tool fails), it
// loads, and it rates a kick it never saw as more drum-like than a sustained tone.
TEST(AnalysisModelsToolTest, DrumModelSeparatesDrumsFromTones)
{
    cTempFolder folder;
    const std::string model = folder / "drum.txt";
    int status = -1;
    const std::string output = runTool("drum " + model, status);
    ASSERT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("held-out accuracy ")) << output;

    std::ifstream file(model, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    cDrumFactorEstimator estimator(text.str());
    EXPECT_EQ(5u, estimator.getNetwork().getInputSize());

    drumsynth::cDraw draw(77); // not the tool's seed
    for (int i = 0; i < 3; ++i)
    {
        const float kick = druminessOf(estimator, drumsynth::kick(draw));
        const float tone = druminessOf(estimator, drumsynth::tone(draw));
        EXPECT_GT(kick, tone) << i;
        EXPECT_GT(kick, 0.5f) << i;
        EXPECT_LT(tone, 0.5f) << i;
    }
}

// Wrong use of either command is refused with a usage text naming both, and status 2.
TEST(AnalysisModelsToolTest, BadUsage)
{
    for (const char* arguments : {"tsne x", "drum", "drum a b", "map", "map folder", "map folder out 2 3",
                                  "map folder out two", "map folder out 2.5", "map folder out ''", "map folder out +2"})
    {
        int status = -1;
        const std::string output = runTool(arguments, status);
        EXPECT_TRUE(exitedWith(status, 2)) << arguments << ": " << status;
        EXPECT_NE(std::string::npos, output.find("usage: analysismodels drum OUT")) << output;
        EXPECT_NE(std::string::npos, output.find("analysismodels map DUMPFOLDER OUT [axes]")) << output;
    }
}

// Sounds at two points of input space, three at one and two at the other: the one axis runs
// along the line through them, its bias centres it on their mean (two fifths of the way), and
// the printed shift and scale are those the line's length gives.
TEST(AnalysisModelsToolTest, MapOfSoundsOnALineRunsAlongTheLine)
{
    cTempFolder folder;
    const sDumpSound a{"kit/a.wav", {1.0f, 2.0f, 3.0f, 4.0f}, 0.2f};
    const sDumpSound b{"kit/b.wav", {4.0f, 1.0f, 1.0f, 2.0f}, 0.75f};
    const std::vector<sDumpSound> sounds{a, b, a, a, b};
    writeDump(folder.path(), sounds, 2, 2);

    int status = -1;
    const std::string output = runTool("map " + folder.path() + " " + (folder / "map.bin") + " 1", status);
    ASSERT_TRUE(exitedWith(status, 0)) << output;
    bool loadedToEnd = false;
    cNetworkModel model = loadModel(folder / "map.bin", loadedToEnd);
    ASSERT_TRUE(loadedToEnd);
    ASSERT_EQ(1u, model.getLayers().size());
    const cNetworkModel::cLayer& layer = model.getLayers().front();
    EXPECT_EQ(5u, model.getInput().size());
    EXPECT_EQ(5, layer.inputs);
    EXPECT_EQ(1, layer.outputs);
    EXPECT_EQ(0u, layer.type);

    std::vector<double> along = expectedInputs(b.spectrogram, b.druminess);
    const std::vector<double> from = expectedInputs(a.spectrogram, a.druminess);
    for (size_t i = 0; i < along.size(); ++i)
        along[i] -= from[i];
    const double length = std::sqrt(dotProduct(along, along));
    const std::vector<double> direction = signedUnit(along);
    const std::vector<double> component = componentOf(model, 0);
    for (size_t i = 0; i < direction.size(); ++i)
        EXPECT_NEAR(direction[i], component[i], 1e-6) << i;

    // The mean lies two fifths of the way from a to b, whichever way the axis points.
    const double sign = dotProduct(direction, along) > 0.0 ? 1.0 : -1.0;
    const std::vector<double> shift = printedList(output, "shiftCoordinatesBy");
    const std::vector<double> scale = printedList(output, "scaleCoordinatesBy");
    ASSERT_EQ(1u, shift.size()) << output;
    ASSERT_EQ(1u, scale.size()) << output;
    EXPECT_NEAR(length * (sign > 0.0 ? 0.4 : 0.6), shift[0], 1e-6);
    EXPECT_NEAR(length, scale[0], 1e-6);
    EXPECT_NEAR(-0.4 * length * sign, model.predict(a.spectrogram, a.druminess)[0], 1e-6);
    EXPECT_NEAR(0.6 * length * sign, model.predict(b.spectrogram, b.druminess)[0], 1e-6);
    expectMapsIntoUnitRange(model, sounds, output);
    EXPECT_NE(std::string::npos, output.find("5 sounds (0 skipped), 5 inputs, 1 axis;")) << output;
    EXPECT_NE(std::string::npos, output.find("explain 100.0 % of the variance")) << output;
}

// Two spectra, each at the same set of druminess values: the inputs' spread separates into the
// druminess input alone and the difference of the two spectra, and the wider of the two comes
// first. Once with fewer inputs than sounds and once with far more; sounds the model cannot take
// (a silent spectrogram, a druminess that is not a number) are left out without shifting the
// druminess of the sounds after them, and paths may hold commas.
TEST(AnalysisModelsToolTest, MapOfTwoSpectraFindsDruminessThenSpectrum)
{
    struct sCase
    {
        int32_t bands, slices;
        size_t raised;
        float raisedTo;
        std::vector<float> druminess;
    };
    const sCase cases[] = {
        {2, 1, 1, 1.5f, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f}}, // 3 inputs, 20 sounds
        {40, 50, 100, 2.0f, {0.1f, 0.5f, 0.9f}},                                  // 2001 inputs, 8 sounds
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.bands * c.slices);
        const size_t floats = static_cast<size_t>(c.bands * c.slices);
        const std::vector<float> plain = spectrogram(floats, 0, 1.0f);
        const std::vector<float> raised = spectrogram(floats, c.raised, c.raisedTo);
        std::vector<sDumpSound> used, dumped;
        for (size_t k = 0; k < c.druminess.size(); ++k)
        {
            used.push_back({"one,kit/plain " + std::to_string(k) + ".wav", plain, c.druminess[k]});
            used.push_back({"raised,," + std::to_string(k) + ".wav", raised, c.druminess[k]});
        }
        dumped = used;
        dumped.insert(dumped.begin() + 1, {"silent.wav", std::vector<float>(floats, 0.0f), 0.5f});
        dumped.insert(dumped.begin() + 4, {"odd.wav", plain, std::nanf("")});

        // The premise: the druminess input spreads clearly more than the spectra differ.
        std::vector<double> spectrumStep = expectedInputs(raised, 0.5f);
        const std::vector<double> plainInputs = expectedInputs(plain, 0.5f);
        for (size_t i = 0; i < spectrumStep.size(); ++i)
            spectrumStep[i] -= plainInputs[i];
        double druminessSpread = 0.0;
        for (float d : c.druminess)
            druminessSpread += std::pow(expectedInputs(plain, d).back(), 2.0) / static_cast<double>(c.druminess.size());
        ASSERT_LT(dotProduct(spectrumStep, spectrumStep) / 4.0, 0.5 * druminessSpread);

        cTempFolder folder;
        writeDump(folder.path(), dumped, c.bands, c.slices);
        int status = -1;
        const std::string output = runTool("map " + folder.path() + " " + (folder / "map.bin"), status);
        ASSERT_TRUE(exitedWith(status, 0)) << output;
        EXPECT_NE(std::string::npos, output.find("skipped sound 1 (silent.wav)")) << output;
        EXPECT_NE(std::string::npos, output.find("skipped sound 4 (odd.wav)")) << output;
        const std::string summary = std::to_string(used.size()) + " sounds (2 skipped), " +
                                    std::to_string(floats + 1) + " inputs, 2 axes";
        EXPECT_NE(std::string::npos, output.find(summary)) << output;
        EXPECT_NE(std::string::npos, output.find("explain 100.0 % of the variance")) << output;

        bool loadedToEnd = false;
        cNetworkModel model = loadModel(folder / "map.bin", loadedToEnd);
        ASSERT_TRUE(loadedToEnd);
        ASSERT_EQ(1u, model.getLayers().size());
        EXPECT_EQ(floats + 1, model.getInput().size());
        EXPECT_EQ(2, model.getLayers().front().outputs);
        EXPECT_EQ(0u, model.getLayers().front().type);

        std::vector<double> druminessAxis(floats + 1, 0.0);
        druminessAxis.back() = 1.0;
        spectrumStep.back() = 0.0;
        const std::vector<double> expected[] = {druminessAxis, signedUnit(spectrumStep)};
        for (int32_t j = 0; j < 2; ++j)
        {
            const std::vector<double> component = componentOf(model, j);
            double largestError = 0.0;
            for (size_t i = 0; i < component.size(); ++i)
                largestError = std::max(largestError, std::fabs(component[i] - expected[j][i]));
            EXPECT_LT(largestError, 1e-5) << "axis " << j;
        }
        expectMapsIntoUnitRange(model, used, output);
    }
}

// Sounds that spread in every input direction, more of them than the tool's working block
// holds: the axes are the leading eigenvectors of the inputs' covariance, here formed in full and
// solved by power iteration with deflation, and the summary's share of variance is theirs.
TEST(AnalysisModelsToolTest, MapOfWidelySpreadSoundsFollowsTheCovariance)
{
    constexpr int32_t kBands = 4, kSlices = 4, kSounds = 60, kAxes = 3;
    constexpr size_t kFloats = kBands * kSlices, kInputs = kFloats + 1;
    uint64_t state = 12345;
    const auto uniform = [&state] { // in [-1, 1)
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1.0p-52 - 1.0;
    };
    std::vector<sDumpSound> sounds;
    for (int32_t k = 0; k < kSounds; ++k)
    {
        std::vector<float> values(kFloats);
        for (size_t i = 0; i < kFloats; ++i)
            values[i] = static_cast<float>(std::exp(1.5 * std::pow(0.75, static_cast<double>(i)) * uniform()));
        const float druminess = static_cast<float>(std::round((0.5 + 0.3 * uniform()) * 1e6) / 1e6);
        sounds.push_back({"s" + std::to_string(k) + ".wav", values, druminess});
    }

    std::vector<std::vector<double>> rows;
    std::vector<double> mean(kInputs, 0.0);
    for (const sDumpSound& sound : sounds)
    {
        rows.push_back(expectedInputs(sound.spectrogram, sound.druminess));
        for (size_t i = 0; i < kInputs; ++i)
            mean[i] += rows.back()[i] / kSounds;
    }
    std::vector<double> covariance(kInputs * kInputs, 0.0);
    double total = 0.0;
    for (const std::vector<double>& row : rows)
        for (size_t i = 0; i < kInputs; ++i)
        {
            total += (row[i] - mean[i]) * (row[i] - mean[i]);
            for (size_t m = 0; m < kInputs; ++m)
                covariance[i * kInputs + m] += (row[i] - mean[i]) * (row[m] - mean[m]);
        }
    std::vector<std::vector<double>> expected;
    std::vector<double> variances;
    for (int32_t j = 0; j <= kAxes; ++j)
    {
        std::vector<double> v(kInputs, 1.0), next(kInputs);
        double value = 0.0;
        for (int iteration = 0; iteration < 20000; ++iteration)
        {
            for (const std::vector<double>& found : expected) // deflation
            {
                const double along = dotProduct(v, found);
                for (size_t i = 0; i < kInputs; ++i)
                    v[i] -= along * found[i];
            }
            for (size_t i = 0; i < kInputs; ++i)
                next[i] = dotProduct(std::vector<double>(covariance.begin() + static_cast<std::ptrdiff_t>(i * kInputs),
                                                         covariance.begin() + static_cast<std::ptrdiff_t>((i + 1) * kInputs)),
                                     v);
            value = std::sqrt(dotProduct(next, next));
            for (size_t i = 0; i < kInputs; ++i)
                v[i] = next[i] / value;
        }
        expected.push_back(signedUnit(v));
        variances.push_back(value);
    }
    // The premise: the leading directions are well apart in spread, so they are well defined.
    for (int32_t j = 0; j < kAxes; ++j)
        ASSERT_LT(variances[j + 1], 0.9 * variances[j]) << j;

    cTempFolder folder;
    writeDump(folder.path(), sounds, kBands, kSlices);
    int status = -1;
    const std::string output =
        runTool("map " + folder.path() + " " + (folder / "map.bin") + " " + std::to_string(kAxes), status);
    ASSERT_TRUE(exitedWith(status, 0)) << output;
    bool loadedToEnd = false;
    cNetworkModel model = loadModel(folder / "map.bin", loadedToEnd);
    ASSERT_TRUE(loadedToEnd);
    ASSERT_EQ(kAxes, model.getLayers().front().outputs);
    for (int32_t j = 0; j < kAxes; ++j)
    {
        const std::vector<double> component = componentOf(model, j);
        for (size_t i = 0; i < kInputs; ++i)
            EXPECT_NEAR(expected[static_cast<size_t>(j)][i], component[i], 1e-4) << "axis " << j << " input " << i;
    }
    expectMapsIntoUnitRange(model, sounds, output);

    const size_t at = output.find("the axes explain ");
    ASSERT_NE(std::string::npos, at) << output;
    const double share = parseLeadingDoubleC(output.c_str() + at + std::strlen("the axes explain "));
    EXPECT_NEAR(100.0 * (variances[0] + variances[1] + variances[2]) / total, share, 0.051) << output;
}

// Dumps that are missing, inconsistent or too poor for the map asked for: each is refused with
// status 1 and a message, and nothing is written.
TEST(AnalysisModelsToolTest, MapRefusesBrokenOrUnusableDumps)
{
    // Four sounds of 2 x 2 floats that make a map of two axes.
    const std::vector<sDumpSound> base{{"a.wav", {1.0f, 2.0f, 3.0f, 4.0f}, 0.2f},
                                       {"b.wav", {4.0f, 1.0f, 1.0f, 2.0f}, 0.7f},
                                       {"c.wav", {2.0f, 2.0f, 1.0f, 1.0f}, 0.9f},
                                       {"d.wav", {1.0f, 5.0f, 1.0f, 1.0f}, 0.4f}};
    using tSetup = std::function<void(const std::string& folder)>;
    const auto replace = [](const char* name, std::string bytes) {
        return [name, bytes](const std::string& folder) { writeFile(folder + "/" + name, bytes); };
    };
    const auto remove = [](const char* name) {
        return [name](const std::string& folder) { std::filesystem::remove(folder + "/" + name); };
    };
    const auto dumpOf = [](std::vector<sDumpSound> sounds) {
        return [sounds](const std::string& folder) { writeDump(folder, sounds, 2, 2); };
    };
    const std::string header = kCsvHeader;
    const std::string lines = csvLine(base[0], 2, 2) + csvLine(base[1], 2, 2) + csvLine(base[2], 2, 2);
    const std::vector<float> silent(4, 0.0f);
    struct sCase
    {
        const char* what;
        tSetup setup;
        std::string axes;
        std::string message;
    };
    const sCase cases[] = {
        {"no bin", remove("spectrograms.bin"), "", "spectrograms.bin: cannot be read"},
        {"no info", remove("spectrograms.info"), "", "spectrograms.info: cannot be read"},
        {"no csv", remove("spectrograms.csv"), "", "spectrograms.csv: cannot be read"},
        {"short info", replace("spectrograms.info", infoBytes(4, 4).substr(0, 7)), "",
         "spectrograms.info: holds 7 bytes, not 8"},
        {"long info", replace("spectrograms.info", infoBytes(4, 4) + "x"), "", "spectrograms.info: holds 9 bytes"},
        {"negative count", replace("spectrograms.info", infoBytes(4, -4)), "", "negative counts"},
        {"huge count, small bin",
         [](const std::string& folder) {
             writeFile(folder + "/spectrograms.info", infoBytes(2, 0x7fffffff));
             writeFile(folder + "/spectrograms.bin", std::string(16, '\0'));
         },
         "", "spectrograms.bin: holds 16 bytes"},
        {"huge spectrograms", replace("spectrograms.info", infoBytes(0x7fffffff, 1)), "",
         "spectrograms.bin: holds 64 bytes"},
        {"spectrogram size the bin does not hold", replace("spectrograms.info", infoBytes(5, 4)), "",
         "spectrograms.bin: holds 64 bytes"},
        {"too large spectrograms",
         [](const std::string& folder) {
             writeFile(folder + "/spectrograms.info", infoBytes(1 << 20, 1));
             writeFile(folder + "/spectrograms.bin", std::string(4 << 20, '\0'));
         },
         "", "more inputs than a map model takes"},
        {"no sounds", dumpOf({}), "", "spectrograms.info: the dump holds no sounds"},
        {"missing csv line", replace("spectrograms.csv", header + lines), "",
         "spectrograms.csv: holds 3 sound lines, but spectrograms.info counts 4"},
        {"extra csv line", replace("spectrograms.csv", header + lines + lines), "", "holds 6 sound lines"},
        {"empty csv", replace("spectrograms.csv", ""), "", "spectrograms.csv: the first line is not the header"},
        {"wrong header", replace("spectrograms.csv", "path,drumfactor\n" + lines + csvLine(base[3], 2, 2)), "",
         "spectrograms.csv: the first line is not the header"},
        {"spectrogram shape", replace("spectrograms.csv", header + lines + csvLine(base[3], 4, 2)), "",
         "spectrograms.csv: line 5: 4 freqBands x 2 timeSlices is not the 4 floats"},
        {"drumfactor not a number", replace("spectrograms.csv", header + lines + "d.wav,2,2,3,2,44100,high\n"), "",
         "spectrograms.csv: line 5: drumfactor \"high\" is not a number"},
        {"too few fields", replace("spectrograms.csv", header + lines + "d.wav,0.4\n"), "",
         "spectrograms.csv: line 5: fewer than 7 fields"},
        {"shape past any integer",
         replace("spectrograms.csv", header + lines + "d.wav,999999999999999999,999999999999999999,3,2,44100,0.5\n"),
         "", "line 5: 999999999999999999 freqBands x 999999999999999999 timeSlices is not the 4 floats"},
        {"csv far larger than its lines", replace("spectrograms.csv", header + lines + std::string(200000, '\n')), "",
         "far more than 4 sound lines take"},
        {"no axes", dumpOf(base), "0", "at least 1 axis"},
        {"negative axes", dumpOf(base), "-3", "at least 1 axis"},
        {"more axes than inputs", dumpOf(base), "6", "give 5 inputs, fewer than the 6 axes"},
        {"far more axes than inputs", dumpOf(base), "99999999999", "fewer than the 2147483647 axes"},
        {"too few sounds", dumpOf({base[0], base[1]}), "", "spectrograms.info: 2 sounds; a map of 2 axes needs at least 3"},
        {"too few usable sounds", dumpOf({base[0], {"quiet.wav", silent, 0.5f}, base[1]}), "",
         "spectrograms.bin: 2 usable sounds (1 skipped)"},
        {"the same sound throughout", dumpOf({base[0], base[0], base[0]}), "1", "give the same inputs"},
        {"sounds on a line", dumpOf({base[0], base[1], base[0], base[1]}), "",
         "spread along only 1 direction, too few for a map of 2 axes"},
    };
    for (const sCase& c : cases)
    {
        cTempFolder folder;
        writeDump(folder.path(), base, 2, 2);
        c.setup(folder.path());
        const std::string out = folder / "map.bin";
        int status = -1;
        const std::string output = runTool("map " + folder.path() + " " + out + " " + c.axes, status);
        EXPECT_TRUE(exitedWith(status, 1)) << c.what << ": " << status << "\n" << output;
        EXPECT_NE(std::string::npos, output.find(c.message)) << c.what << ": " << output;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
    }

    // An output that cannot be written is refused the same way; the base dump itself is good.
    cTempFolder folder;
    writeDump(folder.path(), base, 2, 2);
    int status = -1;
    const std::string unwritable = folder / "no/such/folder/map.bin";
    std::string output = runTool("map " + folder.path() + " " + unwritable, status);
    EXPECT_TRUE(exitedWith(status, 1)) << output;
    EXPECT_NE(std::string::npos, output.find(unwritable + ": cannot be written")) << output;
    output = runTool("map " + folder.path() + " " + (folder / "map.bin"), status);
    EXPECT_TRUE(exitedWith(status, 0)) << output;
    EXPECT_FALSE(std::filesystem::exists(folder / "map.bin.part"));
}

// File names may hold line feeds and commas, and the analyser writes them into the CSV as they are: such a sound
// still counts once, with its own spectrogram and druminess.
TEST(AnalysisModelsToolTest, MapReadsPathsHoldingLineFeedsAndCommas)
{
    const std::vector<sDumpSound> sounds{{"a\nb.wav", {1.0f, 2.0f, 3.0f, 4.0f}, 0.2f},
                                         {"two\n\nbreaks,1,2,3.wav", {4.0f, 1.0f, 1.0f, 2.0f}, 0.7f},
                                         {"c.wav", {2.0f, 2.0f, 1.0f, 1.0f}, 0.9f},
                                         {"d.wav", {1.0f, 5.0f, 1.0f, 1.0f}, 0.4f}};
    cTempFolder folder;
    writeDump(folder.path(), sounds, 2, 2);
    int status = -1;
    const std::string output = runTool("map " + folder.path() + " " + (folder / "map.bin"), status);
    ASSERT_TRUE(exitedWith(status, 0)) << output;
    EXPECT_NE(std::string::npos, output.find("map model of 4 sounds (0 skipped)")) << output;
}

namespace
{
/** The analyser's domains with synthetic kicks and hats in "sound", for the whole road from dump to map. */
class AnalysisModelsToolEndToEndTest : public SampleDomainAnalyzerTest
{
protected:
    /** One run of the analyser over "sound" (one batch: nothing reads the object); its batch text. */
    std::string runAnalyzer(const LuaValue& settingsTable, bool dump)
    {
        const int id = store->create("out", Model::kTypeString);
        store->setString(id, "", -1);
        cSampleDomainAnalyzer analyzer(arguments(list({"sound"}), LuaValue(), settingsTable, 100000), progress, store);
        analyzer.run(dump);
        std::string text;
        store->getString(id, text);
        return text;
    }
};

std::vector<int16_t> pcm16(const std::vector<float>& samples)
{
    std::vector<int16_t> out;
    for (float v : samples)
        out.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)));
    return out;
}
} // namespace

// A dump of synthetic sounds, the tool's map made from it, and a normal run with that map and the printed shift and
// scale: every kick lies nearer the other kicks than the hats on the map.
TEST_F(AnalysisModelsToolEndToEndTest, MapFromADumpPlacesKicksNearerKicksThanHats)
{
    drumsynth::cDraw draw(4242);
    const int kEach = 8;
    for (int i = 0; i < kEach; ++i)
    {
        const std::string n = std::to_string(i);
        write("sound", "kick" + n + ".wav", wavText(1, 44100, pcm16(drumsynth::kick(draw).samples)));
        write("sound", "hat" + n + ".wav", wavText(1, 44100, pcm16(drumsynth::hat(draw).samples)));
    }
    write("app", "none.bin", ""); // no map model yet: a dump run needs none
    const std::string dumpBatch = runAnalyzer(settings({{"tsneWeightsFilename", "none.bin"}}), true);
    ASSERT_NE(std::string::npos, dumpBatch.find("endOfDomain = \"sound\"")) << dumpBatch;

    cTempFolder folder;
    const std::string model = folder / "map.bin";
    int status = -1;
    const std::string output = runTool("map \"" + folderOf("user") + "\" " + model + " 2", status);
    ASSERT_TRUE(exitedWith(status, 0)) << output;
    EXPECT_NE(std::string::npos, output.find("map model of 16 sounds")) << output;
    const std::vector<double> shift = printedList(output, "shiftCoordinatesBy");
    const std::vector<double> scale = printedList(output, "scaleCoordinatesBy");
    ASSERT_EQ(2u, shift.size()) << output;
    ASSERT_EQ(2u, scale.size()) << output;

    std::ifstream file(model, std::ios::binary);
    write("app", "learnt.bin", std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    resetTamberGlobals(); // scan the new model
    const std::string batch = runAnalyzer(
        settings({{"tsneWeightsFilename", "learnt.bin"},
                  {"axisTransformations", table({{"shiftCoordinatesBy", list({shift[0], shift[1]})},
                                                 {"scaleCoordinatesBy", list({scale[0], scale[1]})},
                                                 {"rotationAngle", 0}})}}),
        false);
    LuaBind::LuaState lua(false);
    const LuaValueList results = lua.doString("return " + batch);
    ASSERT_EQ(1u, results.size());
    std::vector<std::pair<double, double>> kicks, hats;
    for (const auto& [key, record] : results[0]["sampleData"].asTable())
    {
        ASSERT_EQ("", record["unsupported"].asString()) << key.asString();
        const std::pair<double, double> at{record["coords"][LuaValue(1.0)].asNumber(),
                                           record["coords"][LuaValue(2.0)].asNumber()};
        // The printed shift and scale put the dumped sounds into 0..1.
        EXPECT_GE(at.first, -1e-4);
        EXPECT_LE(at.first, 1.0001);
        EXPECT_GE(at.second, -1e-4);
        EXPECT_LE(at.second, 1.0001);
        (key.asString().rfind("kick", 0) == 0 ? kicks : hats).push_back(at);
    }
    ASSERT_EQ(size_t(kEach), kicks.size());
    ASSERT_EQ(size_t(kEach), hats.size());
    auto meanDistance = [](const std::pair<double, double>& p, const std::vector<std::pair<double, double>>& others) {
        double sum = 0.0;
        int n = 0;
        for (const auto& q : others)
            if (&q != &p)
            {
                sum += std::hypot(p.first - q.first, p.second - q.second);
                ++n;
            }
        return sum / n;
    };
    for (const auto& k : kicks)
        EXPECT_LT(meanDistance(k, kicks), meanDistance(k, hats)) << k.first << ", " << k.second;
}
