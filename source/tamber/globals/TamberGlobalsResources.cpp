// The resource API of the services object and the file registry behind flat names.

#include <algorithm>
#include <new>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tamber/globals/TamberGlobalsServices.h"
#include "tamber/resources/TamberResourceScanner.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{

// Bytes read and hashed per step in getResourceHash; it also bounds the int32_t count passed to
// the stream.
constexpr int32_t kHashBlockSize = 65536;

// A null pointer for %s is undefined behaviour, so names that may be null pass through here before
// they are traced.
const char* orNull(const char* text)
{
    return text != nullptr ? text : "NULL";
}


// The verbose-only trace scope of one resource operation, titled by its signature.
class cResourceTraceScope
{
public:
    // The member scope lives as long as this object, so a local at the top of a method covers that
    // method to its end, also when it ends by an exception. With tracing off no scope is entered
    // and no line is formatted.
    cResourceTraceScope(const char* signature, const char* domain, const char* path, bool flat) : scope(gTraceFlag)
    {
        if (!gTraceFlag)
            return;
        scope.enter("%s", signature);
        trace("RESOURCETRACE: %s(%s, %s, %s)", signature, orNull(domain), orNull(path), flat ? "flat" : "non-flat");
    }

private:
    cTraceScope scope;
};

// It never returns, so callers use the stream right after their null test without an else or a
// return of their own.
[[noreturn]] void throwNoSuchFile(const std::string& domain, const std::string& path)
{
    const std::string message = "no such file " + domain + "," + path + " (note CASE SENSITIVE!)";
    TRACED_THROW(std::runtime_error(message));
}

// Reads the whole stream into out; a size that cannot be held in memory is an error naming the resource,
// raised before anything is read.
template <class tBytes>
void readWholeResource(iRZResourceInputStream& stream, const std::string& domain, const std::string& path,
                       tBytes& out)
{
    // The reason is copied out because the exception object is gone once its handler ends, and one
    // throw below then serves both cases. Other exceptions from readStreamInto pass through
    // unchanged.
    std::string reason;
    try
    {
        readStreamInto(stream, out);
        return;
    }
    catch (const std::length_error& e)
    {
        reason = e.what();
    }
    catch (const std::bad_alloc&)
    {
        reason = "not enough memory";
    }
    const std::string message = "resource too large to read whole (" + std::to_string(stream.getSize())
                                + " bytes): " + domain + ":" + path + ": " + reason;
    TRACED_THROW(std::runtime_error(message));
}

} // namespace

// The key is a flag character, the domain, a colon and the path: app and 12_mods.txt give
// Fapp:12_mods.txt when flat and _app:12_mods.txt when not. Null names count as empty.
// loadResourceBySpec splits at the first colon after the flag, so a domain must hold no colon,
// while a path may.
std::string makeResourceLookupKey(const char* domain, const char* path, bool flat)
{
    std::string key(1, flat ? 'F' : '_');
    key.append(domain != nullptr ? domain : "").append(1, ':').append(path != nullptr ? path : "");
    return key;
}

// Records one found file under its flat key. flatFileIndex keeps the folder, which resolvePath
// puts in front of the name; a file inside a pack also leaves its handle in catalogEntries, from
// which getResourceSpec opens it. When two files of one domain share a name, the last one
// registered sets the folder.
void cTamberGlobals::registerFoundResource(const std::string& domain, const std::string& folder,
                                           const std::string& name, const cResourceFileHandle& handle)
{
    if (name.empty())
        return; // a folder or pack as a catalog
    // The scan opens any "brik" extension as a pack, whatever its case; so must the registry, or a pack named in
    // capitals would have its files listed and then found nowhere.
    const size_t pack = toLowerAscii(name).find(".brik");
    // The extension must end the name: in Kit.BRIK it is found at 3, and 3 + 5 is the length 8, so
    // the pack is skipped. In a.brik.txt it is found at 1, and 6 is not the length 10, so the file
    // is registered.
    if (pack != std::string::npos && pack + 5 == name.size())
        return; // packs count through their contents only
    OrboThreads::MutexLock lock(resourceMutex);
    // This must keep the layout makeResourceLookupKey gives a flat name; if the two ever differ,
    // flat lookups stop matching.
    const std::string key = "F" + domain + ":" + name;
    if (gTraceFlag)
        trace("%s", key.c_str());
    // A packed file is told from a loose one by the pack's extension showing up in its folder
    // text.
    if (toLowerAscii(folder).find(".brik") != std::string::npos)
        catalogEntries[key] = handle;
    flatFileIndex[key] = folder;
}

