// A whole analysis run as a script sees it: the record and batch texts, read
// back by a bare Lua state; the batches a reader thread takes out of the output
// object; the map coordinates, the calibration and the spectrogram dump; and a
// run that ends when it is told to stop.

#include "SampleDomainAnalyzerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "tamber/lua/LuaBindingState.h"
#include "utilities/Alerts.h"
#include "utilities/Trace.h"

namespace
{
using namespace std::chrono_literals;

// The default settings' spectrogram: 16 slices of 32 bands.
constexpr int32_t kZ = 512;

/** Empties the output object as a script does and keeps every batch with the bytes the store held. */
class cBatchReader
{
public:
    cBatchReader(Model::pStore store, int id) : store(std::move(store)), id(id), thread([this] { loop(); }) {}
    ~cBatchReader() { finish(); }
    cBatchReader(const cBatchReader&) = delete;
    cBatchReader& operator=(const cBatchReader&) = delete;

    /** Stops reading after taking what still waits; the batches in the order they came, each with its stored bytes. */
    std::vector<std::string> finish()
    {
        if (thread.joinable())
        {
            done = true;
            thread.join();
            take();
        }
        return batches;
    }
    /** While paused the reader leaves the object alone, as a script that went away. */
    std::atomic<bool> paused{false};

private:
    void loop()
    {
        while (!done)
        {
            if (!paused)
                take();
            std::this_thread::sleep_for(2ms);
        }
    }
    void take()
    {
        // An empty object holds at most its NUL. Only a batch is read: the run writes one only over an empty
        // object, so a batch stays as it is until it is taken, while an empty object may be filled between
        // the size and the copy (a copy of the old size would then take the new batch's first byte).
        const int size = store->getStringSize(id);
        if (size <= 1)
            return;
        std::string bytes(static_cast<size_t>(size), '\0');
        bytes.resize(static_cast<size_t>(store->copyString(id, bytes.data(), size)));
        if (bytes.empty() || bytes[0] == '\0')
            return;
        batches.push_back(bytes);
        store->setString(id, "", -1);
    }

