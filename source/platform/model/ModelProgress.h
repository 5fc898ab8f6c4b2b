#pragma once
// Progress of a long job reported through the store: a handler writes the
// position, pass and descriptions into six objects under a prefix that the
// window's scripts watch, and asks an optional stop checker after each report.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/model/Model.h"

namespace Model
{

/** Tells a long job to stop: checkStop throws when the work must end. */
class iCheckStop
{
public:
    /** Throws when the current job has been asked to stop. */
    virtual void checkStop() = 0;
    virtual ~iCheckStop() = default;
};

/** Sink of a long job's progress. */
class iProgress
{
public:
    /** Reports item index of count (with fraction of the current item done) in pass passIndex of passCount. */
    virtual void setProgress(int64_t index, int64_t count, const std::string& text, int32_t passIndex,
                             int32_t passCount, const std::string& secondText, float fraction) = 0;
    virtual ~iProgress() = default;
};

/**
 * Writes progress to prefix + "ItemProgress", "Progress", "PassProgress",
 * "CombinedProgress" (floats 0 … 1, the metadata of "Progress" and
 * "PassProgress" giving the item and pass counts as their range) and to
 * prefix + "ItemDescription", "PassDescription" (strings). It writes through
 * the store only, so the job's thread may report while other threads watch.
 */
class cProgressHandler : public iProgress
{
public:
    /** Finds or creates the six objects under prefix; stopChecker (may be null) is asked after every report. */
    cProgressHandler(const pStore& store, const std::string& prefix, iCheckStop* stopChecker = nullptr);

    /** Writes the report (a count of 0 or less counts as no progress) and then asks the stop checker. */
    void setProgress(int64_t index, int64_t count, const std::string& text, int32_t passIndex, int32_t passCount,
                     const std::string& secondText, float fraction) override;

private:
    /** Rewrites the metadata of object id when its range maximum must become count. */
    void updateRange(int id, std::optional<float>& written, float count);

    pStore store;
    std::string prefix;
    int itemProgress;
    int progress;
    int passProgress;
    int combinedProgress;
    int passDescription;
    int itemDescription;
    iCheckStop* stopChecker;
    std::optional<float> itemCountWritten;
    std::optional<float> passCountWritten;
};

} // namespace Model
