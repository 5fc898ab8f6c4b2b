// brik: the command-line pack tool.
//
//   brik pack [-l LAYERS] [-t TABLE_LAYERS] OUTPUT.brik FOLDER
//       packs every file and folder below FOLDER; files are stored under LAYERS
//       (default "c"), every table of contents under TABLE_LAYERS (default "C").
//   brik list PACK
//       prints one line per entry, folders first-level-down included:
//       size in bytes, modification time (seconds since 1970), path ("/" ends folders).
//   brik cat PACK PATH
//       writes the contents of the entry at PATH ("a/b/c.txt") to standard output.
//
// Exit status 0 on success, 1 on a failure (reported on standard error), 2 on bad usage.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamber/resources/BrikCatalog.h"
#include "tamber/resources/BrikWriter.h"
#include "utilities/OrboFiles.h"
#include "utilities/StringUtils.h"
#include "utilities/Unicode.h"

namespace
{

int usage()
{
    fputs("usage: brik pack [-l LAYERS] [-t TABLE_LAYERS] OUTPUT.brik FOLDER\n"
          "       brik list PACK\n"
          "       brik cat PACK PATH\n",
          stderr);
    return 2;
}

OrboFiles::Path pathFromArgument(const char* text)
{
    return OrboFiles::Path(utf8ToWString(text));
}

// Adds the items of folder to writer, in name order so that packs come out the same every time.
// Readers open folders only so deep, which also stops a walk around a symbolic-link loop.
void addFolderContents(cBrikPackWriter& writer, const OrboFiles::Path& folder, const std::string& layers, int depth)
{
    if (depth > kBrikMaxNestingDepth)
        throw std::runtime_error("folders nested too deeply at " + wStringToUtf8(folder.toString()));
    std::vector<OrboFiles::Path> items;
    folder.listDirectory(items, OrboFiles::ListOptions());
    std::sort(items.begin(), items.end(),
              [](const OrboFiles::Path& a, const OrboFiles::Path& b) { return a.getName() < b.getName(); });
    for (const auto& item : items)
    {
        const OrboFiles::FileInfo info = item.getInfo();
        if (info.isDirectory)
            addFolderContents(writer.addFolder(item.getName(), info.modificationTime), item, layers, depth + 1);
        else
            writer.addFile(item.getName(), item, layers, info.modificationTime);
    }
}

int pack(int argc, char** argv)
{
    std::string layers = "c";
    std::string tableLayers = "C";
    int i = 2;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2)
    {
        if (strcmp(argv[i], "-l") == 0)
            layers = argv[i + 1];
        else if (strcmp(argv[i], "-t") == 0)
            tableLayers = argv[i + 1];
        else
            return usage();
    }
    if (argc - i != 2)
        return usage();
    checkBrikLayers(layers);
    cBrikPackWriter writer(tableLayers);
    addFolderContents(writer, pathFromArgument(argv[i + 1]), layers, 0);
    writer.writeFile(pathFromArgument(argv[i]));
    return 0;
}

// Prints the entries of catalog and, below each folder, its contents (depth bounded by the catalog).
void listCatalog(const cBrikCatalog& catalog, const std::string& prefix)
{
    for (int32_t i = 0; i < catalog.getCount(); ++i)
    {
        const cBrikEntryInfo entry = catalog.getEntry(i);
        const std::string name = prefix + wStringToUtf8(entry.name) + (entry.isFolder() ? "/" : "");
        printf("%lld\t%lld\t%s\n", static_cast<long long>(entry.dataSize),
               static_cast<long long>(OrboFiles::utcDateTimeToTime(entry.modifiedTime)), name.c_str());
        if (entry.isFolder())
            listCatalog(*catalog.openSubCatalog(i), name);
    }
}

struct cOpenPack
{
    OrboFiles::ReadOnlyFile file;
    cBrikFileInputStream stream;
    cBrikCatalog catalog;
    explicit cOpenPack(const OrboFiles::Path& path) : file(path, false), stream(path, &file), catalog(&stream) {}
};

int list(int argc, char** argv)
{
    if (argc != 3)
        return usage();
    cOpenPack pack(pathFromArgument(argv[2]));
    listCatalog(pack.catalog, "");
    return 0;
}

int cat(int argc, char** argv)
{
    if (argc != 4)
        return usage();
    cOpenPack pack(pathFromArgument(argv[2]));
    const std::vector<std::string> parts = splitString(argv[3], "/");
    std::vector<std::unique_ptr<cBrikCatalog>> folders; // keeps every level's window alive
    const cBrikCatalog* catalog = &pack.catalog;
    for (size_t k = 0; k < parts.size(); ++k)
    {
        const int32_t index = catalog->find(utf8ToWString(parts[k].c_str()));
        if (index < 0)
        {
            fprintf(stderr, "brik: no entry %s\n", argv[3]);
            return 1;
        }
        if (k + 1 < parts.size())
        {
            folders.push_back(catalog->openSubCatalog(index));
            catalog = folders.back().get();
            continue;
        }
        auto stream = catalog->openFile(index);
        std::vector<char> chunk(65536);
        stream->setPosition(0);
        for (int64_t left = stream->getSize(); left > 0;)
        {
            const auto n = static_cast<int32_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
            stream->read(n, chunk.data());
            fwrite(chunk.data(), 1, static_cast<size_t>(n), stdout);
            left -= n;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    try
    {
        const std::string command = argv[1];
        if (command == "pack")
            return pack(argc, argv);
        if (command == "list")
            return list(argc, argv);
        if (command == "cat")
            return cat(argc, argv);
        return usage();
    }
    catch (const std::exception& e)
    {
        fprintf(stderr, "brik: %s\n", e.what());
        return 1;
    }
}