    Model::pStore store;
    int id;
    std::atomic<bool> done{false};
    std::vector<std::string> batches;
    std::thread thread;
};

/** The text of a batch as stored: its bytes up to the one NUL that ends them. */
std::string textOf(const std::string& stored)
{
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ('\0', stored.back()) << "stored without its NUL";
    const std::string text = stored.substr(0, stored.size() - 1);
    EXPECT_EQ(std::string::npos, text.find('\0')) << "more than one NUL";
    return text;
}

/** A batch text evaluated as a script evaluates it, in a Lua state without any library. */
LuaValue evaluate(const std::string& text)
{
    LuaBind::LuaState lua(false);
    const LuaValueList results = lua.doString("return " + text);
    return results.empty() ? LuaValue() : results.front();
}

/** The records of an evaluated batch. */
const LuaValueMap& recordsOf(const LuaValue& batch)
{
    static const LuaValueMap none;
    const LuaValue& data = batch["sampleData"];
    return data.type() == LUA_TTABLE ? data.asTable() : none;
}

std::string statusOf(const LuaValue& batch)
{
    return batch["batchStatus"]["endOfDomain"].asString();
}

/** The file names of an evaluated batch's records, sorted. */
std::vector<std::string> filenamesOf(const LuaValue& batch)
{
    std::set<std::string> names;
    for (const auto& [key, record] : recordsOf(batch))
        names.insert(record["filename"].asString());
    return {names.begin(), names.end()};
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/** Answers the run's progress reports. */
class cRecordingProgress : public Model::iProgress
{
public:
    struct cReport
    {
        int64_t index, count;
        std::string text;
        int32_t pass, passCount;
        std::string second;
        float fraction;
    };
    void setProgress(int64_t index, int64_t count, const std::string& text, int32_t pass, int32_t passCount,
                     const std::string& second, float fraction) override
    {
        reports.push_back({index, count, text, pass, passCount, second, fraction});
    }
    std::vector<cReport> reports;
};

/** Throws "Stopped" once told to, as the window's stop check does for a stopped job. */
class cFlagStop : public Model::iCheckStop
{
public:
    void checkStop() override
    {
        ++looks;
        if (stop)
            throw std::runtime_error("Stopped");
    }
    std::atomic<bool> stop{false};
    std::atomic<int> looks{0};
};

class SampleDomainAnalyzerRunTest : public SampleDomainAnalyzerTest
{
protected:
    void SetUp() override
    {
        SampleDomainAnalyzerTest::SetUp();
        // A map model that takes the default settings' spectrogram: two axes, constant 0.25 and 0.75.
        write("app", "run.bin", layerBlob(kZ + 1, std::vector<float>(2 * (kZ + 1), 0.0f), {0.25f, 0.75f}));
    }

    static LuaValue runSettings(const std::vector<std::pair<std::string, LuaValue>>& extra = {})
    {
        std::vector<std::pair<std::string, LuaValue>> all = {{"tsneWeightsFilename", "run.bin"}};
        all.insert(all.end(), extra.begin(), extra.end());
        return settings(all);
    }

    /** A drum-like hit the analysis measures (mono, 44.1 kHz, 0.3 s). */
    void writeHit(const char* domain, const std::string& name, unsigned seed = 7)
    {
        write(domain, name, wavText(1, 44100, hit(13230, 1, 400, 44100, seed)));
    }
    /** A sound the header check refuses ("NumChannels"): nothing of it is analysed. */
    void writeUnsupported(const char* domain, const std::string& name)
    {
        write(domain, name, wavText(3, 44100, std::vector<int16_t>(300, 100)));
    }
    /** Digital silence: the analysis of it fails. */
    void writeSilence(const char* domain, const std::string& name)
    {
        write(domain, name, wavText(1, 44100, std::vector<int16_t>(13230, 0)));
    }

    struct cRun
    {
        std::vector<std::string> batches; ///< the texts, NUL checked and taken off
        std::string error;
    };
    /** Runs an analyser over args with a reader emptying "out"; the batches it handed over and its error. */
    cRun runOver(const LuaValueList& args, bool dump = false, Model::iProgress* reports = nullptr)
    {
        const int id = store->create("out", Model::kTypeString);
        cBatchReader reader(store, id);
        cRun run;
        run.error = errorOf([&] {
            cSampleDomainAnalyzer analyzer(args, reports != nullptr ? *reports : progress, store);
            analyzer.run(dump);
        });
        for (const std::string& stored : reader.finish())
            run.batches.push_back(textOf(stored));
        return run;
    }

    /** An analyser whose current record is a fresh record of a sound "x.wav" in "app" with the spectrogram given. */
    std::unique_ptr<cSampleDomainAnalyzer> withRecord(const LuaValue& settingsTable, const std::vector<float>& spectrogram,
                                                      float druminess = 0.5f)
    {
        auto analyzer = make(settingsTable);
        cSampleDomainAnalyzer::cWorkList& work = analyzer->getWorkList();
        work.current = std::make_unique<cSampleDomainAnalyzer::cSampleRecord>(
            cSampleDomainAnalyzer::cWorkItem{"app", "x.wav", false}, kZ);
        work.current->spectrogram = spectrogram;
        work.current->druminess = druminess;
        return analyzer;
    }

    /** A spectrogram whose model inputs are sqrt(share) on input 0 and sqrt(1 - share) on input 1. */
    static std::vector<float> twoBands(float share)
    {
        std::vector<float> s(kZ, 0.0f);
        s[0] = share;
        s[1] = 1.0f - share;
        return s;
    }
};

/** A record with every field set, and its text as the script reads it. */
cSampleDomainAnalyzer::cSampleRecord fullRecord()
{
    cSampleDomainAnalyzer::cSampleRecord r(cSampleDomainAnalyzer::cWorkItem{"app", "kits/Kick 1.wav", false}, 4);
    r.normalizedPath = "/x/kits/Kick 1.wav";
    r.fileModifiedTime = 1700000000;
    r.fileAddedTime = 1700000100;
    r.fileSize = 123456;
    r.fileHash = "0123456789abcdef0123456789abcdef";
    r.sampleRate = 44100;
    r.nChannels = 2;
    r.offset = 441;
    r.length = 22050;
    r.lengthMs = 1234567.0f;
    r.centroid = 0.123456789f;
    r.loudness = -12.5f;
    r.peak = 0.8f;
    r.druminess = 0.731f;
    r.lateTransient = 1e-05f;
    r.coords = {0.25f, 0.75f};
    r.category = "Kick";
    r.format = "wav";
    return r;
}

const char* const kFullRecordText =
    "[\"/x/kits/Kick 1.wav\"]={normalizedPath=\"/x/kits/Kick 1.wav\", filename=\"Kick 1.wav\", "
    "fileModifiedTime=1700000000, fileAddedTime=1700000100, fileSize=123456, "
    "fileHash=\"0123456789abcdef0123456789abcdef\", sampleRate=44100, nChannels=2, domain=\"app\", offset=441, "
    "length=22050, lengthMs=1.23457e+06, centroid=0.123457, loudness=-12.5, peak=0.8, druminess=0.731, "
    "lateTransient=1e-05, coords = { 0.25, 0.75, }, category=\"Kick\", unsupported=\"\", format=\"wav\", },\n";

TEST_F(SampleDomainAnalyzerRunTest, RecordTextIsExactInEveryLocale)
{
    auto analyzer = make(settings());
    cSampleDomainAnalyzer::cSampleRecord record = fullRecord();
    EXPECT_EQ(kFullRecordText, analyzer->writeRecord(record));
    {
        const cCommaLocale comma;
        ASSERT_COMMA_LOCALE(comma);
        EXPECT_EQ(kFullRecordText, analyzer->writeRecord(record));
    }
    // A batch without records, as it is handed over.
    EXPECT_EQ("{\n[\"sampleData\"] = {\n},\n[\"batchStatus\"] = { endOfDomain = \"sound\" }\n}",
              analyzer->getHeaderText() + cSampleDomainAnalyzer::batchStatusText("sound"));
}

TEST_F(SampleDomainAnalyzerRunTest, UnsupportedRecordKeepsWhatTheHeaderGaveAndMarksTheRest)
{
    setTraceFlag(true);
    auto analyzer = make(settings());
    cSampleDomainAnalyzer::cSampleRecord record = fullRecord();
    record.unsupported = "Length";
    record.length = 2000000;
    const std::string text = analyzer->writeRecord(record);
    setTraceFlag(false);
    for (const char* piece : {"sampleRate=44100, nChannels=2, ", "length=2000000, lengthMs=-1, centroid=-1, "
                              "loudness=0, peak=-1, druminess=-1, lateTransient=-1, coords = { -1, -1, -1, -1, }, ",
                              "unsupported=\"Length\", format=\"wav\", },\n", "fileSize=123456, "})
        EXPECT_NE(std::string::npos, text.find(piece)) << piece << " not in " << text;
    // The record itself now holds what its text says.
    EXPECT_EQ(-1.0f, record.peak);
    EXPECT_EQ((std::vector<float>{-1.0f, -1.0f, -1.0f, -1.0f}), record.coords);
    EXPECT_EQ(1u, countLines("Unsupported sample: Kick 1.wav : Length"));
}

// Whatever bytes a name holds, the batch evaluates to the right table and runs nothing: the state has no library,
// so any code that got in would fail the evaluation.
TEST_F(SampleDomainAnalyzerRunTest, TextsAreLuaStringsWhateverTheyHold)
{
    struct Case
    {
        std::string path;      // the record's path and key
        std::string composed;  // what "normalizedPath" must read
    };
    const Case cases[] = {
        {"/k/a\"b.wav", "/k/a\"b.wav"},
        {"/k/a\\b.wav", "/k/a\\b.wav"},
        {"/k/line\nfeed.wav", "/k/line\nfeed.wav"},
        {"/k/Cafe\xCC\x81.wav", "/k/Caf\xC3\xA9.wav"},
        {"/k/hit.\",x=os.exit(),y=\"", "/k/hit.\",x=os.exit(),y=\""},
        {"/k/]]--[[.wav", "/k/]]--[[.wav"},
    };
    auto analyzer = make(settings());
    for (const Case& c : cases)
    {
        cSampleDomainAnalyzer::cSampleRecord record(cSampleDomainAnalyzer::cWorkItem{"app", c.path, false}, 4);
        record.normalizedPath = c.path;
        record.fileHash = "h\"1";
        record.category = "Cat\\\"";
        record.format = "\",x=os.exit(),y=\"";
        record.unsupported = "Why\"\n";
        const std::string text = analyzer->getHeaderText() + analyzer->writeRecord(record) +
                                 cSampleDomainAnalyzer::batchStatusText("a\"pp");
        LuaValue batch;
        ASSERT_NO_THROW(batch = evaluate(text)) << text;
        const LuaValueMap& records = recordsOf(batch);
        ASSERT_EQ(1u, records.size()) << text;
        const LuaValue& r = records.begin()->second;
        EXPECT_EQ(c.path, records.begin()->first.asString());
        EXPECT_EQ(c.composed, r["normalizedPath"].asString());
        EXPECT_EQ(record.filename, r["filename"].asString());
        EXPECT_EQ("h\"1", r["fileHash"].asString());
        EXPECT_EQ("Cat\\\"", r["category"].asString());
        EXPECT_EQ("\",x=os.exit(),y=\"", r["format"].asString());
        EXPECT_EQ("Why\"\n", r["unsupported"].asString());
        EXPECT_EQ(-1.0, r["peak"].asNumber());
        EXPECT_EQ(4u, r["coords"].asTable().size());
        EXPECT_EQ(LUA_TNIL, batch["x"].type());
        EXPECT_EQ("a\"pp", statusOf(batch));
    }
}

// The same through a whole run, with files whose names hold what a Lua literal must escape.
TEST_F(SampleDomainAnalyzerRunTest, FileNamesComeBackFromARunAsTheyAre)
{
    const std::vector<std::string> names = {"q\"uote.wav", "back\\slash.wav", "line\nfeed.wav",
                                            "hit.\",x=os.exit(),y=\""};
    writeHit("sound", names[0]);
    writeUnsupported("sound", names[1]);
    writeUnsupported("sound", names[2]);
    writeUnsupported("sound", names[3]);
    // The last one has no sound extension: only an explicit item lists it.
    const cRun run = runOver(arguments(list({"sound"}), list({list({"sound", names[3]})}), runSettings(), 10));
    EXPECT_EQ("", run.error);
    ASSERT_EQ(1u, run.batches.size());
    LuaValue batch;
    ASSERT_NO_THROW(batch = evaluate(run.batches[0])) << run.batches[0];
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, filenamesOf(batch));
    for (const std::string& name : names)
        EXPECT_EQ(name, recordsOf(batch).at(LuaValue(name))["normalizedPath"].asString());
    EXPECT_EQ(2u, recordsOf(batch).at(LuaValue(names[0]))["coords"].asTable().size());
}

TEST_F(SampleDomainAnalyzerRunTest, NonFiniteNumbersAreWrittenAsLuaReadsThem)
{
    auto analyzer = make(settings());
    cSampleDomainAnalyzer::cSampleRecord record = fullRecord();
    record.druminess = std::numeric_limits<float>::quiet_NaN();
    record.loudness = std::numeric_limits<float>::infinity();
    record.coords = {-std::numeric_limits<float>::infinity(), 0.5f};
    const std::string text = analyzer->writeRecord(record);
    EXPECT_NE(std::string::npos, text.find("loudness=(1/0), ")) << text;
    EXPECT_NE(std::string::npos, text.find("druminess=(0/0), ")) << text;
    EXPECT_NE(std::string::npos, text.find("coords = { (-1/0), 0.5, }, ")) << text;
    const LuaValue r = recordsOf(evaluate(analyzer->getHeaderText() + text + cSampleDomainAnalyzer::batchStatusText("")))
                           .begin()
                           ->second;
    EXPECT_TRUE(std::isnan(r["druminess"].asNumber()));
    EXPECT_EQ(std::numeric_limits<double>::infinity(), r["loudness"].asNumber());
    EXPECT_EQ(-std::numeric_limits<double>::infinity(), r["coords"][LuaValue(1.0)].asNumber());
}

// Cuts at work-list positions (position not 0 and position + 1 a multiple of the batch size), one closing batch per
// domain, dropped items shifting no boundary; every batch stored as its text plus one NUL.
TEST_F(SampleDomainAnalyzerRunTest, BatchesAreCutByPositionAndClosedByDomain)
{
    // Seven sounds of "sound": hits, one silence (its analysis fails), the rest refused by the header check.
    writeHit("sound", "a0.wav", 1);
    writeUnsupported("sound", "a1.wav");
    writeSilence("sound", "a3.wav");
    writeUnsupported("sound", "a4.wav");
    writeHit("sound", "a5.wav", 2);
    writeUnsupported("sound", "a6.wav");
    writeUnsupported("sound", "a7.wav");
    writeUnsupported("app", "b0.wav");
    writeUnsupported("app", "b1.wav");
    const LuaValue sound = list({"sound"});
    const LuaValue missingA2 = list({list({"sound", "a2.wav"})});
    const LuaValue noA2 = LuaValue();

    struct Case
    {
        LuaValue domains;
        LuaValue sounds;
        int batchSize;
        std::vector<size_t> counts;
        std::vector<std::string> statuses;
    };
    const Case cases[] = {
        // a0 a1 a3 a4 a5 a6 a7: cuts after positions 2 and 5.
        {sound, noA2, 3, {3, 3, 1}, {"", "", "sound"}},
        // The first batch holds positions 0 and 1; the domain's closing batch holds nothing.
        {sound, noA2, 1, {2, 1, 1, 1, 1, 1, 0}, {"", "", "", "", "", "", "sound"}},
        // The missing a2 stands at position 2: no cut there, the first batch grows to position 5.
        {sound, missingA2, 3, {5, 2}, {"", "sound"}},
        // Two domains, each closed by its own batch, in work-list order.
        {list({"sound", "app"}), noA2, 10, {2, 7}, {"app", "sound"}},
    };
    for (const Case& c : cases)
    {
        const cRun run = runOver(arguments(c.domains, c.sounds, runSettings(), c.batchSize));
        EXPECT_EQ("", run.error);
        std::vector<size_t> counts;
        std::vector<std::string> statuses;
        for (const std::string& text : run.batches)
        {
            const LuaValue batch = evaluate(text);
            counts.push_back(recordsOf(batch).size());
            statuses.push_back(statusOf(batch));
        }
        EXPECT_EQ(c.counts, counts) << "batch size " << c.batchSize;
        EXPECT_EQ(c.statuses, statuses) << "batch size " << c.batchSize;
    }

    // What the records of the first case say of each kind of sound.
    const cRun run = runOver(arguments(sound, noA2, runSettings(), 3));
    ASSERT_EQ(3u, run.batches.size());
    EXPECT_EQ((std::vector<std::string>{"a0.wav", "a1.wav", "a3.wav"}), filenamesOf(evaluate(run.batches[0])));
    const LuaValue firstBatch = evaluate(run.batches[0]);
    const LuaValueMap& first = recordsOf(firstBatch);
    const LuaValue& hitRecord = first.at(LuaValue("a0.wav"));
    EXPECT_EQ("", hitRecord["unsupported"].asString());
    EXPECT_EQ(0.25, hitRecord["coords"][LuaValue(1.0)].asNumber());
    EXPECT_EQ(0.75, hitRecord["coords"][LuaValue(2.0)].asNumber());
    EXPECT_EQ(2u, hitRecord["coords"].asTable().size());
    EXPECT_GT(hitRecord["centroid"].asNumber(), 0.0);
    EXPECT_EQ("NumChannels", first.at(LuaValue("a1.wav"))["unsupported"].asString());
    EXPECT_EQ("AnalyzerException", first.at(LuaValue("a3.wav"))["unsupported"].asString());
    EXPECT_EQ(4u, first.at(LuaValue("a3.wav"))["coords"].asTable().size());
}

// A sound whose analysis fails is traced with its reason and name, only while verbose tracing is on.
TEST_F(SampleDomainAnalyzerRunTest, FailedSoundsAreTracedOnlyWhileVerbose)
{
    writeSilence("sound", "quiet.wav");
    const std::string line = "Warning: Non-valid centroid - probably digital silence : quiet.wav";
    for (const bool verbose : {false, true})
    {
        setTraceFlag(verbose);
        capture.clear();
        const cRun run = runOver(arguments(list({"sound"}), LuaValue(), runSettings(), 10));
        setTraceFlag(false);
        EXPECT_EQ("", run.error);
        EXPECT_EQ(verbose ? 1u : 0u, countLines(line)) << (verbose ? "verbose" : "quiet");
    }
}

TEST_F(SampleDomainAnalyzerRunTest, ProgressNamesEachSoundAndItsDomainFolder)
{
    writeUnsupported("sound", "a.wav");
    writeUnsupported("sound", "b.wav");
    cRecordingProgress reports;
    const cRun run = runOver(arguments(list({"sound"}), LuaValue(), runSettings(), 10), false, &reports);
    EXPECT_EQ("", run.error);
    ASSERT_EQ(2u, reports.reports.size());
    for (size_t i = 0; i < 2; ++i)
    {
        const auto& r = reports.reports[i];
        EXPECT_EQ(int64_t(i), r.index);
        EXPECT_EQ(2, r.count);
        EXPECT_EQ(i == 0 ? "a.wav" : "b.wav", r.text);
        EXPECT_EQ(0, r.pass);
        EXPECT_EQ(1, r.passCount);
        EXPECT_EQ(folderOf("sound"), r.second);
        EXPECT_EQ(0.0f, r.fraction);
    }
}

// The store floats the trim settings name reach the drum features (50 x the two thresholds in dB, the silence in
// seconds as it is): the run finds the onset an analysis with those values finds. Each case is one the sound tells
// apart from the default and from the value taken unscaled.
TEST_F(SampleDomainAnalyzerRunTest, TrimSettingsFromTheStoreSetWhereTheOnsetIsFound)
{
    // Silence, a noise lead-in (about -20 dB), then the hit: whether the lead-in counts as silence before the hit
    // depends on both thresholds.
    std::vector<int16_t> lead = hit(22050, 1, 8000, 44100, 11);
    std::mt19937 random(5);
    std::uniform_int_distribution<int> noise(-3000, 3000);
    for (int t = 2000; t < 8000; ++t)
        lead[size_t(t)] = static_cast<int16_t>(noise(random));
    write("sound", "lead.wav", wavText(1, 44100, lead));
    // The same with an 18 ms gap before the hit: whether the gap is silence long enough depends on the length.
    std::vector<int16_t> gap = lead;
    for (int t = 7200; t < 8000; ++t)
        gap[size_t(t)] = 0;
    write("sound", "gap.wav", wavText(1, 44100, gap));

    auto onsetWith = [&](const std::string& name, float envelopeDb, float peakDb, float silence) {
        auto one = current("sound", name);
        EXPECT_TRUE(one->readSampleInfo());
        runAnalysis(*one, [&](cDrumFactorEstimator& estimator) {
            estimator.envelopeThresholdDb = envelopeDb;
            estimator.peakThresholdDb = peakDb;
            estimator.silenceLength = silence;
        });
        return one->getWorkList().current->offset;
    };
    struct Case
    {
        const char* sound;
        const char* object; // the one store float the case makes
        float value;
        float envelopeDb, peakDb, silence; // what the value must become
        float unscaledEnvelopeDb, unscaledPeakDb, unscaledSilence;
    };
    const Case cases[] = {
        {"lead.wav", "trim.env", 0.1f, 5.0f, 30.0f, 0.07f, 0.1f, 30.0f, 0.07f},
        {"lead.wav", "trim.env", 0.3f, 15.0f, 30.0f, 0.07f, 0.3f, 30.0f, 0.07f},
        {"lead.wav", "trim.peak", 0.1f, 15.0f, 5.0f, 0.07f, 15.0f, 0.1f, 0.07f},
        {"lead.wav", "trim.peak", 0.6f, 15.0f, 30.0f, 0.07f, 15.0f, 0.6f, 0.07f},
        {"gap.wav", "trim.silence", 0.01f, 15.0f, 30.0f, 0.01f, 15.0f, 30.0f, 0.5f},
    };
    for (const Case& c : cases)
    {
        const int32_t expected = onsetWith(c.sound, c.envelopeDb, c.peakDb, c.silence);
        const int32_t byDefault = onsetWith(c.sound, 15.0f, 30.0f, 0.07f);
        const int32_t unscaled = onsetWith(c.sound, c.unscaledEnvelopeDb, c.unscaledPeakDb, c.unscaledSilence);
        ASSERT_TRUE(expected != byDefault || expected != unscaled) << c.object << " " << c.value;

        store = Model::createStore(100);
        store->setFloat(store->create(c.object, Model::kTypeFloat), c.value);
        const LuaValue trim = table({{"envThresName", "trim.env"},
                                     {"peakThresName", "trim.peak"},
                                     {"silenceLengthName", "trim.silence"}});
        const cRun run = runOver(arguments(LuaValue(), list({list({"sound", c.sound})}),
                                           runSettings({{"trimSettings", trim}}), 10));
        ASSERT_EQ(1u, run.batches.size()) << run.error;
        const LuaValue batch = evaluate(run.batches[0]);
        EXPECT_EQ(expected, recordsOf(batch).at(LuaValue(c.sound))["offset"].asNumber()) << c.object << " " << c.value;
    }
}

// Whatever a script wrote into the trim settings' store floats (NaN, infinities, huge or negative values), the run
// ends and hands every sound's record over, its onset inside the sound.
TEST_F(SampleDomainAnalyzerRunTest, TrimSettingsOfAnyValueEndTheRun)
{
    writeHit("sound", "h.wav");
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e9f, -1.0f};
    const LuaValue trim = table({{"envThresName", "trim.env"},
                                 {"peakThresName", "trim.peak"},
                                 {"silenceLengthName", "trim.silence"}});
    for (const float v : values)
    {
        store = Model::createStore(100);
        for (const char* name : {"trim.env", "trim.peak", "trim.silence"})
            store->setFloat(store->create(name, Model::kTypeFloat), v);
        const cRun run = runOver(arguments(list({"sound"}), LuaValue(), runSettings({{"trimSettings", trim}}), 10));
        ASSERT_EQ(1u, run.batches.size()) << v << ": " << run.error;
        const LuaValue batch = evaluate(run.batches[0]);
        const double offset = recordsOf(batch).at(LuaValue("h.wav"))["offset"].asNumber();
        EXPECT_GE(offset, 0.0) << v;
        EXPECT_LT(offset, 13230.0) << v;
    }
}

