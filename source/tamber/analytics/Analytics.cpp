/*
 * Hands a reporter's context to the trace one field per call, in the order the struct declares
 * them, and does nothing while the trace flag is off.
 */
#include "tamber/analytics/Analytics.h"

#include "utilities/Trace.h"

void logAnalyticsContext(const iAnalytics::Context& context)
{
    if (!gTraceFlag)
        return;
    // The cast matches %lld on platforms where int64_t is long.
    trace("Context: userId = %lld", static_cast<long long>(context.userId));
    trace("Context: screenWidth = %d", static_cast<int>(context.screenWidth));
    trace("Context: screenHeight = %d", static_cast<int>(context.screenHeight));
    trace("Context: spliceId = %s", context.spliceId.c_str());
    trace("Context: computerId = %s", context.computerId.c_str());
    trace("Context: timezone = %s", context.timezone.c_str());
    trace("Context: host = %s", context.host.c_str());
    trace("Context: hostVersion = %s", context.hostVersion.c_str());
    trace("Context: productName = %s", context.productName.c_str());
    trace("Context: productVersion = %s", context.productVersion.c_str());
}
