// One analysis run: the work list sound by sound, each kept record appended
// to the current batch, and the batches handed to the script through one store
// byte string. A batch is cut at fixed work-list positions and whenever a
// domain ends, so the script learns which domains are complete.
//
// The hand-over waits for the script to empty the object; it asks the stop
// checker at every look, so a run whose reader has gone (a closed window, a
// stopped job) ends instead of waiting for ever.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dsp/SpectralFingerprint.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "tamber/samples/DrumFactorEstimator.h"
#include "tamber/samples/SampleDomainAnalyzer.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"
#include "utilities/OrboThreads.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{
// How long the hand-over sleeps between its looks at the output object.
constexpr int32_t kHandOverPollMs = 100;

[[noreturn]] void refuse(const std::string& text)
{
    TRACED_THROW(std::invalid_argument("cSampleDomainAnalyzer: " + text));
}

/** The full path of domain's folder (UTF-8) for the progress text; empty when the domain has none. */
std::string domainFolder(const std::string& domain)
{
    try
    {
        // The services own the resource instance: they are held while it is used.
        const pTamberGlobals globals = getTamberGlobals();
        iIOResourceInstance* resources = globals ? globals->getIOResourceInstance() : nullptr;
        return resources != nullptr ? wStringToUtf8(resources->getResourcePath(domain.c_str(), "")) : std::string();
    }
    catch (const std::exception&)
    {
        return std::string();
    }
}
} // namespace

void cSampleDomainAnalyzer::checkRunnable(bool dump, int32_t outputId) const
{
    if (outputId < 0)
        refuse("no store object \"" + outputName + "\" to hand the batches over through");
    if (dump)
        return; // a dump run places no sound on the map
    if (!mapModelLoaded)
        refuse("the map model \"" + tsneWeightsFilename + "\" did not load");
    if (mapModel.getLayers().empty())
        refuse("the map model \"" + tsneWeightsFilename + "\" has no layer");
    const int64_t expected = int64_t{spectrogramSize} + 1;
    if (static_cast<int64_t>(mapModel.getInput().size()) != expected)
        refuse("the map model \"" + tsneWeightsFilename + "\" takes " + std::to_string(mapModel.getInput().size()) +
               " inputs, the spectrogram settings give " + std::to_string(expected));
    // A blob of the right size can still be damaged: one NaN or infinity among its numbers would put every sound
    // of the run at NaN on the map, and the run would look like a success.
    auto finite = [](const std::vector<float>& values) {
        return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
    };
    for (const cNetworkModel::cLayer& layer : mapModel.getLayers())
    {
        if (!finite(layer.weights))
            refuse("the map model \"" + tsneWeightsFilename + "\" holds a weight that is not a finite number");
        if (!finite(layer.biases))
            refuse("the map model \"" + tsneWeightsFilename + "\" holds a bias that is not a finite number");
    }
}

void cSampleDomainAnalyzer::run(bool dump)
{
    const int32_t outputId = store->find(outputName.c_str());
    checkRunnable(dump, outputId);

    // Held for the whole run: every sound's reads go through the same services and their scan.
    const pTamberGlobals globals = getTamberGlobals();
    cSpectralFingerprintAnalyzer analyzer;
    cBandStorage storage(nFFTBuckets);
    cSpectralBands bands;
    storage.attach(bands);
    std::string drumText;
    globals->getTextResource("app", drumWeightsFilename.c_str(), true, drumText, false);
    cDrumFactorEstimator estimator(drumText);
    // Without a second output every sound would fail on its own, and the run would hand the whole list over as not
    // analysable.
    if (const uint64_t outputs = estimator.getNetwork().getOutputSize(); outputs < 2)
        refuse("the drum-factor model \"" + drumWeightsFilename + "\" has " + std::to_string(outputs) + " output" +
               (outputs == 1 ? "" : "s") + ", and the druminess is its second");
    estimator.envelopeThresholdDb = storeSetting(envThresName, 50.0f, 15.0f);
    estimator.peakThresholdDb = storeSetting(peakThresName, 50.0f, 30.0f);
    estimator.silenceLength = storeSetting(silenceLengthName, 1.0f, 0.07f);
    if (recalculateCalibrationSettings)
        startCalibration();

    std::string batch = headerText;
    cDumpCollection collection;
    // Nothing to analyse: no domain can be closed, so nothing is handed over; a dump run still leaves its (empty)
    // files, so that no earlier dump is taken for this one's.
    if (workList.items.empty())
    {
        if (dump)
            writeDump(collection);
        return;
    }
    while (nextItem())
    {
        if (!workList.pendingEndOfDomain.empty())
        {
            const std::string status = workList.pendingEndOfDomain;
            publishBatch(batch, outputId, status);
            continue;
        }
        const eItemOutcome outcome = runItem(dump, batch, analyzer, bands, estimator);
        // In a dump run an analysed sound gives no record: its spectrogram goes into the collection instead. A
        // collection that outgrows its file ends the run here, before any file is written.
        if (outcome == eItemOutcome::analysedForDump)
            addToDump(collection);
        if (outcome != eItemOutcome::recordWritten)
            continue;
        const int32_t position = workList.position;
        if (position != 0 && (int64_t{position} + 1) % batchSize == 0)
            publishBatch(batch, outputId, std::string());
    }

    if (dump)
    {
        writeDump(collection);
        return;
    }
    if (batch != headerText && workList.current)
        publishBatch(batch, outputId, workList.current->domain);
    if (recalculateCalibrationSettings)
    {
        const std::string report = calibrationReport();
        // The run's thread must not wait for a modal alert (the script may be waiting for this job on the
        // message thread): the idle shows it. Should another alert still wait there, or the report be longer than a
        // posted alert keeps, the log keeps it whole.
        if (!postAlert(report.c_str()) || report.size() >= kPostedAlertTextSize || gTraceFlag)
            trace("cSampleDomainAnalyzer: calibration:%s", report.c_str());
    }
}

