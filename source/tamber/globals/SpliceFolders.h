#pragma once
// The sample folders of the Splice desktop application: each of its users
// keeps a "settings.json" below $HOME/Library/Application Support/
// com.splice.Splice/users/ whose "splice_folder" names the folder that
// application downloads samples into. Those files belong to another program:
// they are only read, and treated as outside input.

#include <string>
#include <vector>

/**
 * The absolute folders named by the application's settings files, in the order the walk finds the files; empty
 * when HOME is unset or the application keeps no data. A settings file that cannot be read or is no JSON, and a
 * folder that cannot be listed, are skipped (traced in verbose mode). Never throws.
 */
std::vector<std::string> findSpliceFolders();
