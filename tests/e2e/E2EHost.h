#pragma once
// What the end-to-end programs share: one plug-in host for the whole process, and for those that open the built
// binaries' editors the display check, a host's threads that repeat a step (its audio thread, its automation) and a
// main that gives the plug-ins a temporary home and keeps the OpenGL driver loaded.

#include "EditorHost.h"
#include "PluginHost.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace E2EHost
{

/** The process's plug-in host, made before the first test and destroyed after the last (JUCE's message system
    lives as long as the tests). */
inline RenderHost::cPluginHost* gHost = nullptr;

class cHostEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { gHost = new RenderHost::cPluginHost(); }
    void TearDown() override
    {
        delete gHost;
        gHost = nullptr;
    }
};

inline bool displayReachable()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

/** A host's thread that runs step every periodMs milliseconds until it is joined (or destroyed). */
class cHostLoop
{
public:
    cHostLoop(std::function<void()> stepToRun, int periodMs)
        : step(std::move(stepToRun)), thread([this, periodMs] {
              while (!stop.load())
              {
                  step();
                  rounds.fetch_add(1);
                  std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
              }
          })
    {
    }
    ~cHostLoop() { join(); }
    cHostLoop(const cHostLoop&) = delete;
    cHostLoop& operator=(const cHostLoop&) = delete;

    void join()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
    }
    std::thread::id id() const { return thread.get_id(); }
    /** How often the step ran. */
    std::atomic<int> rounds{0};

private:
    std::function<void()> step;
    std::atomic<bool> stop{false};
    std::thread thread;
};

/** The host's audio thread: a block of 512 every 11 ms, as a host plays them in real time, of silence or of quiet
    noise. */
class cAudioThread : public cHostLoop
{
public:
    explicit cAudioThread(juce::AudioPluginInstance& plugin, bool noise = false)
        : cHostLoop(
              [&plugin, noise, random = juce::Random(7),
               buffer = juce::AudioBuffer<float>(
                   std::max(1, std::max(plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels())), 512),
               midi = juce::MidiBuffer()]() mutable {
                  buffer.clear();
                  if (noise)
                      for (int c = 0; c < buffer.getNumChannels(); ++c)
                          for (int i = 0; i < buffer.getNumSamples(); ++i)
                              buffer.setSample(c, i, 0.25f * (random.nextFloat() - 0.5f));
                  midi.clear();
                  plugin.processBlock(buffer, midi);
              },
              11)
    {
    }
};

/** Runs the program's tests with the process-wide host, HOME and the XDG folders in a temporary folder of its own
    (named after prefix and the process), and the OpenGL driver kept loaded; removes the folder after. */
inline int runTests(int argc, char** argv, const std::string& prefix)
{
    namespace fs = std::filesystem;
    ::testing::InitGoogleTest(&argc, argv);
    // The programs' user data (and a marker a failing driver writes) go to a temporary home, not the user's.
    const fs::path home = fs::temp_directory_path() / (prefix + std::to_string(getpid()));
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::testing::AddGlobalTestEnvironment(new cHostEnvironment);
    RenderHost::keepGraphicsDriversLoaded();
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return result;
}

} // namespace E2EHost