TEST_F(SampleDomainAnalyzerRunTest, RunRefusesWhatCannotWorkBeforeAnyBatch)
{
    writeUnsupported("sound", "a.wav");
    write("app", "empty.bin", "");
    write("app", "nolayer.bin", std::string("\x01\x02\x00\x00\x00\x00\x00\x00", 8));
    const LuaValue sound = list({"sound"});
    struct Case
    {
        LuaValue settingsTable;
        bool dump;
        bool createOutput;
        std::string error;
    };
    const Case cases[] = {
        {runSettings(), false, false, "no store object \"out\""},
        {settings({{"tsneWeightsFilename", "empty.bin"}}), false, true, "the map model \"empty.bin\" did not load"},
        {settings({{"tsneWeightsFilename", "nolayer.bin"}}), false, true, "\"nolayer.bin\" has no layer"},
        {settings(), false, true, "\"map.bin\" takes 3 inputs, the spectrogram settings give 513"},
        // A dump run makes no coordinates: it needs no usable map model.
        {settings({{"tsneWeightsFilename", "empty.bin"}}), true, true, ""},
    };
    for (const Case& c : cases)
    {
        Model::pStore own = Model::createStore(100);
        int id = -1;
        if (c.createOutput)
            id = own->create("out", Model::kTypeString);
        const std::string error = errorOf([&] {
            cSampleDomainAnalyzer analyzer(arguments(sound, LuaValue(), c.settingsTable, 1), progress, own);
            analyzer.run(c.dump);
        });
        if (c.error.empty())
            EXPECT_EQ("", error);
        else
            EXPECT_NE(std::string::npos, error.find(c.error)) << "expected " << c.error << ", got " << error;
        std::string handedOver;
        if (id >= 0 && !c.error.empty())
            own->getString(id, handedOver);
        EXPECT_EQ("", handedOver) << "a refused run handed a batch over: " << c.error;
    }

    // No sound at all: the run ends at once and hands nothing over; a dump run leaves empty files, not an earlier
    // dump's.
    const cRun empty = runOver(arguments(LuaValue(), LuaValue(), runSettings(), 1));
    EXPECT_EQ("", empty.error);
    EXPECT_TRUE(empty.batches.empty());
    write("user", "spectrograms.csv", "an older dump");
    const cRun emptyDump = runOver(arguments(LuaValue(), LuaValue(), runSettings(), 1), true);
    EXPECT_EQ("", emptyDump.error);
    EXPECT_TRUE(emptyDump.batches.empty());
    EXPECT_EQ("", readFile(folderOf("user") + "spectrograms.csv"));
    EXPECT_EQ(std::string(8, '\0'), readFile(folderOf("user") + "spectrograms.info"));
}

