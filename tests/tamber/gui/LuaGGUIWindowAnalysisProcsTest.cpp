// The sample analysis as a product script runs it: "runTsne" started as a job
// through "runProc", the script on the window's side taking each batch out of
// the output object and evaluating it, progress in the store; and a run whose
// script stopped reading, ended by "runProcHandle stop" or by the window's end.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../samples/AnalysisModelFiles.h"
#include "GUIWindowFixture.h"

namespace
{
using namespace std::chrono_literals;

// The settings' spectrogram: 16 slices of 32 bands.
constexpr int32_t kSpectrogramSize = 512;

// What a product script keeps: the runProc job, the batches it took, and the settings of its run.
const char* const kAnalysisScript = R"(
settings = { nFFTBuckets = 32, fftCropLength = 4096, fftHopSize = 256,
             tsneWeightsFilename = "map.bin", drumWeightsFilename = "drum.txt" }
batches = {}
function startAnalysis(proc, jobPrefix, optionsPrefix, batchSize)
  job = cpp:proc({proc = proc, async = true, modelPrefix = jobPrefix}, {modelPrefix = optionsPrefix}, {"sound"},
                 false, settings, "Batch", batchSize)
end
-- One look at the hand-over object, as the script's idle makes it; answers the job's status.
function takeBatch()
  local text = cpp:get("Batch")
  if text ~= "" then
    batches[#batches + 1] = loadstring("return " .. text)()
    cpp:set("Batch", "")
  end
  return cpp:proc("runProcHandle", job, "status")
end
)";

class LuaGGUIWindowAnalysisProcsTest : public GUIWindowFixture
{
protected:
    void SetUp() override
    {
        GUIWindowFixture::SetUp();
        write("app", "map.bin",
              AnalysisModelFiles::layerBlob(kSpectrogramSize + 1,
                                            std::vector<float>(2 * (kSpectrogramSize + 1), 0.0f), {0.25f, 0.75f}));
        write("app", "drum.txt", AnalysisModelFiles::kDrumModel);
        // Sounds the header check refuses ("NumChannels"): each one a record, none of them slow to analyse.
        for (const char* name : {"a.wav", "b.wav", "c.wav"})
            write("sound", name, AnalysisModelFiles::wavText(3, 44100, std::vector<int16_t>(300, 100)));
    }

    /** A window running the analysis script, with the hand-over object made. */
    std::shared_ptr<cLuaGGUIWindow> analysisWindow()
    {
        auto window = makeWindow();
        stores.back()->create("Batch", Model::kTypeString);
        lua(*window, kAnalysisScript);
        return window;
    }

