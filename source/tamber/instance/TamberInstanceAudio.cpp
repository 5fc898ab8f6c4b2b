// The instance's audio road, offline render, latency, editor queries and idle.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/dsp/Latency.h"
#include "platform/model/ModelSets.h"
#include "tamber/instance/TamberInstance.h"
#include "tamber/instance/TamberInstanceDebug.h"
#include "tamber/lua/LuaWithModelSync.h"
#include "utilities/Alerts.h"
#include "utilities/AudioThreadMark.h"
#include "utilities/Trace.h"

namespace
{

constexpr int32_t kMeasurementPeriodBlocks = 33;
// The engine cuts every block into 64-sample batches and so delays by one batch.
constexpr int32_t kEngineLatencySamples = 64;
constexpr float kDefaultIdleRate = 60.0f;

int64_t clockNow() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/** Copies text into a fixed buffer, always terminated. */
void copyTerminated(char* destination, size_t size, const char* text, size_t offset) noexcept
{
    if (offset >= size)
        return;
    const size_t room = size - offset - 1;
    const size_t length = std::min(room, std::strlen(text));
    std::memcpy(destination + offset, text, length);
    destination[offset + length] = 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The audio roads

void cTamberInstance::process(int32_t numSamples, float* const* channels, int32_t numIns, int32_t numOuts,
                              int32_t numMidiEvents, const PlugWrap::cMidiEvent* midiEvents) noexcept
{
    // No trace scope here: tracing takes the log's lock, which the host's audio thread must never wait for.
    int32_t expected = kInstanceIdle;
    if (!fStateWord.compare_exchange_strong(expected, kInstanceHostBlock))
        return;
    applyPendingTransport();
    processI(numSamples, channels, numIns, numOuts, numMidiEvents, midiEvents);
    handBack();
}

void cTamberInstance::handBack() noexcept
{
    const int32_t returned = fReturnWord.load();
    fStateWord.store(returned);
    // The instance thread sleeps until the word asks for it: an offline render or the stop.
    // In a real-time host the return word is idle, so the host's thread makes no call here.
    if (returned != kInstanceIdle)
        fStateWord.notify_all();
}

void cTamberInstance::processI(int32_t numSamples, float* const* channels, int32_t numIns, int32_t numOuts,
                               int32_t numMidiEvents, const PlugWrap::cMidiEvent* midiEvents) noexcept
{
    // After a failed boot the block stays as the host gave it (and the latency reported is 0):
    // whatever part of the chain was built may lack the parameters or scripts it needs.
    if (!fBooted || !fStore || !fQueuedHandle || !fEngine)
        return;
    // The instance's change hooks run here too, before the engine's batches: nothing they reach may block.
    const cAudioThreadMark audioThread;
    try
    {
        beginMeasurement();
        // Most blocks find nothing queued: the handle answers that without the store's call.
        if (fQueuedHandle->countQueued() != 0)
            fStore->deliverQueued(fQueuedHandle);
        if (fLua)
            fLua->sendNotificationsQuietly(true, 0.0f, fScriptFailures);
        fEngine->process(numSamples, channels, numIns, numOuts, numMidiEvents, midiEvents);
        endMeasurement();
    }
    catch (const std::bad_alloc& e)
    {
        endMeasurement();
        noteAudioFailure(true, e.what());
    }
    catch (const std::exception& e)
    {
        endMeasurement();
        noteAudioFailure(false, e.what());
    }
    catch (...)
    {
        endMeasurement();
        noteAudioFailure(false, nullptr);
    }
}

void cTamberInstance::beginMeasurement() noexcept
{
    if (!fMeasuring)
        return;
    if (fMeasuredBlocks >= kMeasurementPeriodBlocks && fProcessTimeHistory.size > 0)
    {
        const int32_t size = fProcessTimeHistory.size;
        const int32_t index = (static_cast<int32_t>(fStore->getFloat(fProcessTimeHistory.baseId)) + 1) % size;
        const int32_t safeIndex = index < 0 ? 0 : index;
        fStore->setFloat(fProcessTimeHistory.elementIds[static_cast<size_t>(safeIndex)], 0.0f);
        fStore->setFloat(fProcessTimeHistory.baseId, static_cast<float>(safeIndex));
        fMeasuredBlocks = 0;
        fMeasuredTotal = 0;
        fMeasuredMax = 0;
    }
    if (fMeasureDepth++ == 0)
        fStartStamp = clockNow();
}

void cTamberInstance::endMeasurement() noexcept
{
    if (!fMeasuring || fMeasureDepth <= 0)
        return;
    if (--fMeasureDepth > 0)
        return;
    const int64_t duration = clockNow() - fStartStamp;
    fMeasuredTotal += duration;
    ++fMeasuredBlocks;
    fMeasuredMax = std::max(fMeasuredMax, duration);
    fStartStamp = 0;
}

void cTamberInstance::noteAudioFailure(bool outOfMemory, const char* what) noexcept
{
    // A modal alert would stall the audio thread; the text waits for the message thread's idle.
    int32_t expected = 0;
    if (!fAudioFailureState.compare_exchange_strong(expected, 1))
    {
        fAudioFailuresDropped.fetch_add(1);
        return;
    }
    fAudioFailureOutOfMemory = outOfMemory;
    if (what == nullptr)
        copyTerminated(fAudioFailureText, kAudioFailureTextSize, "cTamberInstance::processunknown exception", 0);
    else
    {
        copyTerminated(fAudioFailureText, kAudioFailureTextSize, "cTamberInstance::process exception: ", 0);
        copyTerminated(fAudioFailureText, kAudioFailureTextSize, what, std::strlen(fAudioFailureText));
    }
    fAudioFailureState.store(2);
}

void cTamberInstance::showPendingAudioFailure()
{
    if (fAudioFailureState.load() != 2)
        return;
    const std::string text = fAudioFailureText;
    const bool outOfMemory = fAudioFailureOutOfMemory;
    fAudioFailureState.store(0);
    const int32_t dropped = fAudioFailuresDropped.exchange(0);
    if (dropped > 0)
        trace("cTamberInstance::process: %d further audio failures not shown", dropped);
    showAlert(getFatalErrorMessage(outOfMemory) + text);
}

void cTamberInstance::run()
{
    if (fStateWord.load() >= kInstanceStop)
        return;
    std::vector<float> samples;
    std::vector<float*> pointers;
    for (;;)
    {
        int32_t expected = kInstanceOfflineRequested;
        if (!fStateWord.compare_exchange_strong(expected, kInstanceOfflineRunning))
        {
            if (expected >= kInstanceStop)
                break;
            // Sleeps until the word changes with a notice: every change to a render request or
            // the stop sends one, so an idle instance costs no processor time.
            fStateWord.wait(expected);
            continue;
        }
        {
            cTraceScope scope(gTraceFlag);
            scope.enter("%s", "offline audio render");
            try
            {
                std::lock_guard<std::mutex> lock(fPrepareMutex);
                const int32_t numIns = fNumInputs;
                const int32_t numOuts = fNumOutputs;
                const auto channels = static_cast<size_t>(std::max(numIns, numOuts));
                if (samples.size() < channels * kOfflineBlockFrames)
                {
                    samples.resize(channels * kOfflineBlockFrames);
                    pointers.resize(channels);
                }
                std::fill(samples.begin(), samples.end(), 0.0f);
                for (size_t c = 0; c < channels; ++c)
                    pointers[c] = samples.data() + c * kOfflineBlockFrames;
                processI(kOfflineBlockFrames, channels > 0 ? pointers.data() : nullptr, numIns, numOuts, 0, nullptr);
            }
            catch (const std::exception& e)
            {
                trace("offline audio render: %s", e.what());
            }
            if (gTraceFlag)
                trace("offline audio render pending process state: %d", fReturnWord.load());
        }
        handBack();
        if (fStateWord.load() >= kInstanceStop)
            break;
    }
}

bool cTamberInstance::requestOfflineRender(bool on)
{
    const int32_t wanted = on ? kInstanceOfflineRequested : kInstanceIdle;
    // Never lower a stop: the destructor waits for the word to read 4.
    int32_t current = fReturnWord.load();
    do
    {
        if (current >= kInstanceStop)
            return false;
    } while (!fReturnWord.compare_exchange_weak(current, wanted));
    // A block in progress hands the new return word back when it ends.
    int32_t expected = kInstanceIdle;
    const bool taken = fStateWord.compare_exchange_strong(expected, wanted);
    if (taken)
        fStateWord.notify_all();
    return taken;
}

void cTamberInstance::prepare(int32_t numInputs, int32_t numOutputs, float sampleRate, int32_t maxBlockSize,
                              bool offline)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "virtual void cTamberInstance::prepare(int32_t, int32_t, float, int32_t, bool)");
    // The offline thread runs the engine outside the state word's host claim; wait for its block.
    std::lock_guard<std::mutex> lock(fPrepareMutex);
    fNumInputs = numInputs;
    fNumOutputs = numOutputs;
    if (!fEngine)
        return;
    try
    {
        fEngine->prepare(numInputs, numOutputs, sampleRate, maxBlockSize, offline);
    }
    catch (...)
    {
        showCaughtException("cTamberInstance::prepare");
    }
}