// A damaged map model whose numbers are intact in size but hold a NaN or an infinity would put every sound of the
// run at NaN on the map while the run reports success: it is refused before any batch, like one that did not load.
TEST_F(SampleDomainAnalyzerRunTest, AMapModelHoldingAValueThatIsNoNumberIsRefusedBeforeAnyBatch)
{
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Two identity layers: kZ + 1 inputs to 2 outputs, then 2 to 2; the values are written in the blob's order.
    auto twoLayers = [](size_t bad, float value) {
        std::vector<float> values(2 * (kZ + 1) + 2 + 4 + 2, 0.0f);
        values[2 * (kZ + 1) + 2] = 1.0f; // second layer: the identity
        values[2 * (kZ + 1) + 2 + 3] = 1.0f;
        if (bad < values.size())
            values[bad] = value;
        std::vector<uint8_t> out;
        AnalysisModelFiles::putInt(out, kZ + 1);
        AnalysisModelFiles::putInt(out, 2);
        for (int layer = 0; layer < 2; ++layer)
        {
            AnalysisModelFiles::putInt(out, 2);
            AnalysisModelFiles::putInt(out, 0);
        }
        // Layer 0's weights and biases, then layer 1's.
        for (float v : values)
            AnalysisModelFiles::putFloat(out, v);
        return std::string(out.begin(), out.end());
    };
    struct Case
    {
        const char* name;
        std::string blob;
        const char* error; // empty: the run places the sound
    };
    const size_t firstBias = 2 * (kZ + 1);
    const size_t secondWeight = firstBias + 2;
    const size_t secondBias = secondWeight + 4;
    const Case cases[] = {
        {"intact.bin", twoLayers(SIZE_MAX, 0.0f), ""},
        {"nanweight.bin", twoLayers(5, kNaN), "weight"},
        {"infweight.bin", twoLayers(0, kInf), "weight"},
        {"nanbias.bin", twoLayers(firstBias + 1, kNaN), "bias"},
        {"laterweight.bin", twoLayers(secondWeight + 2, -kInf), "weight"},
        {"laterbias.bin", twoLayers(secondBias, kNaN), "bias"},
    };
    for (const Case& c : cases)
        write("app", c.name, c.blob);
    resetTamberGlobals(); // scan the new models
    writeHit("sound", "k.wav");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        store = Model::createStore(100);
        const cRun run =
            runOver(arguments(list({"sound"}), LuaValue(), runSettings({{"tsneWeightsFilename", c.name}}), 1));
        if (*c.error == '\0')
        {
            EXPECT_EQ("", run.error);
            ASSERT_EQ(1u, run.batches.size());
            const LuaValue batch = evaluate(run.batches[0]);
            const LuaValueMap& records = recordsOf(batch);
            ASSERT_EQ(1u, records.size());
            const LuaValue& coords = records.begin()->second["coords"];
            // Constant outputs 0 through the identity: the default shift 0, scale 1 and cap keep them at 0.
            EXPECT_EQ(0.0, coords[1].asNumber());
            EXPECT_EQ(0.0, coords[2].asNumber());
            continue;
        }
        EXPECT_NE(std::string::npos, run.error.find(std::string("the map model \"") + c.name + "\" holds a " +
                                                    c.error + " that is not a finite number"))
            << run.error;
        EXPECT_TRUE(run.batches.empty()) << "a damaged model placed sounds: " << run.batches[0];
    }
}