// Turns the caller's name into the path given to the resource instance. A non-flat path passes
// unchanged and takes no lock. A flat name is joined to its registered folder as plain text, so
// the folder must bring its own trailing separator: Settings/ and 12_mods.txt give
// Settings/12_mods.txt. An unregistered flat name comes back as given, so the first save of a new
// one goes to that very path.
std::string cTamberGlobals::resolvePath(const char* domain, const char* path, bool flat)
{
    if (!flat)
        return textOrEmpty(path);
    OrboThreads::MutexLock lock(resourceMutex);
    const auto found = flatFileIndex.find(makeResourceLookupKey(domain, path, true));
    return found != flatFileIndex.end() ? found->second + textOrEmpty(path) : textOrEmpty(path);
}

// Looks among the packed entries first and on the disk second, so a packed file wins over a loose
// one with the same flat key. A missing resource is no error here: the result is an empty pointer,
// which the caller must test before reading.
pResourceInputStream cTamberGlobals::getResourceSpec(const char* domain, const char* path, bool flat)
{
    // resolvePath takes resourceMutex again while it is held here, so the mutex has to stay
    // recursive.
    OrboThreads::MutexLock lock(resourceMutex);
    const std::string key = makeResourceLookupKey(domain, path, flat);
    // registerFoundResource writes only keys that start with F, so a non-flat key matches none of
    // its entries and the search goes on to the disk.
    const auto entry = catalogEntries.find(key);
    if (entry != catalogEntries.end())
        return pResourceInputStream(entry->second.openStream());
    const std::string relative = resolvePath(domain, path, flat);
    if (resourceInstance->fileExists(domain, relative.c_str()))
        return openFileResourceStream(resourceInstance->getResourcePath(domain, relative.c_str()));
    if (gTraceFlag)
        trace("getResourceSpec() Resource missing %s", key.c_str());
    return pResourceInputStream();
}

namespace
{

// The whole resource named by spec read into out, of whatever byte container the caller keeps.
template <class tBytes>
void loadResourceBySpec(cTamberGlobals& globals, const std::string& spec, tBytes& out)
{
    // The search starts at 1 to step over the flag. In Fapp:a:b.txt the colon is found at 4, which
    // gives the domain app and the path a:b.txt. An empty domain, as in F:a.txt, puts it at 1 and
    // is accepted. An empty spec is refused before spec[0] is read below.
    const size_t colon = spec.find(':', 1);
    if (spec.empty() || colon == std::string::npos)
    {
        const std::string message = "loadResourceByKey: not a resource spec: " + spec;
        TRACED_THROW(std::invalid_argument(message));
    }
    const std::string domain = spec.substr(1, colon - 1);
    const std::string path = spec.substr(colon + 1);
    // Any first character other than F is taken as non-flat.
    pResourceInputStream stream = globals.openResource(domain.c_str(), path.c_str(), spec[0] == 'F');
    if (!stream)
        throwNoSuchFile(domain, path);
    readWholeResource(*stream, domain, path, out);
}

} // namespace

// Reads straight into the caller's vector, without the separate container that getRawResource and
// getTextResource use to keep out unchanged on failure.
void cTamberGlobals::loadResourceByKey(const std::string& spec, std::vector<char>& out)
{
    loadResourceBySpec(*this, spec, out);
}

