#pragma once
// A resource instance over a temporary folder tree, with test domains mapped
// to folders of the tree and packs written there by the pack writer.

#include <filesystem>
#include <string>

#include "DomainRootsFixture.h"
#include "tamber/resources/BrikWriter.h"
#include "tamber/resources/TamberResourcesInstance.h"

class cResourceFolderFixture : public cDomainRootsFixture
{
public:
    cResourceFolderFixture() : instance(roots) {}

    /** Makes domain resolve to the folder relative (created when missing). */
    void mapFolder(const std::string& domain, const std::string& relative)
    {
        std::filesystem::create_directories(temp / relative);
        instance.setDomainPath(domain, wide(relative) + L"/");
    }
    /** Makes domain resolve to the item relative as it is (a file, or nothing). */
    void mapItem(const std::string& domain, const std::string& relative) { instance.setDomainPath(domain, wide(relative)); }
    /** Writes the pack to relative, creating its folders. */
    void writePack(const std::string& relative, const cBrikPackWriter& writer) const
    {
        std::filesystem::create_directories(std::filesystem::path(temp / relative).parent_path());
        writer.writeFile(OrboFiles::Path(wide(relative)));
    }
    /** Creates the folder relative with its parents. */
    void makeFolder(const std::string& relative) const { std::filesystem::create_directories(temp / relative); }

    cIOResourceInstance instance;
};
