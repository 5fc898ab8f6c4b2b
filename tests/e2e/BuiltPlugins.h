#pragma once
// The built plug-in binaries and the render host, as the end-to-end tests reach them (the paths come
// from the test program's build: BRINDLE_VST3_BINARY, BRINDLE_LV2_BINARY, BRINDLE_VST2_BINARY, and
// BRINDLE_RENDERHOST in the programs that run it).

#include "PluginHost.h"

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace BuiltPlugins
{

/** The binary a host is pointed at: the .vst3 or .lv2 bundle, or the VST2 library. */
inline std::string binaryPath(RenderHost::eFormat format)
{
    switch (format)
    {
    case RenderHost::eFormat::VST3:
        // <bundle>/Contents/<arch>-linux/Brindle.so
        return juce::File(BRINDLE_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory()
            .getFullPathName().toStdString();
    case RenderHost::eFormat::LV2:
        return juce::File(BRINDLE_LV2_BINARY).getParentDirectory().getFullPathName().toStdString();
    case RenderHost::eFormat::VST2:
        return BRINDLE_VST2_BINARY;
    }
    return {};
}

#ifdef BRINDLE_RENDERHOST
/** Runs the render host in a process of its own with these (shell-quoted) arguments; its standard output
    and error go to report. Its exit code; -1 when it could not run or did not exit. */
inline int runRenderHost(const std::string& arguments, std::string& report)
{
    FILE* pipe = popen((std::string(BRINDLE_RENDERHOST) + " " + arguments + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr)
        report += line;
    const int status = pclose(pipe);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

} // namespace BuiltPlugins
