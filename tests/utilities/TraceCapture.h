#pragma once
// Test fixture that starts every case from the process-wide trace and alert state at load
// and collects the finished trace lines through the line callback.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "AlertsTestHooks.h"
#include "TraceTestHooks.h"
#include "utilities/Alerts.h"
#include "utilities/Trace.h"

class TraceCapture
{
public:
    /** Starts collecting every finished line. */
    void install() { setTraceCallback(&TraceCapture::receive, this); }

    /** Whole lines as written, prefix and CR LF included. */
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return collected;
    }

    /** The text of each line: what follows the thread and time fields, without the final CR LF. */
    std::vector<std::string> texts()
    {
        std::vector<std::string> result;
        for (const std::string& line : lines())
            result.push_back(textOf(line));
        return result;
    }

    /** True when the text of some line contains part. */
    bool anyContains(const std::string& part)
    {
        for (const std::string& line : lines())
            if (textOf(line).find(part) != std::string::npos)
                return true;
        return false;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        collected.clear();
    }

    static std::string textOf(const std::string& line)
    {
        const size_t firstTab = line.find('\t');
        const size_t secondTab = line.find('\t', firstTab + 1);
        std::string text = line.substr(secondTab + 1);
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
            text.resize(text.size() - 2);
        return text;
    }

private:
    static void receive(const char* line, void* context)
    {
        auto* self = static_cast<TraceCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->collected.emplace_back(line);
    }

    std::mutex mutex;
    std::vector<std::string> collected;
};

class TraceFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetTraceForTesting();
        resetAlertsForTesting();
        trace("test start"); // takes the header line out of the way
        capture.install();
    }

    void TearDown() override
    {
        resetTraceForTesting();
        resetAlertsForTesting();
    }

    TraceCapture capture;
};