// The druminess is the drum-factor network's second output. A network of one output read as a model, but every sound
// then failed on its own and the run handed over a whole library marked as not analysable, as if that were the
// sounds' fault: it is refused before any batch, in a dump run (which writes the druminess too) as well.
TEST_F(SampleDomainAnalyzerRunTest, ADrumModelWithoutASecondOutputIsRefusedBeforeAnyBatch)
{
    write("app", "one.txt", "2\n5\n1\nsigmoid\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n");
    resetTamberGlobals(); // scan the new models
    writeHit("sound", "k.wav");
    struct Case
    {
        const char* model;
        bool dump;
        const char* error; // empty: the sound is analysed
    };
    const Case cases[] = {
        {"one.txt", false, "the drum-factor model \"one.txt\" has 1 output, and the druminess is its second"},
        {"one.txt", true, "the drum-factor model \"one.txt\" has 1 output, and the druminess is its second"},
        {"drum.txt", false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.model) + (c.dump ? " dump" : ""));
        store = Model::createStore(100);
        const cRun run =
            runOver(arguments(list({"sound"}), LuaValue(), runSettings({{"drumWeightsFilename", c.model}}), 1), c.dump);
        if (*c.error == '\0')
        {
            EXPECT_EQ("", run.error);
            ASSERT_EQ(1u, run.batches.size());
            const LuaValue batch = evaluate(run.batches[0]);
            ASSERT_EQ(1u, recordsOf(batch).size());
            const LuaValue& record = recordsOf(batch).begin()->second;
            EXPECT_EQ("", record["unsupported"].asString());
            EXPECT_EQ(0.5, record["druminess"].asNumber()); // the fixture's model rates every sound alike
            continue;
        }
        EXPECT_NE(std::string::npos, run.error.find(c.error)) << run.error;
        EXPECT_TRUE(run.batches.empty()) << "sounds were handed over: " << run.batches[0];
    }
}