// Both getters read into a container of the caller's type and move it in: the bytes are held once, and a read that
// fails leaves what out held.
std::vector<uint8_t>& cTamberGlobals::getRawResource(const char* domain, const char* path, bool flat,
                                                     std::vector<uint8_t>& out, bool)
{
    cResourceTraceScope scope("virtual std::vector<uint8_t> &cTamberGlobals::getRawResource(const char *, const char "
                              "*, bool, std::vector<uint8_t> &, bool)",
                              domain, path, flat);
    std::vector<uint8_t> bytes;
    // The names are joined into a key only to be split again, so that all three loaders share one
    // path and give the same errors for a missing or oversized resource.
    loadResourceBySpec(*this, makeResourceLookupKey(domain, path, flat), bytes);
    out = std::move(bytes);
    return out;
}

std::string& cTamberGlobals::getTextResource(const char* domain, const char* path, bool flat, std::string& out, bool)
{
    cResourceTraceScope scope(
        "virtual std::string &cTamberGlobals::getTextResource(const char *, const char *, bool, std::string &, bool)",
        domain, path, flat);
    std::string bytes;
    loadResourceBySpec(*this, makeResourceLookupKey(domain, path, flat), bytes);
    out = std::move(bytes);
    return out;
}

// Asks in the order getResourceSpec opens: packed entry first, then the disk. The two must agree,
// or a resource reported as present could fail to open.
bool cTamberGlobals::resourceExists(const char* domain, const char* path, bool flat)
{
    cResourceTraceScope scope("virtual bool cTamberGlobals::resourceExists(const char *, const char *, bool)", domain,
                              path, flat);
    OrboThreads::MutexLock lock(resourceMutex);
    const auto entry = catalogEntries.find(makeResourceLookupKey(domain, path, flat));
    // A packed entry counts as existing only if its stream really opens. The unique_ptr owns that
    // stream and deletes it at once, since only the answer is wanted.
    if (entry != catalogEntries.end())
        return std::unique_ptr<iRZResourceInputStream>(entry->second.openStream()) != nullptr;
    return resourceInstance->fileExists(domain, resolvePath(domain, path, flat).c_str());
}

pResourceLock cTamberGlobals::lockResource(const char* domain, const char* path, bool flat, int timeoutMs)
{
    cResourceTraceScope scope("virtual pResourceLock cTamberGlobals::lockResource(const char *, const char *, bool, "
                              "int)",
                              domain, path, flat);
    return resourceInstance->lockFile(domain, path, timeoutMs);
}

bool cTamberGlobals::isResourceLocked(const char* domain, const char* path, bool flat)
{
    cResourceTraceScope scope("virtual bool cTamberGlobals::isResourceLocked(const char *, const char *, bool)",
                              domain, path, flat);
    return resourceInstance->isFileLocked(domain, path);
}

void cTamberGlobals::saveTextResource(const char* domain, const char* path, bool flat, const std::string& text,
                                      bool append)
{
    cResourceTraceScope scope("virtual void cTamberGlobals::saveTextResource(const char *, const char *, bool, const "
                              "std::string &, bool)",
                              domain, path, flat);
    // Resolved once, so the write and the cached objects dropped after it refer to the same file.
    const std::string written = resolvePath(domain, path, flat);
    resourceInstance->saveFile(domain, written.c_str(), text.data(), static_cast<int64_t>(text.size()), append);
    // A listing made before this write would miss the file: the next scan of the domain reads the disk.
    forgetResourceScan(domain);
    // An object decoded from the old contents would be served again: the next acquire decodes the new ones.
    forgetCachedUserResources(domain, path, written);
}

void cTamberGlobals::saveRawResource(const char* domain, const char* path, bool flat, const char* data,
                                     uint32_t length)
{
    cResourceTraceScope scope("virtual void cTamberGlobals::saveRawResource(const char *, const char *, bool, const "
                              "char *, uint32_t)",
                              domain, path, flat);
    const std::string written = resolvePath(domain, path, flat);
    resourceInstance->saveFile(domain, written.c_str(), data, length, false);
    // The order matters: the file is written first and the listing and cached objects are dropped
    // afterwards. Dropped before the write, they could be filled again from the old state by
    // another thread.
    forgetResourceScan(domain);
    forgetCachedUserResources(domain, path, written);
}