    /** A window whose run (batch size 1) has handed its first batch over, which nobody takes: the run waits for
        its reader. Empty when no batch came. */
    std::shared_ptr<cLuaGGUIWindow> waitingRun()
    {
        auto window = analysisWindow();
        const Model::pStore store = stores.back();
        lua(*window, "startAnalysis('runTsne', 'J_', 'A_', 1)");
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (text(store, "Batch").empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        return text(store, "Batch").empty() ? nullptr : window;
    }

    /** Lets the script take batches until the job is done (status 1 or -1); the last status. */
    static double readUntilDone(cLuaGGUIWindow& window)
    {
        const auto end = std::chrono::steady_clock::now() + 60s;
        double status = 0.0;
        while (std::chrono::steady_clock::now() < end)
        {
            status = lua(window, "return takeBatch()").asNumber();
            if (status == 1.0 || status == -1.0)
                break;
            std::this_thread::sleep_for(5ms);
        }
        lua(window, "takeBatch()"); // the last batch may still wait: the run does not wait for it to be read
        return status;
    }
};

TEST_F(LuaGGUIWindowAnalysisProcsTest, ScriptRunsTheAnalysisAsAJobAndReadsEveryBatch)
{
    auto window = analysisWindow();
    const Model::pStore store = stores.back();
    lua(*window, "startAnalysis('runTsne', 'J_', 'A_', 2)");
    ASSERT_EQ(1.0, readUntilDone(*window)) << text(store, "J_Error");

    // Three sounds, batch size 2: a cut after position 1, then the domain's closing batch.
    EXPECT_EQ(2, lua(*window, "return #batches").asNumber());
    EXPECT_EQ("", lua(*window, "return batches[1].batchStatus.endOfDomain").asString());
    EXPECT_EQ("sound", lua(*window, "return batches[2].batchStatus.endOfDomain").asString());
    EXPECT_EQ("NumChannels", lua(*window, "return batches[1].sampleData['a.wav'].unsupported").asString());
    EXPECT_EQ("c.wav", lua(*window, "return batches[2].sampleData['c.wav'].filename").asString());
    EXPECT_EQ(3, lua(*window, "return batches[2].sampleData['c.wav'].nChannels").asNumber());

    // Progress under the options' prefix: the last of three sounds, in the sound folder.
    EXPECT_EQ("c.wav", text(store, "A_ItemDescription"));
    EXPECT_EQ(folderOf("sound"), text(store, "A_PassDescription"));
    EXPECT_FLOAT_EQ(2.0f / 3.0f, number(store, "A_Progress"));
    EXPECT_EQ("", text(store, "J_Error"));

    // Without a prefix among the options, the job table's prefix names the progress objects.
    lua(*window, "batches = {} startAnalysis('runTsneDump', 'K_', false, 10)");
    ASSERT_EQ(1.0, readUntilDone(*window)) << text(store, "K_Error");
    EXPECT_EQ("c.wav", text(store, "K_ItemDescription"));
    EXPECT_EQ(1, lua(*window, "return #batches").asNumber());
}

TEST_F(LuaGGUIWindowAnalysisProcsTest, ConcurrentStopEndsARunWhoseScriptStoppedReading)
{
    auto window = waitingRun();
    ASSERT_TRUE(window);
    const Model::pStore store = stores.back();
    EXPECT_EQ(0.5, lua(*window, "return cpp:proc('runProcHandle', job, 'status')").asNumber());
    EXPECT_TRUE(lua(*window, "return cpp:proc('runProcHandle', job, 'stop', 5000)").asBoolean());
    EXPECT_EQ(-1.0f, number(store, "J_Status"));
    EXPECT_EQ("Stopped", text(store, "J_Error"));
}

// A window closed while its run waits for a reader: the job is stopped and the window goes (clean under the
// sanitizers), instead of the host's thread waiting for ever.
TEST_F(LuaGGUIWindowAnalysisProcsTest, ConcurrentCloseOfTheWindowEndsItsWaitingRun)
{
    auto window = waitingRun();
    ASSERT_TRUE(window);
    const auto start = std::chrono::steady_clock::now();
    window.reset();
    windows.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Called on the script's own thread, a run that refuses its settings says why; one without sounds returns at once;
// one whose second batch would wait for this very thread fails there instead of freezing it.
TEST_F(LuaGGUIWindowAnalysisProcsTest, DirectCallsReportRefusalsAndNeverWaitForTheirOwnThread)
{
    auto window = analysisWindow();
    const Model::pStore store = stores.back();
    EXPECT_NE(std::string::npos,
              scriptError(*window, "cpp:proc('runTsne', {}, {}, false, settings, 'Missing', 1)")
                  .find("no store object \"Missing\""));
    EXPECT_EQ("(none)", scriptError(*window, "cpp:proc('runTsne', {}, {}, false, settings, 'Batch', 1)"));
    EXPECT_EQ("", text(store, "Batch"));
    // All three sounds in one batch: handed over at once, nothing waits.
    EXPECT_EQ("(none)", scriptError(*window, "cpp:proc('runTsne', {}, {'sound'}, false, settings, 'Batch', 10)"));
    EXPECT_EQ(3, lua(*window, "local n = 0 for _ in pairs(loadstring('return ' .. cpp:get('Batch'))().sampleData) "
                              "do n = n + 1 end return n")
                     .asNumber());
    lua(*window, "cpp:set('Batch', '')");
    // Batch size 1: the second batch finds the first still there.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(std::string::npos, scriptError(*window, "cpp:proc('runTsne', {}, {'sound'}, false, settings, 'Batch', 1)")
                                     .find("run the analysis as a job"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ("", lua(*window, "return loadstring('return ' .. cpp:get('Batch'))().batchStatus.endOfDomain").asString());
}
} // namespace
