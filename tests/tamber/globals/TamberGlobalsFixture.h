#pragma once
// Test fixture of the global services: a temporary domain tree, fresh
// process-wide state (trace, log initialiser, services, scan cache, crash
// hook, cache counters, the cache's loader slots and their run-once
// registrations) and helpers that write files into the product's
// domain folders before the services object scans them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../utilities/TraceCapture.h"
#include "../gui/TamberGUIResourceLoadersTestHooks.h"
#include "../resources/DomainRootsFixture.h"
#include "../samples/TamberSampleDataTestHooks.h"
#include "TamberLogInitializerTestHooks.h"
#include "tamber/resources/BrikWriter.h"
#include "tamber/globals/TamberGlobalsServices.h"
#include "tamber/globals/TamberLogInitializer.h"
#include "tamber/resources/TamberResourceScanner.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/CrashHandler.h"
#include "utilities/Unicode.h"

class TamberGlobalsFixture : public TraceFixture
{
protected:
    void SetUp() override
    {
        resetAll();
        setDefaultDomainRoots(f.roots);
        TraceFixture::SetUp();
    }
    void TearDown() override
    {
        resetAll();
        resetDefaultDomainRoots();
        TraceFixture::TearDown();
    }

    /** The absolute folder (UTF-8, ending in '/') of domain in the temporary tree. */
    std::string folderOf(const char* domain) const
    {
        return wStringToUtf8(createIOResourceInstance(f.roots)->getResourcePath(domain, ""));
    }
    /** Writes text to path inside domain's folder, creating folders. */
    void write(const char* domain, const std::string& path, const std::string& text) const
    {
        const std::filesystem::path full = folderOf(domain) + path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << text;
    }
    /** Writes a pack to path inside domain's folder holding the folder "inner" with one file. */
    void writePack(const char* domain, const std::string& path, const std::wstring& fileName,
                   const std::string& text) const
    {
        cBrikPackWriter pack;
        pack.addFolder(L"inner").addFile(fileName, std::vector<uint8_t>(text.begin(), text.end()), "");
        const std::filesystem::path full = folderOf(domain) + path;
        std::filesystem::create_directories(full.parent_path());
        pack.writeFile(OrboFiles::Path(utf8ToWString(full.c_str())));
    }
    /** How many trace lines read text once their scope indentation is taken off. */
    size_t countLines(const std::string& text)
    {
        size_t count = 0;
        for (const std::string& line : capture.texts())
            count += line.substr(std::min(line.find_first_not_of(' '), line.size())) == text ? 1 : 0;
        return count;
    }
    /** The services object as its concrete class. */
    std::shared_ptr<cTamberGlobals> globals() const
    {
        return std::dynamic_pointer_cast<cTamberGlobals>(getTamberGlobals());
    }

    cDomainRootsFixture f;

private:
    static void resetAll()
    {
        resetTamberGlobals();
        resetTamberLogInitializerForTesting();
        clearResourceScanCache();
        clearDomainOverrides();
        setCrashHandler(nullptr);
        cUserResourceCounters& counters = getUserResourceCounters();
        OrboThreads::atomicSet(&counters.total, 0);
        // The limit outlives services objects: a case's own limit must not reach the next case.
        OrboThreads::atomicSet(&counters.limit, kInitialUserResourceCacheLimit);
        setUserResourceLoader(kUserResourceGUIBitmap, nullptr);
        setUserResourceLoader(kUserResourceGUIFont, nullptr);
        setUserResourceLoader(kUserResourceSample, nullptr);
        setUserResourcePostProcessor(nullptr);
        // The slots just emptied are filled by run-once registrations: the next instance must fill them again.
        resetGUIResourceLoaderRegistrationForTesting();
        resetSampleResourceLoaderRegistrationForTesting();
    }
};