void cTamberInstance::updateTransport(float tempo, int32_t timeSigNumerator, int32_t timeSigDenominator,
                                      bool playing, double positionQuarterNotes, bool jumped) noexcept
{
    // The engine's transport belongs to whoever runs its blocks; during an offline render the
    // change waits for the next host block this thread processes.
    // A jump stays marked until the engine has seen it.
    fPendingTransport = {tempo, timeSigNumerator, timeSigDenominator, playing, positionQuarterNotes,
                         jumped || (fTransportPending && fPendingTransport.jumped)};
    fTransportPending = true;
    int32_t expected = kInstanceIdle;
    if (!fStateWord.compare_exchange_strong(expected, kInstanceHostBlock))
        return;
    applyPendingTransport();
    handBack();
}

void cTamberInstance::applyPendingTransport() noexcept
{
    if (!fTransportPending || !fEngine)
        return;
    const PlugWrap::cTransportUpdate t = fPendingTransport;
    fTransportPending = false;
    try
    {
        fEngine->setHostTransport(t.tempo, t.timeSigNumerator, t.timeSigDenominator, t.playing,
                                  t.positionQuarterNotes, t.jumped);
    }
    catch (...)
    {
        noteAudioFailure(false, nullptr);
    }
}

void cTamberInstance::stopTransport()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "virtual void cTamberInstance::stopTransport()");
    if (fEngine)
        fEngine->setHostIsPlaying();
}

