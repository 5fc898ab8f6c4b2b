#pragma once
// A fresh folder for one test, deleted with everything in it afterwards.

#include <cstdlib>
#include <filesystem>
#include <string>

class cTempFolder
{
public:
    cTempFolder()
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/tamber-test-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            folder = pattern;
    }
    ~cTempFolder()
    {
        std::error_code ignored;
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(folder, ignored);
    }
    /** The folder's path, without a trailing '/'. */
    const std::string& path() const { return folder; }
    /** folder + "/" + name. */
    std::string operator/(const std::string& name) const { return folder + "/" + name; }

    cTempFolder(const cTempFolder&) = delete;
    cTempFolder& operator=(const cTempFolder&) = delete;

private:
    std::string folder;
};
