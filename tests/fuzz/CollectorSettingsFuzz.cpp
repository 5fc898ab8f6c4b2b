// Fuzz target for the collector settings file: any bytes either configure all
// three credentials or none, and never throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tamber/globals/CollectorSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const cCollectorCredentials credentials = parseCollectorSettings(text);
    const bool any = !credentials.host.empty() || !credentials.user.empty() || !credentials.password.empty();
    if (any != credentials.isSet() || (credentials.isSet() && size > kMaxCollectorSettingsBytes))
        std::abort();
    return 0;
}