// Without a reader on another thread, a batch still in the object cannot be taken while the run waits: the run
// fails there instead of waiting for ever. A free object, or a float one, takes the batch.
TEST_F(SampleDomainAnalyzerRunTest, HandOverWithoutAReaderElsewhereFailsInsteadOfWaiting)
{
    auto analyzer = make(runSettings());
    analyzer->setReaderRunsElsewhere(false);
    const int id = store->create("out", Model::kTypeString);
    std::string batch = analyzer->getHeaderText();
    analyzer->publishBatch(batch, id, "app");
    EXPECT_EQ(analyzer->getHeaderText(), batch);
    std::string held;
    store->getString(id, held);
    EXPECT_EQ("app", statusOf(evaluate(held)));
    batch = analyzer->getHeaderText();
    const std::string error = errorOf([&] { analyzer->publishBatch(batch, id, "sound"); });
    EXPECT_NE(std::string::npos, error.find("\"out\" still holds a batch")) << error;
    store->getString(id, held);
    EXPECT_EQ("app", statusOf(evaluate(held))) << "the batch waiting was replaced";

    const int number = store->create("number", Model::kTypeFloat);
    store->setFloat(number, 3.0f);
    batch = analyzer->getHeaderText();
    analyzer->publishBatch(batch, number, "sound");
    store->getString(number, held);
    EXPECT_EQ("sound", statusOf(evaluate(held)));
}

// A run whose reader stopped emptying the object waits only until it is told to stop; the batch it could not hand
// over is not forced in, and the one waiting stays.
TEST_F(SampleDomainAnalyzerRunTest, ConcurrentStopEndsARunWhoseReaderHasGone)
{
    for (int i = 0; i < 4; ++i)
        writeUnsupported("sound", "s" + std::to_string(i) + ".wav");
    const int id = store->create("out", Model::kTypeString);
    cFlagStop stop;
    auto future = std::async(std::launch::async, [&] {
        cSampleDomainAnalyzer analyzer(arguments(list({"sound"}), LuaValue(), runSettings(), 1), progress, store,
                                       &stop);
        analyzer.run(false);
    });
    // Nobody reads: the first batch (positions 0 and 1) waits in the object, the second waits for it.
    while (stop.looks < 2)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(std::future_status::timeout, future.wait_for(150ms)) << "the run must wait for its reader";
    stop.stop = true;
    if (future.wait_for(5s) != std::future_status::ready)
    {
        // Let the run finish, so that the case fails instead of waiting for it for ever.
        cBatchReader rescue(store, id);
        future.wait();
        FAIL() << "the run did not end after the stop";
    }
    EXPECT_THROW(future.get(), std::runtime_error);
    std::string waiting;
    store->getString(id, waiting);
    EXPECT_EQ((std::vector<std::string>{"s0.wav", "s1.wav"}), filenamesOf(evaluate(waiting)));
}