// ---------------------------------------------------------------------------------------------
// Latency, editor queries, idle

int32_t cTamberInstance::getLatencySamples(float sampleRate)
{
    // An instance whose boot failed passes its input undelayed: the host must not shift the track.
    if (!fBooted || !fStore)
        return 0;
    const int id = findOrCreateParam(fStore, "PluginLatency", 0.0f, false);
    // Each part may be as large as an int holds: the sum is taken in 64 bits and held at the largest
    // figure a host can be told, rather than wrapping to a negative or small latency.
    int64_t sum = ::getLatencySamples(fStore->getFloat(id), sampleRate);
    for (int k = 2; k <= 9; ++k)
    {
        const std::string name = "PluginLatency" + std::to_string(k);
        const int partId = fStore->find(name.c_str());
        if (partId < 0)
            break;
        sum += ::getLatencySamples(fStore->getFloat(partId), sampleRate);
    }
    sum += kEngineLatencySamples;
    const int32_t total = static_cast<int32_t>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()));
    fStore->setFloat(findOrCreateParam(fStore, "PluginLatencySamples", 0.0f, false), static_cast<float>(total));
    if (gTraceFlag)
        trace("PluginLatencySamples %d", total);
    return total;
}

float cTamberInstance::readFloat(const char* name, float fallback)
{
    if (!fStore)
        return fallback;
    const int id = fStore->find(name);
    return id >= 0 ? fStore->getFloat(id) : fallback;
}

bool cTamberInstance::hasEditor()
{
    return readFloat("HasEditor", 1.0f) != 0.0f;
}

PlugWrap::iGUI* cTamberInstance::createGUI(PlugWrap::iHostGUI* hostGUI)
{
    return fWindow ? fWindow->openWindow(fHost, hostGUI) : nullptr;
}

int32_t cTamberInstance::editorExtent(const char* plugKey, const char* minimumKey, const char* extraKey)
{
    const auto extent = static_cast<int32_t>(readFloat(plugKey, 0.0f));
    if (static_cast<int32_t>(readFloat("BigDebug_Enable", 0.0f)) == 0)
        return extent;
    return std::max(static_cast<int32_t>(readFloat(minimumKey, 0.0f)),
                    static_cast<int32_t>(readFloat(extraKey, 0.0f)) + extent);
}

int32_t cTamberInstance::getWidth()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "virtual int32_t cTamberInstance::getWidth()");
    return editorExtent("PlugWidth", "BigDebug_MinWidth", "BigDebug_ExtraWidth");
}

int32_t cTamberInstance::getHeight()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "virtual int32_t cTamberInstance::getHeight()");
    return editorExtent("PlugHeight", "BigDebug_MinHeight", "BigDebug_ExtraHeight");
}

float cTamberInstance::getZoom()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "virtual float cTamberInstance::getZoom()");
    return fZoom.getId() >= 0 ? fZoom.get() : 1.0f;
}

float cTamberInstance::getIdleRate()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "virtual float cTamberInstance::getIdleRate()");
    const float rate = readFloat("TamberIdleRate", kDefaultIdleRate);
    // The wrapper divides 1000 by the rate: a script's 0, negative or NaN must not reach it.
    return std::isfinite(rate) && rate > 0.0f ? rate : kDefaultIdleRate;
}

void cTamberInstance::idle()
{
    showPendingAudioFailure();
    // Alerts that threads which must not wait (a block's script on the audio thread) left for this thread.
    showPostedAlert();
    while (const std::optional<cAudioThreadFailure> failure = fScriptFailures.takeNew())
    {
        // A relation cycle that does not settle is only logged, as everywhere; a failing script is shown.
        if (failure->text == kModelSyncStuckMessage)
            trace("%s (%d failed calls so far)", failure->text.c_str(), failure->count);
        else
            showAlert(getFatalErrorMessage(false) + "cTamberInstance::process exception: " + failure->text);
    }
    if (fEngine)
        fEngine->idle();
    if (fGlobals)
        runIdleDebugRegisterSwitches(*fGlobals, fClearDebugRegistersInIdle);
    if (fWindow)
        fWindow->idle();
}
