/*
 * Drives cSampleDomainAnalyzer from the settings of a Lua call to the finished record of a sound.
 * Tests write sounds or models into the fixture's folders first and construct the analyzer
 * afterwards, since it looks up its model and lists its sounds when built. One record, the current
 * one of the work list, is then filled in steps: readSampleInfo takes the file facts, the analysis
 * adds samples, loudness and spectrogram, and computeCoordinates runs the map model on them.
 * Expected values come from separate calculations, such as reference slices, an md5sum process and
 * a second copy of the hearing curve.
 */
#include "SampleDomainAnalyzerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../utilities/AllocationCounter.h"
#include "../../utilities/WAVTestFiles.h"
#include "utilities/StringUtils.h"

namespace
{
// Compares slice count, spectrogram size and the crop length the analyzer ends up with. The size
// is always the slice count times 32 here, so 5 slices give 160 values.
TEST_F(SampleDomainAnalyzerTest, SpectrogramSizesFollowTheHops)
{
    struct Case
    {
        LuaValue hops;
        // The fftCropLength handed in. A single hop divides it into slices, while a list of hops
        // replaces it, which is why 0 is accepted beside a list.
        int32_t crop;
        int32_t slices;
        // What getCropLength returns afterwards: unchanged for a single hop, recomputed for a
        // list.
        int32_t cropAfter;
    };
    // A list holds pairs of count and hop, with the first slice at 0. {3, 100, 2, 200} gives 3 + 2
    // = 5 slices and a crop of 2 * 100 + 2 * 200 = 600. A last count without its hop is ignored,
    // so {3, 100, 2} stays at 3 slices and 200. A single hop divides and rounds down: 250 / 100
    // gives 2 slices and the crop stays 250.
    const Case cases[] = {
        {256, 4096, 16, 4096},
        {list({3, 100, 2, 200}), 4096, 5, 600},
        {list({3, 100, 2}), 4096, 3, 200},
        {list({1, 100, 2, 200}), 0, 3, 400},
        {100, 250, 2, 250},
    };
    for (const Case& c : cases)
    {
        auto analyzer = make(settings({{"fftHopSize", c.hops}, {"fftCropLength", c.crop}}));
        EXPECT_EQ(c.slices, analyzer->getSliceCount());
        EXPECT_EQ(c.slices * 32, analyzer->getSpectrogramSize());
        EXPECT_EQ(c.cropAfter, analyzer->getCropLength());
    }
}

// Checks two analyzers: one with the fixture's plain settings, one with nearly all optional
// settings given. Reading them back shows both the neutral defaults and the conversions made on
// the way in.
TEST_F(SampleDomainAnalyzerTest, SettingsTakeTheirDefaultsAndValues)
{
    auto plain = make(settings());
    EXPECT_EQ(0.0f, plain->getHearingWeight());
    EXPECT_FALSE(plain->usesPlainNormalization());
    EXPECT_FALSE(plain->isRotationOn());
    // The neutral axis values, shift 0 and scale 1, come as one entry per axis of the loaded map,
    // which has two here.
    EXPECT_EQ((std::vector<float>{0.0f, 0.0f}), plain->getShifts());
    EXPECT_EQ((std::vector<float>{1.0f, 1.0f}), plain->getScales());
    EXPECT_EQ((std::vector<float>{1.0f, 1.0f}), plain->getLogCapFactors());
    EXPECT_TRUE(plain->isMapModelLoaded());
    EXPECT_EQ("drum.txt", plain->getDrumModelName());
    EXPECT_EQ("out", plain->getOutputName());
    EXPECT_EQ(10, plain->getBatchSize());

    // The arguments are the domains to scan, the explicit sounds, the settings and the batch size.
    // Both sound lists are nil because this test looks at settings alone.
    auto full = make(arguments(LuaValue(), LuaValue(),
                               settings({{"weightToHumanHearingFactor", 0.5},
                                         {"usePlainNormalization", true},
                                         {"useLaplacianPyramid", true},
                                         {"laplacianWeights", list({0.5, 2})},
                                         {"recalculateCalibrationSettings", true},
                                         {"calibrateBasedOnAxes", list({1, 0})},
                                         {"axisTransformations",
                                          table({{"rotateAxisIdx", list({0, 1})},
                                                 {"rotationAngle", 90},
                                                 {"flipAxisIdx", list({1})},
                                                 {"shiftCoordinatesBy", list({0.5, -1})}})},
                                         {"loudnessSettings",
                                          table({{"timeWindowParamName", "tw"}, {"highBoostParamName", 3}})},
                                         {"trimSettings", table({{"envThresName", "env"},
                                                                 {"peakThresName", "peak"},
                                                                 {"silenceLengthName", "sil"}})}}),
                               7.9));
    EXPECT_EQ(0.5f, full->getHearingWeight());
    EXPECT_TRUE(full->usesPlainNormalization());
    EXPECT_EQ((std::vector<float>{0.5f, 2.0f}), full->getLaplacianWeights());
    EXPECT_TRUE(full->recalculatesCalibration());
    EXPECT_EQ((std::vector<int32_t>{1, 0}), full->getCalibrationAxes());
    EXPECT_TRUE(full->isRotationOn());
    // The angle is given in degrees and kept in radians, so 90 becomes about 1.5708. The expected
    // value is built with the same float factor because the comparison is exact.
    EXPECT_EQ(90.0f * 0.0174532924f, full->getRotationAngle());
    // The matrix starts with cos, -sin, sin. At 90 degrees that reads 0, -1, 1, with a small
    // tolerance because the cosine of a rounded angle is not exactly 0.
    const float* m = full->getRotationMatrix();
    EXPECT_NEAR(0.0f, m[0], 1e-6f);
    EXPECT_NEAR(-1.0f, m[1], 1e-6f);
    EXPECT_NEAR(1.0f, m[2], 1e-6f);
    EXPECT_EQ((std::vector<float>{0.5f, -1.0f}), full->getShifts());
    EXPECT_EQ((std::vector<int32_t>{1}), full->getFlipAxes());
    EXPECT_EQ("tw", full->getTimeWindowName());
    EXPECT_EQ("", full->getHighBoostName()); // not a string: ignored
    EXPECT_EQ("sil", full->getSilenceLengthName());
    // The batch size arrives as a Lua number and is cut to a whole one, so 7.9 gives 7 and not 8.
    EXPECT_EQ(7, full->getBatchSize());
}

// Rotation is on only for a pair of axes with an angle other than 0. Other combinations that pass
// the checks switch it off without raising an error, so the analyzer is still built.
TEST_F(SampleDomainAnalyzerTest, RotationNeedsTwoAxesAndAnAngle)
{
    auto rotation = [&](const LuaValue& axes, double angle) {
        return make(settings({{"axisTransformations", table({{"rotateAxisIdx", axes}, {"rotationAngle", angle}})}}))
            ->isRotationOn();
    };
    EXPECT_FALSE(rotation(list({0, 1}), 0));
    EXPECT_TRUE(rotation(list({0, 1}), 30));
    write("app", "map3.bin", mapBlob(3));
    resetTamberGlobals(); // scan the new model
    auto three = make(settings({{"tsneWeightsFilename", "map3.bin"},
                                {"axisTransformations",
                                 table({{"rotateAxisIdx", list({0, 1, 2})}, {"rotationAngle", 30}})}}));
    EXPECT_FALSE(three->isRotationOn());
    // The axis lists take their length from the map model, so a model with three axes gives three
    // shifts although the settings name none.
    EXPECT_EQ(3u, three->getShifts().size());
}

// Each case builds an analyzer from one faulty argument list and looks for a piece of the message.
// The constructor has to throw here, before any sound is touched.
TEST_F(SampleDomainAnalyzerTest, BadSettingsAreRefusedWithTheirReason)
{
    struct Case
    {
        // The full argument list with the call's name in front, which is not counted as an
        // argument.
        LuaValueList args;
        // A part of the expected message. An empty text marks the case that must be accepted.
        std::string text;
    };
    const LuaValue none;
    // Cases for axisTransformations carry a rotationAngle of 0 because that number is required
    // once the table exists, and without it the missing angle would be reported first. Axis
    // numbers start at 0, so axis 2 is already outside a map of two axes, while the messages count
    // list values from 1. The weight 1e40 is finite as a double but lies above the largest float,
    // about 3.4e38, so it is refused like an infinite one.
    const Case cases[] = {
        {{"runTsne", none, none, none, settings(), "out"}, "6 arguments expected"},
        {arguments(none, none, settings(), 0), "batch size must be at least 1"},
        {arguments(none, none, settings(), std::nan("")), "batch size must be at least 1"},
        {arguments(none, none, settings({{"nFFTBuckets", 0}})), "\"nFFTBuckets\" must be at least 1"},
        {arguments(none, none, settings({{"fftHopSize", LuaValue(LuaValueMap{})}})), "gives no hop"},
        {arguments(none, none, settings({{"fftHopSize", 0}})), "\"fftHopSize\" must be at least 1"},
        {arguments(none, none, settings({{"fftHopSize", list({2, 0, 1, 5})}})), "hops must be at least 1"},
        {arguments(none, none, settings({{"fftHopSize", list({2, 10, -1, 5})}})), "counts must not be negative"},
        {arguments(none, none, settings({{"fftHopSize", 5000}})), "0 time slices"},
        {arguments(none, none, settings({{"fftHopSize", 1}, {"fftCropLength", 1 << 20}})), "1048576 time slices"},
        {arguments(none, none, settings({{"axisTransformations", table({{"rotateAxisIdx", list({0, 1})}})}})),
         "'number' was expected but 'nil'"},
        {arguments(none, none, settings({{"axisTransformations", 3}})), "'table' was expected"},
        {arguments(none, none, settings({{"nFFTBuckets", "32"}})), "'number' was expected but 'string'"},
        {arguments(none, none, settings({{"drumWeightsFilename", none}})), "'string' was expected but 'nil'"},
        {arguments(none, none, settings()), ""},
        {{"runTsne", none, none, none, settings(), 5, 10}, "'string' was expected"},
        {arguments(none, none, settings({{"axisTransformations",
                                          table({{"flipAxisIdx", list({2})}, {"rotationAngle", 0}})}})),
         "\"flipAxisIdx\" names axis 2 of a map of 2 axes"},
        {arguments(none, none, settings({{"calibrateBasedOnAxes", list({-1})}})),
         "\"calibrateBasedOnAxes\" names axis -1"},
        {arguments(none, none, settings({{"axisTransformations",
                                          table({{"scaleCoordinatesBy", list({1})}, {"rotationAngle", 0}})}})),
         "\"scaleCoordinatesBy\" holds 1 values for a map of 2 axes"},
        {arguments(none, none, settings({{"tsneWeightsFilename", "absent.bin"}})), "no such file"},
        // Values every sound's coordinates pass through must map numbers to numbers.
        {arguments(none, none, settings({{"axisTransformations",
                                          table({{"scaleCoordinatesBy", list({1, 0})}, {"rotationAngle", 0}})}})),
         "\"scaleCoordinatesBy\" value 2 must be a finite number other than 0"},
        {arguments(none, none, settings({{"axisTransformations",
                                          table({{"logCapFactor", list({-1, 1})}, {"rotationAngle", 0}})}})),
         "\"logCapFactor\" value 1 must be a finite number above 0"},
        {arguments(none, none, settings({{"axisTransformations",
                                          table({{"shiftCoordinatesBy", list({0, std::nan("")})},
                                                 {"rotationAngle", 0}})}})),
         "\"shiftCoordinatesBy\" value 2 must be a finite number"},
        {arguments(none, none, settings({{"axisTransformations",
                                          table({{"rotationAngle", std::numeric_limits<double>::infinity()}})}})),
         "\"rotationAngle\" must be a finite number"},
        {arguments(none, none, settings({{"weightToHumanHearingFactor", std::nan("")}})),
         "\"weightToHumanHearingFactor\" must be a finite number"},
        {arguments(none, none, settings({{"weightToHumanHearingFactor", 1e40}})),
         "\"weightToHumanHearingFactor\" must be a finite number"},
    };
    for (const Case& c : cases)
    {
        const std::string text = errorOf([&] { make(c.args); });
        // The empty text needs its own exact comparison: find would report an empty string at
        // position 0 of any message, so the accepted case could never fail.
        if (c.text.empty())
            EXPECT_EQ("", text);
        else
            EXPECT_NE(std::string::npos, text.find(c.text)) << "expected " << c.text << ", got " << text;
    }
}

// An empty model file does not stop construction, but it leaves no axis count. The per-axis lists
// then stay empty, and calibration axis 5 is kept as given because there is no map to check it
// against, unlike in the refused cases above.
TEST_F(SampleDomainAnalyzerTest, AModelWithoutLayersLeavesTheAxisListsEmpty)
{
    write("app", "empty.bin", "");
    resetTamberGlobals();
    auto analyzer = make(settings({{"tsneWeightsFilename", "empty.bin"}, {"calibrateBasedOnAxes", list({5})}}));
    EXPECT_FALSE(analyzer->isMapModelLoaded());
    EXPECT_TRUE(analyzer->getShifts().empty());
    EXPECT_EQ((std::vector<int32_t>{5}), analyzer->getCalibrationAxes());
}

TEST_F(SampleDomainAnalyzerTest, WorkListIsSortedByDomainPathAndFlag)
{
    write("sound", "kit/kick.wav", "x");
    write("sound", "Kick.wav", "x");
    write("sound", "notes.txt", "x");
    write("app", "z/b.aif", "x");
    write("app", "a.wave", "x");
    // The second argument holds pairs of domain and path. They are listed without a check that the
    // file exists, which is how user:missing.wav gets in.
    auto analyzer = make(arguments(list({"sound", "app", "extmidi"}),
                                   list({list({"sound", "kick.wav"}), list({"user", "missing.wav"}),
                                         list({"app", "a.wave"})}),
                                   settings()));
    std::vector<std::string> listed;
    for (const auto& item : analyzer->getWorkList().items)
        listed.push_back(item.domain + ":" + item.path + (item.flat ? " flat" : ""));
    // Sound entries are flat, meaning the folder is dropped and kit/kick.wav is listed as
    // kick.wav, while app keeps z/b.aif with its folder. The order compares bytes, so the capital
    // K of Kick.wav comes before kick.wav.
    EXPECT_EQ((std::vector<std::string>{"app:a.wave", "app:a.wave", "app:z/b.aif", "sound:Kick.wav flat",
                                        "sound:kick.wav flat", "sound:kick.wav flat", "user:missing.wav"}),
              listed);
    // The position stands before the first item until the work begins, so -1 means that nothing
    // has been taken yet.
    EXPECT_EQ(-1, analyzer->getWorkList().position);

    // The explicit sound that does not exist is dropped when reached, without a record text.
    auto& work = analyzer->getWorkList();
    // The last item in the sorted list is the missing user file. The test sets the current record
    // by hand, as readSampleInfo works on that record and does not fetch one itself.
    work.current = std::make_unique<cSampleDomainAnalyzer::cSampleRecord>(work.items.back(), 16);
    EXPECT_FALSE(analyzer->readSampleInfo());
}

// Band edges lie at 512^(i / count), running from 1 to 512, so the widths add up to 511 whatever
// the count. With 9 bands the ratio is 2 and the widths are 1, 2, 4 and so on up to 256.
TEST_F(SampleDomainAnalyzerTest, BandWidthsGrowGeometricallyToFiveHundredElevenBins)
{
    for (int32_t count : {1, 9, 32})
    {
        cSampleDomainAnalyzer::cBandStorage storage(count);
        double sum = 0.0;
        for (double w : storage.widths)
            sum += w;
        EXPECT_NEAR(511.0, sum, 1e-9);
        // A single band has no neighbour to form a ratio with; it takes the whole 511.
        if (count > 1)
        {
            EXPECT_NEAR(std::pow(512.0, 1.0 / count), storage.widths[1] / storage.widths[0], 1e-12);
        }
        cSpectralBands bands;
        storage.attach(bands);
        EXPECT_EQ(count, bands.count);
    }
}

// Reads headers that are sound, unsupported or damaged. An unsupported file still makes
// readSampleInfo return true, and the reason goes into the record, so such a sound is kept and
// marked instead of dropped.
TEST_F(SampleDomainAnalyzerTest, HeaderCheckGivesTheUnsupportedReason)
{
    // Exactly 30 seconds, 1,323,000 frames at 44100 Hz, is still accepted. The next file has one
    // frame more and is refused, which fixes the limit as inclusive.
    write("sound", "thirty.wav", wavText(1, 44100, std::vector<int16_t>(30 * 44100, 0)));
    write("sound", "longer.wav", wavText(1, 44100, std::vector<int16_t>(30 * 44100 + 1, 0)));
    write("sound", "six.wav", wavText(6, 44100, std::vector<int16_t>(6 * 100, 0)));
    write("sound", "garbage.wav", "this is no audio file at all, only text");
    // Headers that claim more than the file holds or than a plain count reads: 65,535 channels (one frame of
    // data), and a data chunk of 1000 frames of which 100 arrived.
    WAVTest::cFormat many;
    many.channels = 65535;
    many.blockAlign = 0;
    const std::vector<uint8_t> manyBytes = WAVTest::wav(many, std::vector<uint8_t>(64, 0));
    write("sound", "many.wav", std::string(manyBytes.begin(), manyBytes.end()));
    WAVTest::cFormat mono;
    mono.channels = 1;
    // The data chunk holds 100 samples of 2 bytes, 200 in all, but claims 2000. The length must
    // come out as the 100 frames present and not as the 1000 claimed.
    const std::vector<uint8_t> cutBytes = WAVTest::riff(
        {WAVTest::fmtChunk(mono), WAVTest::chunk("data", WAVTest::samples16(std::vector<int16_t>(100, 1000)), 2000)});
    write("sound", "cut.wav", std::string(cutBytes.begin(), cutBytes.end()));
    const std::vector<uint8_t> obac = OBACTest::workedStereoFile(48000.0f);
    write("sound", "high.OBAC", std::string(obac.begin(), obac.end()));
    const std::vector<uint8_t> obac44 = OBACTest::workedStereoFile(44100.0f);
    write("sound", "fine.obac", std::string(obac44.begin(), obac44.end()));
    struct Case
    {
        const char* name;
        const char* reason;
        int32_t channels;
        // -2 stands for not checked. It differs from 0 and -1 so that those could still be asked
        // for as real expectations.
        int32_t length = -2; // when the case checks it
    };
    // The two OBAC files differ in their rate: 48000 Hz is refused and 44100 Hz accepted. This
    // limit concerns that format, since a 48000 Hz WAV passes in the tests below.
    const Case cases[] = {{"cut.wav", "", 1, 100},
                          // Refused by the file checks before any decoder runs (more than 64 channels):
                          // the header's count is never read as -1.
                          {"many.wav", "SampleHeaderException", 0},
                          {"thirty.wav", "", 1, 30 * 44100},
                          {"longer.wav", "Length", 1},
                          {"six.wav", "NumChannels", 6},
                          {"garbage.wav", "SampleHeaderException", 0},
                          {"high.OBAC", "SampleRate", 2},
                          {"fine.obac", "", 2}};
    for (const Case& c : cases)
    {
        auto analyzer = current("sound", c.name);
        ASSERT_TRUE(analyzer->readSampleInfo()) << c.name;
        const auto& record = *analyzer->getWorkList().current;
        EXPECT_EQ(c.reason, record.unsupported) << c.name;
        EXPECT_EQ(c.channels, record.nChannels) << c.name;
        if (c.length != -2)
            EXPECT_EQ(c.length, record.length) << c.name;
        EXPECT_EQ(c.name, record.normalizedPath);
        // The category is filled in for supported files only. It is Unknown for these untagged
        // names and stays empty once a reason for refusal is set.
        EXPECT_EQ(std::string(c.reason).empty() ? "Unknown" : "", record.category) << c.name;
    }
    auto obacAnalyzer = current("sound", "high.OBAC");
    obacAnalyzer->readSampleInfo();
    // A refused file keeps the facts its header gave, such as the rate, while the format field
    // stays empty.
    EXPECT_EQ("", obacAnalyzer->getWorkList().current->format);
    EXPECT_EQ(48000, obacAnalyzer->getWorkList().current->sampleRate);
}

// Checks that files far above the length limit are refused from their headers with little memory
// in use, and that a file whose format lies deep inside is still read completely.
TEST_F(SampleDomainAnalyzerTest, ALongRecordingIsLeftOutByItsHeaderWithoutBeingReadWhole)
{
    // Recordings of many minutes beside the drum sounds: each was read whole (up to 2 GiB held at once) only for
    // its header to leave it out. Sparse files of 96 MiB, their headers first.
    constexpr uint64_t kSize = uint64_t{96} << 20;
    // Writes the small header and then stretches the file to 96 MiB. The added part reads as
    // zeros, so the file looks like a long silent recording without 96 MiB being written.
    const auto placed = [&](const char* name, std::vector<uint8_t> header) {
        write("sound", name, std::string(header.begin(), header.end()));
        std::filesystem::resize_file(folderOf("sound") + name, kSize);
    };
    WAVTest::cFormat mono;
    mono.channels = 1;
    // A data chunk claiming more than the file holds: the frames are those the file's bytes carry.
    placed("claims.wav", WAVTest::riff({WAVTest::fmtChunk(mono), WAVTest::chunk("data", {}, INT32_MAX)},
                                       static_cast<int32_t>(kSize - 8)));
    // The 54 bytes before the sound are 12 for the FORM header, 26 for the COMM chunk, 8 for the
    // SSND header and 8 for its offset and block size. A stereo frame of 16 bits takes 4 bytes, so
    // 25,165,810 frames fit.
    const uint32_t aiffFrames = static_cast<uint32_t>((kSize - 54) / 4);
    std::vector<uint8_t> aiff = WAVTest::aiff({WAVTest::commChunk(2, aiffFrames, 48000.0),
                                               WAVTest::aiffChunk("SSND", std::vector<uint8_t>(8, 0),
                                                                  8 + aiffFrames * 4)});
    // The FORM size was built for the short header, so it is overwritten with the size of the
    // stretched file. AIFF stores it with the highest byte first: 100,663,288 becomes 05 FF FF F8.
    for (int i = 0; i < 4; ++i)
        aiff[4 + size_t(i)] = static_cast<uint8_t>((kSize - 8) >> (24 - 8 * i));
    placed("hour.aiff", aiff);
    // Two MiB of other data before the format: only the whole file tells, and one second of sound is analysed.
    const std::vector<uint8_t> second = WAVTest::samples16(std::vector<int16_t>(44100, 0));
    const std::vector<uint8_t> junkFirst = WAVTest::riff({WAVTest::chunk("JUNK", std::vector<uint8_t>(2 << 20, 0)),
                                                    WAVTest::fmtChunk(mono), WAVTest::chunk("data", second)});
    write("sound", "junk.wav", std::string(junkFirst.begin(), junkFirst.end()));
    struct Case
    {
        const char* name;
        const char* reason;
        int32_t length;
        int32_t channels;
        int32_t rate;
        uint64_t fileSize;
    };
    // For claims.wav, 44 bytes of headers (12 RIFF, 24 format, 8 data) come off the file size, and
    // each mono frame takes 2 bytes, giving 50,331,626 frames. The claimed INT32_MAX bytes must
    // not show up in the length.
    const Case cases[] = {{"claims.wav", "Length", static_cast<int32_t>((kSize - 44) / 2), 1, 44100, kSize},
                          {"hour.aiff", "Length", static_cast<int32_t>(aiffFrames), 2, 48000, kSize},
                          {"junk.wav", "", 44100, 1, 44100, junkFirst.size()}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto analyzer = current("sound", c.name);
        // Counting starts after the analyzer is built, so the models and lists it holds do not add
        // to the peak measured for readSampleInfo.
        const cAllocationCountScope allocations;
        ASSERT_TRUE(analyzer->readSampleInfo());
        // The limit of 4 MiB applies to the files refused for their length. junk.wav is exempt
        // because it has to be read whole, and the check is skipped where allocations cannot be
        // counted.
        if (cAllocationCountScope::available() && std::string(c.reason) == "Length")
            EXPECT_LT(allocations.peakBytes(), 4ll << 20) << "held at once while a 96 MiB recording was checked";
        const auto& record = *analyzer->getWorkList().current;
        EXPECT_EQ(c.reason, record.unsupported);
        EXPECT_EQ(c.length, record.length);
        EXPECT_EQ(c.channels, record.nChannels);
        EXPECT_EQ(c.rate, record.sampleRate);
        EXPECT_EQ(c.fileSize, record.fileSize);
    }
}

// Compares the stored facts with the file as seen from outside the analyzer, then covers two files
// that make readSampleInfo return false: one that has vanished and one that is too large.
TEST_F(SampleDomainAnalyzerTest, FileFactsMatchTheFile)
{
    const std::string text = wavText(2, 48000, hit(96000, 2, 4800, 48000));
    write("sound", "Stereo.WAV", text);
    auto analyzer = current("sound", "Stereo.WAV");
    ASSERT_TRUE(analyzer->readSampleInfo());
    const auto& record = *analyzer->getWorkList().current;
    // The length counts frames and not single samples, so the two channels do not double it: 96000
    // frames at 48000 Hz last 2000 ms.
    EXPECT_EQ(96000, record.length);
    EXPECT_EQ(2000.0f, record.lengthMs);
    EXPECT_EQ(48000, record.sampleRate);
    // The format is stored in lower case although the file name ends in .WAV.
    EXPECT_EQ("wav", record.format);
    EXPECT_EQ(text.size(), record.fileSize);
    const std::string path = folderOf("sound") + "Stereo.WAV";
    FILE* pipe = popen(("md5sum '" + path + "'").c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    // One byte more than the 32 hex digits read, set to zero, so that the text ends properly when
    // it is turned into a string.
    char digest[33] = {};
    ASSERT_EQ(32u, fread(digest, 1, 32, pipe));
    pclose(pipe);
    EXPECT_EQ(std::string(digest), record.fileHash);
    // The file clock may count from another starting point than the system clock. The time is
    // therefore taken as a distance from the file clock's now and added to the system's now. The
    // two calls to now lie slightly apart and the result is cut to seconds, hence the tolerance of
    // 1 second.
    const int64_t modified = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(
            (std::filesystem::last_write_time(path) - std::filesystem::file_time_type::clock::now()) +
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    EXPECT_NEAR(static_cast<double>(modified), static_cast<double>(record.fileModifiedTime), 1.0);
    EXPECT_NEAR(static_cast<double>(std::time(nullptr)), static_cast<double>(record.fileAddedTime), 5.0);

    // A file removed between listing and analysis is dropped, without a warning.
    auto gone = current("sound", "Stereo.WAV");
    // Removed only after the analyzer was built, so the sound is already the current record and
    // the loss shows up first in readSampleInfo.
    std::filesystem::remove(path);
    setTraceFlag(true);
    // Cleared so that the lines searched below come from this one call.
    capture.clear();
    EXPECT_FALSE(gone->readSampleInfo());
    bool warned = false;
    for (const std::string& line : capture.texts())
        warned = warned || line.find("Warning: ") != std::string::npos;
    EXPECT_FALSE(warned);

    // A file beyond what the decoders take (2 GiB, sparse) is dropped with the warning before it is read.
    write("sound", "huge.wav", "");
    // 2^31 bytes is one more than a signed 32-bit count can hold.
    std::filesystem::resize_file(folderOf("sound") + "huge.wav", uint64_t{1} << 31);
    auto huge = current("sound", "huge.wav");
    capture.clear();
    EXPECT_FALSE(huge->readSampleInfo());
    EXPECT_EQ(1u, countLines("Warning: file too large to analyse: 2147483648 bytes : huge.wav"));
}

// A tag has to match the category name in its exact case: Snare gives index 1, snare falls back to
// Unknown with index 9 and a warning. In the user domain the same valid name is not read for tags,
// so it stays Unknown without a warning.
TEST_F(SampleDomainAnalyzerTest, CategoryComesFromTaggedNamesInAppAndSound)
{
    write("sound", "___abc_Snare_x__hit.wav", "x");
    write("sound", "___abc_snare_x__hit.wav", "x");
    write("user", "___abc_Snare_x__hit.wav", "x");
    setTraceFlag(true);
    struct Case
    {
        const char* domain;
        const char* name;
        const char* category;
        int32_t index;
        size_t warnings;
    };
    const Case cases[] = {{"sound", "___abc_Snare_x__hit.wav", "Snare", 1, 0},
                          {"sound", "___abc_snare_x__hit.wav", "Unknown", 9, 1},
                          {"user", "___abc_Snare_x__hit.wav", "Unknown", 9, 0}};
    for (const Case& c : cases)
    {
        // With no domains to scan, the explicit sound is the single entry of the work list, which
        // makes items[0] below the right one.
        auto analyzer = make(arguments(LuaValue(), list({list({c.domain, c.name})}), settings()));
        auto& work = analyzer->getWorkList();
        work.current = std::make_unique<cSampleDomainAnalyzer::cSampleRecord>(work.items[0], 16);
        capture.clear();
        analyzer->parseFilenameTags();
        EXPECT_EQ(c.category, work.current->category);
        EXPECT_EQ(c.index, work.current->categoryIndex);
        EXPECT_EQ(c.warnings, countLines(std::string("Warning: Missing filename tags in: ") + c.name)) << c.domain;
    }
}

// Follows a 48000 Hz stereo hit through the analysis and shows which results belong to the file's
// own rate and which to the resampled samples.
TEST_F(SampleDomainAnalyzerTest, StereoAt48kIsResampledAndMeasuredOnItsChannels)
{
    const std::vector<int16_t> frames = hit(96000, 2, 4800, 48000);
    write("sound", "s48.wav", wavText(2, 48000, frames));
    // The loudness window and high boost come from the store floats the settings name.
    store->setFloat(store->create("tw", 0), 0.05f);
    // The stored 0.3 reaches the loudness calculation as a boost of 6 dB, a factor of 20, while
    // the window of 0.05 s is passed on unchanged.
    store->setFloat(store->create("hb", 0), 0.3f);
    auto analyzer = current("sound", "s48.wav",
                            settings({{"loudnessSettings",
                                       table({{"timeWindowParamName", "tw"}, {"highBoostParamName", "hb"}})}}));
    analyze(*analyzer);
    const auto& record = *analyzer->getWorkList().current;
    // 96000 frames at 48000 Hz correspond to 88200 at 44100 Hz; the resampled sound has one less,
    // followed by 2048 samples of padding.
    EXPECT_EQ(88199u + 2048u, record.samples.size());
    // Loudness on both channels at the file's rate, each the same as the left one alone.
    std::vector<float> left;
    for (size_t i = 0; i < frames.size(); i += 2)
        left.push_back(static_cast<float>(frames[i]) / 32768.0f);
    // Both channels of the hit are alike, so the left one can stand for both. The count of 2 still
    // matters, because loudness is worked out over the two channels together.
    const float* channels[2] = {left.data(), left.data()};
    EXPECT_FLOAT_EQ(computeKWeightedLoudness(channels, 2, 96000, 48000.0f, 0.05f, 6.0f), record.loudness);
    float peak = 0.0f;
    for (float v : left)
        peak = std::max(peak, std::fabs(v));
    EXPECT_EQ(peak, record.peak);
    // The range surrounds frame 4800, where the hit starts in the file, and excludes 4410, where
    // the same moment lies at 44100 Hz. The offset is thus counted at the file's rate.
    EXPECT_GT(record.offset, 4700);
    EXPECT_LT(record.offset, 5200);
    EXPECT_GE(record.druminess, 0.0f);
    EXPECT_GT(record.centroid, 0.0f);
    // The resampled hit keeps its place in time: the first loud sample lies 0.1 s in.
    size_t first = 0;
    while (first < record.samples.size() && std::fabs(record.samples[first]) < 0.05f)
        ++first;
    // 0.1 s is sample 4410 at 44100 Hz. Padding placed in front would move the hit by 2048 and
    // fail this check, so the padding has to lie behind the sound.
    EXPECT_NEAR(4410.0, static_cast<double>(first), 20.0);
}

// Values of 1e30 fit into a float, but their squares do not. The peak therefore has to be taken
// from the values before they are clamped for the analysis.
TEST_F(SampleDomainAnalyzerTest, ASoundBeyondFullScaleReportsTheLevelItHolds)
{
    // A float file whose hit reaches 1e30: the analysis clamps the values it works on, the record keeps the truth.
    std::vector<float> values(22050, 0.0f);
    const std::vector<int16_t> shape = hit(22050, 1, 2205, 44100);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(shape[i]) / 32768.0f * 1e30f;
    float expected = 0.0f;
    for (float v : values)
        expected = std::max(expected, std::fabs(v));
    WAVTest::cFormat format;
    // Format tag 3 marks IEEE float samples in a WAV file, which may exceed full scale, unlike the
    // 16-bit samples used elsewhere.
    format.tag = 3;
    format.channels = 1;
    format.bits = 32;
    const std::vector<uint8_t> bytes = WAVTest::wav(format, WAVTest::samplesFloat(values));
    write("sound", "huge.wav", std::string(bytes.begin(), bytes.end()));
    auto analyzer = current("sound", "huge.wav");
    analyze(*analyzer);
    auto& record = *analyzer->getWorkList().current;
    EXPECT_EQ(expected, record.peak);
    // The written record must show the same large peak, so the level may not be clamped again on
    // its way into the text.
    EXPECT_NE(std::string::npos, analyzer->writeRecord(record).find("peak=" + formatDoubleC("%g", expected) + ", "));
}

// Rebuilds the spectrogram from reference slices placed at the detected transient plus the
// expected offsets, then applies the default normalization by hand.
TEST_F(SampleDomainAnalyzerTest, SlicesFollowTheHopPairsFromTheTransient)
{
    const std::vector<int16_t> frames = hit(22050, 1, 4410, 44100, 3);
    write("sound", "m.wav", wavText(1, 44100, frames));
    const std::vector<float> samples = toFloats(frames);
    struct Case
    {
        LuaValue hops;
        // Slice positions in samples, counted from the transient and not from the start of the
        // file.
        std::vector<int64_t> offsets;
    };
    // The single hop of 256 divides the crop of 1024 into 4 slices, the last one at 768.
    const Case cases[] = {{list({3, 100, 2, 200}), {0, 100, 200, 400, 600}},
                          {list({1, 100, 2, 200}), {0, 100, 200}},
                          {256, {0, 256, 512, 768}}};
    for (const Case& c : cases)
    {
        auto analyzer = current("sound", "m.wav", settings({{"fftHopSize", c.hops}, {"fftCropLength", 1024},
                                                             {"nFFTBuckets", 16}}));
        analyze(*analyzer);
        const auto& record = *analyzer->getWorkList().current;
        // Without loudness settings: a 0.2 s window and a 4 dB boost, on the one channel at 44100 Hz.
        const float* mono[1] = {samples.data()};
        EXPECT_FLOAT_EQ(computeKWeightedLoudness(mono, 1, 22050, 44100.0f, 0.2f, 4.0f), record.loudness);
        std::vector<int64_t> positions;
        for (int64_t offset : c.offsets)
            positions.push_back(record.offset + offset);
        std::vector<float> expected = referenceSlices(samples, positions, 16);
        // Stops the test on a wrong number of slices, because the loop below indexes both arrays
        // by the expected size.
        ASSERT_EQ(expected.size(), record.spectrogram.size());
        float largest = 0.0f;
        for (float v : expected)
            largest = std::max(largest, v);
        // The default normalization lifts the largest value to 1 but multiplies by 3.16 at most. A
        // largest value of 0.5 is doubled to 1, while 0.2 would need 5 and ends at 0.632, so weak
        // sounds stay weaker.
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(expected[i] * std::min(1.0f / largest, 3.16f), record.spectrogram[i], 1e-5f) << i;
    }
}

TEST_F(SampleDomainAnalyzerTest, TransientAtTheStartPadsTheFirstSliceAndShortAudioLeavesZeros)
{
    // A hit from the first sample on: the first window starts 768 samples before it.
    const std::vector<int16_t> frames = hit(3000, 1, 0, 44100, 5);
    write("sound", "early.wav", wavText(1, 44100, frames));
    auto analyzer = current("sound", "early.wav",
                            settings({{"fftHopSize", 2048}, {"fftCropLength", 4 * 2048}, {"nFFTBuckets", 8},
                                      {"usePlainNormalization", true}}));
    analyze(*analyzer);
    const auto& record = *analyzer->getWorkList().current;
    // The reference slices below use positions 0 and 2048 as they are, which holds only if the
    // transient was found at the very start.
    ASSERT_EQ(0, record.offset);
    // Slices at 0 and 2048 have audio; the one at 4096 starts past the padded end (3000 + 2048 - 768).
    std::vector<float> expected = referenceSlices(toFloats(frames), {0, 2048}, 8);
    // Four slices of 8 bands make 32 values. The two slices with audio fill the first 16, and the
    // rest must be exact zeros and not be missing.
    expected.resize(32, 0.0f);
    float sum = 0.0f;
    for (float v : expected)
        sum += v;
    // Plain normalization divides by the sum of all values, so the result adds up to 1. The zero
    // slices do not change that sum.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(expected[i] / sum, record.spectrogram[i], 1e-6f) << i;
}

/** The hearing curve's weight of band b of 20, its centres spread logarithmically from 10.77 Hz to 11025 Hz. */
double hearingWeightOfBand(int b)
{
    const double table[40] = {-0.0182, 0.45,  0.619, 0.462, 0.72,  0.86,  0.991, 0.934,  0.852, 0.683,
                              0.547,   0.438, 0.351, 0.281, 0.225, 0.181, 0.154, 0.141,  0.134, 0.129,
                              0.128,   0.133, 0.138, 0.144, 0.15,  0.156, 0.16,  0.164,  0.163, 0.16,
                              0.15,    0.136, 0.118, 0.096, 0.073, 0.0515, 0.034, 0.019, 0.008, 0.001};
    // The half puts the frequency in the middle of the band. Band 0 lies at 11025 * 2^-9.75, about
    // 12.8 Hz, and band 16 at 11025 * 2^-1.75, about 3278 Hz.
    const double f = 11025.0 * std::pow(2.0, -10.0 * (1.0 - (b + 0.5) / 20.0));
    // Outside the range of hearing the weight is 0, which concerns bands 0 and 1 here. The upper
    // bound also keeps x below 39, so table[i + 1] stays within the 40 entries.
    if (!(f >= 20.0 && f < 20000.0))
        return 0.0;
    // The 40 points are spread evenly from 0 to 20000 Hz, about 513 Hz apart. For band 16 x is
    // about 6.39, so the weight lies between 0.991 and 0.934, at about 0.969.
    const double x = f * 39.0 / 20000.0;
    const int i = static_cast<int>(std::floor(x));
    return table[i] * (1.0 - (x - i)) + table[i + 1] * (x - i);
}

// Analyses the same sound with and without the weight and compares the two spectrograms band by
// band, over the 20 bands of the first slice.
TEST_F(SampleDomainAnalyzerTest, HearingWeightScalesEachBandByTheCurve)
{
    const std::vector<int16_t> frames = hit(22050, 1, 2205, 44100, 11);
    write("sound", "w.wav", wavText(1, 44100, frames));
    auto spectrogramWith = [&](double weight) {
        auto analyzer = current("sound", "w.wav",
                                settings({{"weightToHumanHearingFactor", weight}, {"nFFTBuckets", 20},
                                          {"usePlainNormalization", true}, {"fftCropLength", 1024}}));
        analyze(*analyzer);
        return analyzer->getWorkList().current->spectrogram;
    };
    const std::vector<float> flat = spectrogramWith(0.0);
    const std::vector<float> weighted = spectrogramWith(0.7);
    // The factor blends between no weighting and the full curve. At 0.7 a band the ear does not
    // hear keeps 0.3 of its energy, and a band of weight 1 keeps all of it.
    auto gain = [&](int b) { return 0.7 * (hearingWeightOfBand(b) - 1.0) + 1.0; };
    // Both are divided by their sums: compare each band's ratio against band 10's.
    const double reference = weighted[10] / flat[10] / gain(10);
    for (int b = 0; b < 20; ++b)
    {
        // A band without energy has no ratio and would divide by zero.
        if (flat[b] > 0.0f)
        {
            EXPECT_NEAR(gain(b), weighted[b] / flat[b] / reference, 1e-4 * std::fabs(gain(b)) + 1e-6) << b;
        }
    }
}

// A weight above 1 makes the curve steeper than itself: bands the ear hears least would get a gain below 0, a
// negative energy that the map's square root turns into NaN for every sound. Such a band is weighted out instead.
TEST_F(SampleDomainAnalyzerTest, HearingWeightAboveOneWeightsBandsOutInsteadOfBelowZero)
{
    write("sound", "w.wav", wavText(1, 44100, hit(22050, 1, 2205, 44100, 11)));
    // A map model of 4 slices of 20 bands and the druminess: its two axes read inputs 0 and 16 (the lowest band
    // of the first slice, 12.8 Hz, and its band near 3.3 kHz, where the ear is most sensitive).
    std::vector<float> weights(2 * 81, 0.0f);
    weights[0] = 1.0f;
    weights[81 + 16] = 1.0f;
    write("app", "w.bin", layerBlob(81, weights, {0.0f, 0.0f}));
    // Makes the new model file visible before the next analyzer looks for it.
    resetTamberGlobals();
    auto analyse = [&](double weight) {
        auto analyzer = current("sound", "w.wav",
                                settings({{"weightToHumanHearingFactor", weight}, {"nFFTBuckets", 20},
                                          {"usePlainNormalization", true}, {"fftCropLength", 1024},
                                          {"tsneWeightsFilename", "w.bin"}}));
        analyze(*analyzer);
        analyzer->computeCoordinates();
        // The record belongs to an analyzer that ends with this call, so it is moved out and not
        // returned by reference.
        return std::move(*analyzer->getWorkList().current);
    };
    const std::vector<float> flat = analyse(0.0).spectrogram;
    ASSERT_EQ(80u, flat.size());
    // Without energy in this band in the unweighted run, the coordinate of 0 expected below would
    // prove nothing about the weighting.
    ASSERT_GT(flat[0], 0.0f); // the lowest band (12.8 Hz, not heard at all) holds energy
    for (const double weight : {1.5, 3.0})
    {
        SCOPED_TRACE(weight);
        const cSampleDomainAnalyzer::cSampleRecord record = analyse(weight);
        // For an unheard band a weight of 1.5 gives 1.5 * (0 - 1) + 1 = -0.5 and a weight of 3
        // gives -2; both are raised to 0. Band 16, with its curve value of about 0.969, keeps
        // about 0.95 and 0.91.
        auto gain = [&](int b) { return std::max(0.0, weight * (hearingWeightOfBand(b) - 1.0) + 1.0); };
        // The map reads the square roots of the shares: band 0 is weighted out, band 16 keeps its own.
        ASSERT_EQ(2u, record.coords.size());
        EXPECT_EQ(0.0f, record.coords[0]);
        float sum = 0.0f;
        for (float v : record.spectrogram)
            sum += v;
        EXPECT_NEAR(std::sqrt(record.spectrogram[16] / sum), record.coords[1], 1e-6f);
        // Band 16 keeps a gain above 0 at both weights: the others are compared against it.
        const double reference = record.spectrogram[16] / flat[16] / gain(16);
        // A reference of 0 or NaN would make the divisions below meaningless, so the test stops
        // here.
        ASSERT_GT(reference, 0.0);
        for (size_t i = 0; i < flat.size(); ++i)
        {
            // The slices lie one after the other with 20 bands each, so the remainder gives the
            // band in all 4 slices.
            const int b = static_cast<int>(i % 20);
            ASSERT_GE(record.spectrogram[i], 0.0f) << i;
            if (flat[i] > 0.0f)
                EXPECT_NEAR(gain(b), record.spectrogram[i] / flat[i] / reference, 1e-4 * gain(b) + 1e-6) << i;
        }
    }
}

// A silent file has a valid header, so readSampleInfo succeeds and the failure comes from the
// analysis itself.
TEST_F(SampleDomainAnalyzerTest, SilenceFailsTheAnalysis)
{
    write("sound", "zero.wav", wavText(1, 44100, std::vector<int16_t>(44100, 0)));
    auto analyzer = current("sound", "zero.wav");
    ASSERT_TRUE(analyzer->readSampleInfo());
    const std::string text = errorOf([&] { runAnalysis(*analyzer); });
    // Silence breaks two conditions, the minimum level and a usable centroid. Either message is
    // accepted, so the test does not depend on which one is checked first.
    EXPECT_TRUE(text == "Too quiet audio" || text == "Non-valid centroid - probably digital silence") << text;
}
} // namespace
