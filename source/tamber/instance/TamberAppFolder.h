#pragma once
// How a plug-in binary finds its "app" domain (the product's data files:
// "Params.csv", "Boot.lua", "AudioBoot.lua", "BusesLayout.lua" ...) on Linux.
//
// Decided once, for every format, without any environment variable:
//   1. The data the binary carries, which the build puts there:
//        VST3 bundle        <name>.vst3/Contents/Resources/  (the binary sits in Contents/<arch>-linux/)
//        LV2 bundle         <name>.lv2/                       (the bundle folder, beside the binary and its .ttl files)
//        VST2 library,      <folder of the binary>/BrindleData/ (beside libBrindle.so or the program;
//        standalone program                                     the product's name followed by "Data")
//      A candidate counts only when it holds "BusesLayout.lua": the wrapper cannot start without it,
//      and a bundle's Resources folder may hold other things.
//   2. Otherwise the installed data: the "app" domain's XDG folder,
//      "Vantor Audio/<product>/App/" under $XDG_DATA_HOME (default ~/.local/share), then under
//      each $XDG_DATA_DIRS entry (see TamberResourcesDomains.h).
// Carried data wins so that a bundle runs with the data it was built with, wherever it is
// copied. The binary is found with dladdr (the domain roots' "binary" folder).
// TAMBER_DOMAIN stays a developer override: while it is set nothing is overridden here and
// the domains resolve as the developer's redirection says.

#include <string>
#include <vector>

#include "tamber/resources/TamberResourcesDomains.h"

/** Name of the data folder beside a VST2 library or standalone program: the product's name followed by "Data". */
std::string getBesideBinaryDataFolderName();

/** The folders a binary in binaryFolder may carry its data in, in the order they are looked at (each ending in '/'). */
std::vector<std::wstring> listCarriedAppFolders(const std::wstring& binaryFolder);

/** The data folder a binary in binaryFolder carries, ending in '/', or empty when it carries none. */
std::wstring findCarriedAppFolder(const std::wstring& binaryFolder);

/** Every folder the product's data is looked for in, in order: those the binary of roots may carry, then the
    installed folder under the XDG data home and under each XDG data folder. */
std::vector<std::wstring> listAppFolderCandidates(const cDomainRoots& roots = getDefaultDomainRoots());

/** The folders of listAppFolderCandidates as one line of quoted paths, for the log and an alert. */
std::string describeAppFolderCandidates(const cDomainRoots& roots = getDefaultDomainRoots());

/** Points the "app" domain at the data the binary of roots carries, unless TAMBER_DOMAIN is set.
    Returns the folder taken, or empty when the XDG folders (or the developer's redirection) apply.
    The plug-in calls it first thing, before any domain is resolved. */
std::wstring useCarriedAppFolder(const cDomainRoots& roots = getDefaultDomainRoots());