std::string cTamberGlobals::getFullPath(const char* domain, const char* path, bool flat)
{
    cResourceTraceScope scope("virtual std::string cTamberGlobals::getFullPath(const char *, const char *, bool)",
                              domain, path, flat);
    // The name goes through the same lookup as a save, so a flat name gives the path that saving
    // under it would write to.
    return wStringToNativePath(resourceInstance->getResourcePath(domain, resolvePath(domain, path, flat).c_str()));
}

void cTamberGlobals::removeResource(const char* domain, const char* path, bool flat)
{
    cResourceTraceScope scope("virtual void cTamberGlobals::removeResource(const char *, const char *, bool)", domain,
                              path, flat);
    const std::string removed = resolvePath(domain, path, flat);
    // With null for both destination names the move becomes a removal; copyResource clears a
    // folder in the same way.
    resourceInstance->moveRenameFile(domain, removed.c_str(), nullptr, nullptr, false);
    forgetResourceScan(domain);
    forgetCachedUserResources(domain, path, removed);
}

void cTamberGlobals::setPermissionsRecursive(const char* domain, const char* path, bool flat)
{
    cResourceTraceScope scope("virtual void cTamberGlobals::setPermissionsRecursive(const char *, const char *, bool)",
                              domain, path, flat);
    resourceInstance->setPermissionsRecursive(domain, resolvePath(domain, path, flat).c_str());
}

int64_t cTamberGlobals::getResourceSize(const char* domain, const char* path, bool flat)
{
    cResourceTraceScope scope("virtual int64_t cTamberGlobals::getResourceSize(const char *, const char *, bool)",
                              domain, path, flat);
    return resourceInstance->getFileSize(domain, path);
}

bool cTamberGlobals::execute(const char* type, const char* domain, const char* path, bool flat,
                             const char* parameters, bool)
{
    cResourceTraceScope scope("virtual bool cTamberGlobals::execute(const char *, const char *, const char *, bool, "
                              "const char *, bool)",
                              domain, path, flat);
    return resourceInstance->execute(type, domain, resolvePath(domain, path, flat).c_str(), parameters);
}

std::string cTamberGlobals::getResourceModifiedTime(const char* domain, const char* path, bool flat)
{
    cResourceTraceScope scope("virtual std::string cTamberGlobals::getResourceModifiedTime(const char *, const char "
                              "*, bool)",
                              domain, path, flat);
    return resourceInstance->getFileModifiedTime(domain, path);
}

// Opens the resource as the loaders do, so packed and loose files are hashed alike, and returns
// the MD5 digest as hex text: 16 bytes at two digits each give 32 characters. A missing resource
// throws, while an empty one skips the loop and gives the digest of no data.
std::string cTamberGlobals::getResourceHash(const char* domain, const char* path, bool flat)
{
    cResourceTraceScope scope("virtual std::string cTamberGlobals::getResourceHash(const char *, const char *, bool)",
                              domain, path, flat);
    pResourceInputStream stream = openResource(domain, path, flat);
    if (!stream)
        throwNoSuchFile(textOrEmpty(domain), textOrEmpty(path));
    // Block by block, so hashing a large sample never holds it in memory whole.
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        TRACED_THROW(std::runtime_error("MD5 digest failed"));
    std::vector<char> block(kHashBlockSize);
    const int64_t size = stream->getSize();
    stream->setPosition(0);
    for (int64_t done = 0; done < size;)
    {
        // The minimum is taken in 64 bits because size may exceed an int32_t; only the result, at
        // most 65536, is narrowed. A stream of 150000 bytes is taken as 65536, 65536 and 18928.
        const auto count = static_cast<int32_t>(std::min<int64_t>(size - done, kHashBlockSize));
        stream->read(count, block.data());
        if (EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(count)) != 1)
            TRACED_THROW(std::runtime_error("MD5 digest failed"));
        done += count;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1)
        TRACED_THROW(std::runtime_error("MD5 digest failed"));
    std::string hex;
    // The fixed width keeps the leading zero of bytes below 16, without which equal-length digests
    // would give texts of different length.
    for (unsigned int i = 0; i < digestLength; ++i)
        hex += toFixedHexString(digest[i], 2);
    return hex;
}

