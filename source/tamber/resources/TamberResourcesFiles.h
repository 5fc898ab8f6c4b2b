#pragma once
// File operations under the resource instance: folder creation, recursive
// copy and removal, zip extraction, the escaping of lock names, and the checks
// that keep a resource path inside its domain's folder.

#include <string>

#include "utilities/OrboFilesPath.h"

/** Keeps ASCII letters, digits and "-+.()_ "; every other byte becomes '%' and two lower-case hex digits. */
std::string escapeFileName(const std::string& name);

/** The resource as error texts name it: domain ':' spec, "NULL" for a null domain or spec. */
std::string resourceAsString(const char* domain, const char* spec);

/** True when spec is relative and has no ".." component (it cannot leave a folder by its text). */
bool isContainedSpec(const std::string& spec);
/** True when spec names folder itself: empty, or only "." components and slashes. */
bool specNamesFolderItself(const std::string& spec);
/**
 * True when no symbolic link on the way from folder (absolute, native) down
 * through the existing part of relativeSpec leads outside folder; a link that
 * cannot be resolved counts as leading outside.
 */
bool staysInsideFolder(const std::string& folder, const std::string& relativeSpec);
/** The canonical path of native (links resolved), or "" when it cannot be resolved. */
std::string realPathOf(const std::string& native);
/**
 * True when item (native) lies inside realFolder (a canonical path): an item
 * that is no symbolic link is taken to be where its parent is; a link counts
 * only when what it leads to resolves below realFolder.
 */
bool itemStaysInsideFolder(const std::string& realFolder, const std::string& item);

/** Creates every missing folder of path from the top down; never creates a missing volume under "/Volumes". */
void createDirPath(const OrboFiles::Path& path);
/** Copies a file or folder tree, merging into an existing destination folder; links are copied as links. */
void copyRecursive(const OrboFiles::Path& iSrcPath, const OrboFiles::Path& iDstPath);
/** Removes a file, link or folder tree (a link is removed, never followed); a missing path is no error. */
void removeRecursive(const OrboFiles::Path& path);

/**
 * Unpacks every entry of the zip archive into folder (created when missing),
 * replacing existing files. An archive with an entry that would land outside
 * folder (absolute name, "..", a link on the way) writes nothing. Failures
 * throw std::runtime_error with the reason.
 */
void extractZipArchive(const OrboFiles::Path& archive, const OrboFiles::Path& folder);
