// The window's procedure that gives scripts the facts about the computer,
// its user and its processor, in one table. What of it may leave the machine
// is the usage report's business, not this procedure's.

#include <string>
#include <utility>

#include "platform/common/OSUtils.h"
#include "tamber/gui/LuaGGUIWindow.h"

void cLuaGGUIWindow::registerSystemStatsProcs()
{
    registerMemberProc("getSystemStats", &cLuaGGUIWindow::procGetSystemStats, false);
}

void cLuaGGUIWindow::procGetSystemStats(const LuaBind::LuaValueList&, LuaBind::LuaValueList& results)
{
    const cSystemStats stats = getSystemStats();
    LuaBind::LuaValueMap table;
    const auto put = [&table](const char* key, LuaBind::LuaValue value) {
        table.emplace(LuaBind::LuaValue(key), std::move(value));
    };
    put("name", stats.computerName);
    put("full_username", stats.fullUserName);
    put("logon_username", stats.logonName);
    put("operating_system", stats.operatingSystem);
    put("cpu_cores", std::to_string(stats.logicalCpus));
    put("cpu_physical_cores", std::to_string(stats.physicalCpus));
    put("cpu_vendor", stats.cpuVendor);
    put("cpu_model", stats.cpuModel);
    put("is_cpu_mmx", stats.hasMMX);
    put("is_cpu_3dnow", stats.has3DNow);
    put("is_cpu_sse", stats.hasSSE);
    put("is_cpu_sse2", stats.hasSSE2);
    put("is_cpu_sse3", stats.hasSSE3);
    put("is_cpu_ssse3", stats.hasSSSE3);
    put("is_cpu_sse41", stats.hasSSE41);
    put("is_cpu_sse42", stats.hasSSE42);
    put("is_cpu_avx", stats.hasAVX);
    put("is_cpu_avx2", stats.hasAVX2);
    put("cpu_speed", gigahertzText(stats.cpuSpeedMegahertz));
    put("memory", gigabytesText(stats.memoryMegabytes));
    // No web view of the system's own reports a version here.
    put("browser_version", std::string());
    results.emplace_back(std::move(table));
}