// The one flat argument governs both the source and the destination name. The source is opened
// before the destination is looked at, so a missing source throws even where keepExisting would
// have left the destination alone.
void cTamberGlobals::copyResource(const char* destinationDomain, const char* destinationPath,
                                  const char* sourceDomain, const char* sourcePath, bool keepExisting, bool flat)
{
    static const char* const kSignature = "virtual void cTamberGlobals::copyResource(const char *, const char *, "
                                          "const char *, const char *, bool, bool)";
    // cResourceTraceScope has room for one domain and path, and a copy has two pairs, so the scope
    // is set up by hand.
    cTraceScope scope(gTraceFlag);
    if (gTraceFlag)
    {
        scope.enter("%s", kSignature);
        trace("RESOURCETRACE: %s(%s, %s, %s, %s)", kSignature, orNull(destinationDomain), orNull(destinationPath),
              orNull(sourceDomain), orNull(sourcePath));
    }
    pResourceInputStream source = getTamberGlobals()->openResource(sourceDomain, sourcePath, flat);
    if (!source)
        throw xRZException("could not load file to copy:" + textOrEmpty(sourcePath) + ", domain:" + textOrEmpty(sourceDomain));
    // One destination for the test, the removal and the write: with flat set it is the registered one.
    const std::string destination = resolvePath(destinationDomain, destinationPath, flat);
    const bool exists = resourceInstance->fileExists(destinationDomain, destination.c_str());
    if (exists && keepExisting)
        return;
    // The whole source is read before the destination is touched: a source that cannot be read
    // leaves it as it was.
    std::vector<char> bytes;
    readWholeResource(*source, textOrEmpty(sourceDomain), textOrEmpty(sourcePath), bytes);
    // A file is replaced in one step by the write; only a folder in the way must go first.
    if (exists && resourceInstance->isFolder(destinationDomain, destination.c_str()))
        resourceInstance->moveRenameFile(destinationDomain, destination.c_str(), nullptr, nullptr, false);
    resourceInstance->saveFile(destinationDomain, destination.c_str(), bytes.data(), static_cast<int64_t>(bytes.size()),
                               false);
    // Only the destination has changed, so the source's listing and cached objects stay valid.
    forgetResourceScan(destinationDomain);
    forgetCachedUserResources(destinationDomain, destinationPath, destination);
}

// The traced entry to getResourceSpec. An empty pointer means the resource was not found; nothing
// is thrown for it here.
pResourceInputStream cTamberGlobals::openResource(const char* domain, const char* path, bool flat)
{
    cResourceTraceScope scope(
        "virtual pResourceInputStream cTamberGlobals::openResource(const char *, const char *, bool)", domain, path,
        flat);
    return getResourceSpec(domain, path, flat);
}

void cTamberGlobals::startResourceScan(const char* domain, bool forceRescan, bool dontCache)
{
    cResourceTraceScope scope("virtual void cTamberGlobals::startResourceScan(const char *, bool, bool)", domain, "",
                              false);
    // The last argument leaves luaInitLists alone: a rescan refreshes the flat registry but adds
    // no second start-up list for the domain.
    scanDomain(domain, forceRescan, dontCache, false);
}

void cTamberGlobals::getFlatFileList(const char* domain, const char* extensions, bool flat, bool forceRescan,
                                     bool dontCache, std::vector<std::string>& out)
{
    // The extensions stand in the path's place in this trace line.
    cResourceTraceScope scope("virtual void cTamberGlobals::getFlatFileList(const char *, const char *, bool, bool, "
                              "bool, std::vector<std::string> &)",
                              domain, extensions, flat);
    if (gTraceFlag)
        trace("iForceRescan: %s", forceRescan ? "true" : "false");
    // The scanner gets only the address of collector, so collector is declared first and outlives
    // it. No registry action is added, so this listing does not itself register flat names.
    cFileScanner collector(&out, flat);
    std::shared_ptr<iScanForResources> scanner = createScanForResources();
    scanner->addAction(&collector, extensions);
    scanner->scan(resourceInstance.get(), domain, forceRescan, dontCache);
}