TEST_F(SampleDomainAnalyzerRunTest, CoordinatesFollowPredictionRotationShiftScaleCapAndFlip)
{
    // Output j = w_j0 x input0 + w_j1 x input1 + b_j; the test spectrogram's inputs are sqrt(share), sqrt(1 - share)
    // and, at druminess 0.5, 0 for the druminess term.
    auto model = [](float w00, float w01, float w10, float w11, float b0, float b1) {
        std::vector<float> w(2 * (kZ + 1), 0.0f);
        w[0] = w00;
        w[1] = w01;
        w[kZ + 1] = w10;
        w[kZ + 2] = w11;
        return layerBlob(kZ + 1, w, {b0, b1});
    };
    write("app", "plain.bin", model(0.3f, 0.0f, -0.2f, 0.0f, 0.1f, 0.5f)); // share 1: (0.4, 0.3)
    write("app", "far.bin", model(0.0f, 0.0f, 0.0f, 0.0f, 2.0f, -1.0f));   // (2, -1) whatever the sound
    write("app", "unit.bin", model(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f));   // (input0, input1)
    write("app", "mixed.bin", model(0.0f, 0.0f, 0.0f, 0.0f, 3.0f, 0.2f));
    resetTamberGlobals(); // scan the new models
    // An "axisTransformations" table must name its angle.
    auto transforms = [](std::vector<std::pair<std::string, LuaValue>> entries) {
        entries.emplace_back("rotationAngle", 0);
        return table(entries);
    };
    struct Case
    {
        const char* name;
        const char* model;
        float share;
        LuaValue axes; // "axisTransformations" or nil
        float x, y;
    };
    const Case cases[] = {
        {"untransformed", "plain.bin", 1.0f, LuaValue(), 0.4f, 0.3f},
        {"scaled by 2 and 4", "plain.bin", 1.0f, transforms({{"scaleCoordinatesBy", list({2, 4})}}), 0.2f, 0.075f},
        {"capped", "far.bin", 1.0f, LuaValue(), 1.30103f, -0.30103f},
        // -1 / cap 2 + 1 = 1.5 below 0, 2 - 1 over cap 4 plus 1 = 1.25 above 1.
        {"capped softly", "far.bin", 1.0f, transforms({{"logCapFactor", list({4, 2})}}), 1.09691f, -0.1760913f},
        {"half stays", "unit.bin", 0.25f, LuaValue(), 0.5f, std::sqrt(0.75f)},
        {"rotated 90", "unit.bin", 1.0f,
         table({{"rotateAxisIdx", list({0, 1})}, {"rotationAngle", 90}}), 0.0f, 1.0f},
        // Shift, then cap (2 / cap 2 + 1 = 2: log10 2 + 1), then flip of axis 1: 0.2 + 0.5 = 0.7 becomes 0.3.
        {"shift cap flip", "mixed.bin", 1.0f,
         transforms({{"shiftCoordinatesBy", list({0, 0.5})}, {"logCapFactor", list({2, 1})},
                     {"flipAxisIdx", list({1})}}),
         1.30103f, 0.3f},
        // Axis 0: 3 capped by 1 is log10 3 + 1, then flipped; axis 1 flipped twice is back.
        {"flipped twice", "mixed.bin", 1.0f, transforms({{"flipAxisIdx", list({1, 1, 0})}}), -0.4771213f, 0.2f},
    };
    for (const Case& c : cases)
    {
        std::vector<std::pair<std::string, LuaValue>> extra = {{"tsneWeightsFilename", c.model}};
        if (c.axes.type() != LUA_TNIL)
            extra.emplace_back("axisTransformations", c.axes);
        auto analyzer = withRecord(settings(extra), twoBands(c.share));
        analyzer->computeCoordinates();
        const std::vector<float>& coords = analyzer->getWorkList().current->coords;
        ASSERT_EQ(2u, coords.size()) << c.name;
        EXPECT_NEAR(c.x, coords[0], 1e-5f) << c.name;
        EXPECT_NEAR(c.y, coords[1], 1e-5f) << c.name;
    }
}

// Ranges are those of the rotated raw values (the shift does not move them); every axis is reported with the largest
// range; an axis that saw nothing reports -inf; no axes report nothing.
TEST_F(SampleDomainAnalyzerRunTest, CalibrationCollectsRawRangesAndReportsTheShiftAndScale)
{
    std::vector<float> w(2 * (kZ + 1), 0.0f);
    w[0] = 1.0f;        // output 0 = input0
    w[kZ + 1] = 0.5f;   // output 1 = input0 / 2
    write("app", "cal.bin", layerBlob(kZ + 1, w, {0.0f, 0.0f}));
    resetTamberGlobals();
    const LuaValue calibrated = settings({{"tsneWeightsFilename", "cal.bin"},
                                          {"recalculateCalibrationSettings", true},
                                          {"calibrateBasedOnAxes", list({1, 0})},
                                          {"axisTransformations",
                                           table({{"shiftCoordinatesBy", list({5, 5})}, {"rotationAngle", 0}})}});
    auto analyzer = withRecord(calibrated, twoBands(0.25f));
    analyzer->startCalibration();
    EXPECT_EQ("\nShift coordinates on axis 1 by -inf\nScale coordinates on axis 1 by 0.000000"
              "\nShift coordinates on axis 0 by -inf\nScale coordinates on axis 0 by 0.000000",
              analyzer->calibrationReport());
    // input0 = sqrt(share): 0.5, 1 and 0.2.
    for (float share : {0.25f, 1.0f, 0.04f})
    {
        analyzer->getWorkList().current->spectrogram = twoBands(share);
        analyzer->computeCoordinates();
    }
    const auto& ranges = analyzer->getCalibrationRanges();
    ASSERT_EQ(2u, ranges.size());
    EXPECT_NEAR(0.1f, ranges[0].first, 1e-6f);
    EXPECT_NEAR(0.5f, ranges[0].second, 1e-6f);
    EXPECT_NEAR(0.2f, ranges[1].first, 1e-6f);
    EXPECT_NEAR(1.0f, ranges[1].second, 1e-6f);
    EXPECT_NEAR(0.8f, analyzer->getLargestCalibrationRange(), 1e-6f);
    EXPECT_EQ("\nShift coordinates on axis 1 by -0.100000\nScale coordinates on axis 1 by 0.800000"
              "\nShift coordinates on axis 0 by -0.200000\nScale coordinates on axis 0 by 0.800000",
              analyzer->calibrationReport());

    // Rotated by 90 degrees, axis 0 holds -input0 / 2 and axis 1 input0: the ranges follow the rotated values.
    auto rotated = withRecord(settings({{"tsneWeightsFilename", "cal.bin"},
                                        {"recalculateCalibrationSettings", true},
                                        {"calibrateBasedOnAxes", list({1, 0})},
                                        {"axisTransformations",
                                         table({{"rotateAxisIdx", list({0, 1})}, {"rotationAngle", 90}})}}),
                              twoBands(0.25f));
    rotated->startCalibration();
    for (float share : {0.25f, 1.0f, 0.04f})
    {
        rotated->getWorkList().current->spectrogram = twoBands(share);
        rotated->computeCoordinates();
    }
    EXPECT_EQ("\nShift coordinates on axis 1 by -0.200000\nScale coordinates on axis 1 by 0.800000"
              "\nShift coordinates on axis 0 by 0.500000\nScale coordinates on axis 0 by 0.800000",
              rotated->calibrationReport());

    auto none = withRecord(settings({{"tsneWeightsFilename", "cal.bin"}, {"recalculateCalibrationSettings", true}}),
                           twoBands(0.25f));
    none->startCalibration();
    none->computeCoordinates();
    EXPECT_EQ("", none->calibrationReport());
}

