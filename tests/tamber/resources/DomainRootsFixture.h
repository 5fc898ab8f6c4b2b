#pragma once
// A temporary folder tree standing in for the user's and the machine's
// folders, so resource tests never touch the real home.

#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "../../utilities/TempFolder.h"
#include "tamber/resources/TamberResourcesDomains.h"
#include "utilities/Unicode.h"

class cDomainRootsFixture
{
public:
    cDomainRootsFixture()
    {
        for (const char* folder : {"home", "usr/local/share", "usr/share", "opt", "tmp", "bin"})
            std::filesystem::create_directories(temp / folder);
        roots.home = wide("home/");
        roots.dataHome = wide("home/.local/share/");
        roots.dataDirs = {wide("usr/local/share/"), wide("usr/share/")};
        roots.stateHome = wide("home/.local/state/");
        roots.cacheHome = wide("home/.cache/");
        roots.applications = wide("opt/");
        roots.temp = wide("tmp/");
        roots.desktop = wide("home/Desktop/");
        roots.lockFolder = wide("locks/");
        roots.binaryFolder = wide("bin/");
        roots.applicationFileName = "Brindle.so";
    }

    /** The absolute path of relative inside the tree. */
    std::string operator/(const std::string& relative) const { return temp / relative; }
    /** The same as a wide text. */
    std::wstring wide(const std::string& relative) const { return utf8ToWString((temp / relative).c_str()); }
    /** Writes text to relative, creating its folders. */
    void write(const std::string& relative, const std::string& text) const
    {
        const std::filesystem::path path = temp / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    /** The whole contents of relative ("" when missing). */
    std::string read(const std::string& relative) const
    {
        std::ifstream in(temp / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    /** True when relative exists (links not followed). */
    bool exists(const std::string& relative) const
    {
        return std::filesystem::exists(std::filesystem::symlink_status(temp / relative));
    }

    cTempFolder temp;
    cDomainRoots roots;
};

/** The text of the exception body throws, or "no error". */
inline std::string errorOf(const std::function<void()>& body)
{
    try
    {
        body();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}