cSampleDomainAnalyzer::eItemOutcome cSampleDomainAnalyzer::runItem(bool dump, std::string& batchText,
                                                                   cSpectralFingerprintAnalyzer& analyzer,
                                                                   cSpectralBands& bands,
                                                                   cDrumFactorEstimator& estimator)
{
    cSampleRecord* record = workList.current.get();
    try
    {
        if (!readSampleInfo())
            return eItemOutcome::dropped;
        if (record->unsupported.empty())
        {
            bool analysed = false;
            try
            {
                analyzeSample(analyzer, bands, estimator);
                if (!dump)
                    computeCoordinates();
                analysed = true;
            }
            catch (const std::exception& e)
            {
                if (gTraceFlag)
                    trace("Warning: %s : %s", e.what(), record->filename.c_str());
                record->unsupported = "AnalyzerException";
            }
            if (dump && analysed)
                return eItemOutcome::analysedForDump;
        }
        batchText += writeRecord(*record);
        return eItemOutcome::recordWritten;
    }
    catch (const std::exception& e)
    {
        if (gTraceFlag)
            trace("Warning: %s : %s", e.what(), record != nullptr ? record->filename.c_str() : "");
    }
    catch (...)
    {
        if (gTraceFlag)
            trace("Warning: Unknown exception : %s", record != nullptr ? record->filename.c_str() : "");
    }
    return eItemOutcome::dropped;
}

bool cSampleDomainAnalyzer::nextItem()
{
    std::string& pending = workList.pendingEndOfDomain;
    if (pending.empty())
        workList.position += 1;
    const int64_t count = static_cast<int64_t>(workList.items.size());
    if (workList.position >= count)
    {
        if (pending.empty() && workList.current)
        {
            // The end of the list closes the last domain's batch.
            pending = workList.current->domain;
            return true;
        }
        return false;
    }
    const cWorkItem& item = workList.items[static_cast<size_t>(workList.position)];
    if (!pending.empty() || !workList.current || item.domain == workList.current->domain)
    {
        workList.current = std::make_unique<cSampleRecord>(item, spectrogramSize);
        pending.clear();
        if (item.domain != progressDomain || progressFolder.empty())
        {
            progressDomain = item.domain;
            progressFolder = domainFolder(item.domain);
        }
        progress.setProgress(workList.position, count, workList.current->filename, 0, 1, progressFolder, 0.0f);
        return true;
    }
    // The domain changes here: its batch is closed first, and this item is taken on the next call.
    pending = workList.current->domain;
    return true;
}

void cSampleDomainAnalyzer::publishBatch(std::string& batchText, int32_t outputId, const std::string& status)
{
    batchText += batchStatusText(status);
    // The store takes a text plus its NUL with a signed 32-bit length.
    if (batchText.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        TRACED_THROW(std::length_error("cSampleDomainAnalyzer: a batch of " + std::to_string(batchText.size()) +
                                       " bytes is too large to hand over; choose a smaller batch size"));
    for (;;)
    {
        const eHandOver result = tryHandOver(outputId, batchText);
        if (result == eHandOver::done)
            break;
        if (stopChecker != nullptr)
            stopChecker->checkStop();
        if (result == eHandOver::occupied && !readerRunsElsewhere)
            TRACED_THROW(std::runtime_error("cSampleDomainAnalyzer: \"" + outputName +
                                            "\" still holds a batch, and the thread that would take it is this run's "
                                            "own: run the analysis as a job"));
        OrboThreads::sleep(result == eHandOver::busy ? 1 : kHandOverPollMs);
    }
    batchText = headerText;
}

cSampleDomainAnalyzer::eHandOver cSampleDomainAnalyzer::tryHandOver(int32_t outputId, const std::string& text)
{
    // A float object reads as the empty text: it is free, and the batch makes it a text.
    if (store->getType(outputId) != Model::kTypeString)
    {
        store->setString(outputId, text.c_str(), -1);
        return eHandOver::done;
    }
    // Looked at by size first: the waiting batch is not copied at every look.
    if (store->getStringSize(outputId) > 1)
        return eHandOver::occupied;
    // Empty is no bytes or the empty text; the batch goes in only over one of them, so a second writer (another
    // run over the same object) cannot replace a batch the script has not taken yet.
    const int length = static_cast<int>(text.size()) + 1;
    bool busy = false;
    for (const int emptyLength : {1, 0})
    {
        switch (store->compareAndSetString(outputId, "", emptyLength, text.c_str(), length))
        {
        case Model::eCompareAndSet::kSet:
            return eHandOver::done;
        case Model::eCompareAndSet::kBusy:
            busy = true;
            break;
        case Model::eCompareAndSet::kDiffers:
            break;
        }
    }
    return busy ? eHandOver::busy : eHandOver::occupied;
}
