#pragma once
// What the tests of opening and running resources share: a stub "xdg-open"
// first in PATH that records its arguments, small programs that record their
// arguments and parent process, and the checks on what they recorded. No real
// browser, file manager or shell command line is ever involved.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/TempFolder.h"

class cExecuteStubs
{
public:
    cExecuteStubs()
    {
        const char* path = getenv("PATH");
        savedPath = path != nullptr ? path : "";
        std::filesystem::create_directories(bin());
        writeProgram(bin() + "/xdg-open", opened());
        setenv("PATH", (bin() + ":" + savedPath).c_str(), 1);
    }
    ~cExecuteStubs() { setenv("PATH", savedPath.c_str(), 1); }

    std::string bin() const { return folder / "stubbin"; }
    /** Where the stub opener records its arguments. */
    std::string opened() const { return folder / "opened"; }

    /** Writes an executable script at path that records its argv (argv[0] first) in marker, its parent in marker.ppid. */
    static void writeProgram(const std::string& path, const std::string& marker, const std::string& after = "")
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "#!/bin/sh\n"
                            << "echo \"$PPID\" > '" << marker << ".ppid'\n"
                            << "printf '%s\\0' \"$0\" \"$@\" > '" << marker << ".tmp'\n"
                            << "mv '" << marker << ".tmp' '" << marker << "'\n"
                            << after;
        chmod(path.c_str(), 0755);
    }

    /** The argv a program recorded in marker (argv[0] first), waiting up to 20 s for it; empty when none came. */
    static std::vector<std::string> waitForArgs(const std::string& marker)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream in(marker, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        size_t start = 0;
        while (start < text.size())
        {
            const size_t end = text.find('\0', start);
            args.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }
    /** The opener's arguments without its own name. */
    std::vector<std::string> waitForOpened() const
    {
        std::vector<std::string> args = waitForArgs(opened());
        if (!args.empty())
            args.erase(args.begin());
        return args;
    }
    /** Forgets what the opener recorded. */
    void clearOpened() const { std::filesystem::remove(opened()); }
    bool wasOpened() const { return std::filesystem::exists(opened()); }

    /** Children of this process that ended and were never reaped. */
    static int zombieChildren()
    {
        int count = 0;
        DIR* proc = opendir("/proc");
        while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr)
        {
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string text;
            if (!std::getline(stat, text))
                continue;
            const size_t close = text.rfind(')');
            if (close == std::string::npos || close + 4 >= text.size())
                continue;
            const char state = text[close + 2];
            const long parent = std::strtol(text.c_str() + close + 4, nullptr, 10);
            count += state == 'Z' && parent == getpid() ? 1 : 0;
        }
        if (proc != nullptr)
            closedir(proc);
        return count;
    }

    cTempFolder folder;

private:
    std::string savedPath;
};