// The report leaves the run's thread as a posted alert, shown once by the message thread's idle.
TEST_F(SampleDomainAnalyzerRunTest, CalibrationReportIsPostedOnceAtTheEndOfTheRun)
{
    writeUnsupported("sound", "a.wav");
    writeHit("sound", "b.wav");
    std::vector<std::string> shown;
    setAlertPresenter([&](const std::string&, const std::string& message) {
        shown.push_back(message);
        return true;
    });
    const cRun run = runOver(arguments(list({"sound"}), LuaValue(),
                                       runSettings({{"recalculateCalibrationSettings", true},
                                                    {"calibrateBasedOnAxes", list({0})}}),
                                       10));
    EXPECT_EQ("", run.error);
    EXPECT_EQ(1u, run.batches.size());
    EXPECT_TRUE(shown.empty()) << "the run's thread must not show an alert itself";
    EXPECT_TRUE(showPostedAlert());
    EXPECT_FALSE(showPostedAlert());
    // Only the analysed hit is measured: its raw value on axis 0 is the model's constant 0.25.
    EXPECT_EQ((std::vector<std::string>{"\nShift coordinates on axis 0 by -0.250000"
                                        "\nScale coordinates on axis 0 by 0.000000"}),
              shown);
}

TEST_F(SampleDomainAnalyzerRunTest, DumpRunCollectsSpectrogramsAndHandsOverOnlyTheRest)
{
    writeHit("sound", "h0.wav", 3);
    writeHit("sound", "h1.wav", 4);
    writeUnsupported("sound", "h2.wav");
    writeHit("sound", "h3.wav", 5);
    writeSilence("sound", "h4.wav");
    write("user", "spectrograms.csv", "an older dump");

    // The spectrograms each sound gives when analysed on its own.
    std::vector<float> expected;
    for (const char* name : {"h0.wav", "h1.wav", "h3.wav"})
    {
        auto one = current("sound", name);
        analyze(*one);
        const std::vector<float>& s = one->getWorkList().current->spectrogram;
        expected.insert(expected.end(), s.begin(), s.end());
    }

    const cCommaLocale comma; // the CSV's numbers are written with a point whatever the locale
    ASSERT_COMMA_LOCALE(comma);
    const cRun run = runOver(arguments(list({"sound"}), LuaValue(), settings(), 2), true);
    EXPECT_EQ("", run.error);
    // Positions 1 and 3 are analysed: no cut there. The unsupported and the failed sound are handed over.
    ASSERT_EQ(1u, run.batches.size());
    const LuaValue batch = evaluate(run.batches[0]);
    EXPECT_EQ("sound", statusOf(batch));
    EXPECT_EQ((std::vector<std::string>{"h2.wav", "h4.wav"}), filenamesOf(batch));

    const std::string info = readFile(folderOf("user") + "spectrograms.info");
    ASSERT_EQ(8u, info.size());
    int32_t fields[2];
    std::memcpy(fields, info.data(), 8);
    EXPECT_EQ(kZ, fields[0]);
    EXPECT_EQ(3, fields[1]);
    const std::string bin = readFile(folderOf("user") + "spectrograms.bin");
    ASSERT_EQ(3u * kZ * 4u, bin.size());
    std::vector<float> dumped(bin.size() / 4);
    std::memcpy(dumped.data(), bin.data(), bin.size());
    EXPECT_EQ(expected, dumped);
    // Untagged names are "Unknown" (9); the all-zero drum network rates every sound 0.5.
    EXPECT_EQ("path,freqBands,timeSlices,category,channels,sampleRate,drumfactor\n"
              "h0.wav,32,16,9,1,44100,0.500000\n"
              "h1.wav,32,16,9,1,44100,0.500000\n"
              "h3.wav,32,16,9,1,44100,0.500000\n",
              readFile(folderOf("user") + "spectrograms.csv"));
}

TEST_F(SampleDomainAnalyzerRunTest, DumpRunOverNothingAnalysableWritesEmptyFiles)
{
    writeUnsupported("sound", "u.wav");
    write("user", "spectrograms.bin", "older");
    const cRun run = runOver(arguments(list({"sound"}), LuaValue(), settings(), 10), true);
    EXPECT_EQ("", run.error);
    ASSERT_EQ(1u, run.batches.size());
    EXPECT_EQ((std::vector<std::string>{"u.wav"}), filenamesOf(evaluate(run.batches[0])));
    EXPECT_EQ("", readFile(folderOf("user") + "spectrograms.bin"));
    EXPECT_EQ(std::string(8, '\0'), readFile(folderOf("user") + "spectrograms.info"));
    EXPECT_EQ("", readFile(folderOf("user") + "spectrograms.csv"));
    EXPECT_TRUE(std::filesystem::exists(folderOf("user") + "spectrograms.csv"));
}
} // namespace
