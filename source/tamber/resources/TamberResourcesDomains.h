#pragma once
// Resource domains: the product's names, the system folders behind the domain
// names and the local time stamps used in file names.
//
// Folder lookup for Linux, XDG layout. The system folder of each domain (the
// resource instance then adds the product's own sub-folders):
//   "user", "extmidi"                per-user data: $XDG_DATA_HOME, else ~/.local/share
//   "app"                            machine-wide data: the first existing $XDG_DATA_DIRS
//                                    entry (default /usr/local/share:/usr/share), else per-user data
//   "app_kt", "aax", "rtas", "gbi"   machine-wide data + "Kestrel Tide/", "Avid/Audio/Plug-Ins/",
//                                    "Digidesign/Plug-Ins/", "GarageBand/Instrument Library/Track Settings/Software/"
//   "logs"                           $XDG_STATE_HOME, else ~/.local/state
//   "cache"                          $XDG_CACHE_HOME, else ~/.cache
//   "prg"                            /opt
//   "vst", "au"                      ~/.vst/ and ~/.lv2/ (the per-user plug-in folders)
//   "temp"                           $TMPDIR, else /tmp
//   "desktop"                        ~/Desktop
//   "locks"                          the private folder of the resource locks (mode 0700)
//   "root"                           /
//   "binary"                         the folder of the loaded program file (the plug-in's shared object)
// The per-user folders ($XDG_DATA_HOME, $XDG_STATE_HOME, $XDG_CACHE_HOME) are
// created with mode 0700 when missing, as the XDG layout asks.
//
// The product data domains "app", "luasystem" and "sound" are looked for in
// XDG order: the per-user data folder first, then each $XDG_DATA_DIRS entry;
// the first that holds "Vantor Audio/<product>/<App|LuaSystem|Sound Data>/"
// wins, and when none does the per-user one is used (where a per-user install
// puts it). A plug-in bundle that carries its own data names it with
// setDomainOverride (the shell passes the folder beside its binary); that
// folder is taken before the XDG ones whenever it exists.

#include <ctime>
#include <string>
#include <vector>

/** "Brindle": default product folder, "logs" folder name and alert title. */
const char* getPluginName();
/** "Brindle": the product line. */
const char* getProductLineName();
/** "Vantor Audio": the maker folder of composed paths. */
const char* getPluginManufacturer();
/** "Vantor Online Installer": the installer's product folder. */
const char* getOnlineInstallerName();

/** The folders behind the domain names; new resource instances take a copy. */
struct cDomainRoots
{
    /** The user's home folder (for "vst", "au", "desktop"). */
    std::wstring home;
    /** Per-user data ("user", "extmidi", product data searched first). */
    std::wstring dataHome;
    /** Machine-wide data folders in search order; existing ones count. */
    std::vector<std::wstring> dataDirs;
    /** Per-user state: the "logs" folder. */
    std::wstring stateHome;
    /** Per-user caches ("cache"). */
    std::wstring cacheHome;
    /** Installed programs ("prg"). */
    std::wstring applications;
    /** Temporary files ("temp"). */
    std::wstring temp;
    /** The user's desktop ("desktop"). */
    std::wstring desktop;
    /** The folder of the resource locks ("locks"); empty: the locks' private default folder. */
    std::wstring lockFolder;
    /** The folder that holds the loaded program file ("binary"). */
    std::wstring binaryFolder;
    /** The loaded program file's name (the plug-in bundle's file name). */
    std::string applicationFileName;
    /** True when "Settings/default.config" and TAMBER_DOMAIN redirect domains (products named "Tamber ..."). */
    bool developmentRedirection = false;
    /** True when TAMBER_DOMAIN was set; its value is tamberDomain. */
    bool hasTamberDomain = false;
    std::string tamberDomain;

    /** The roots of this process and user, from $HOME and the XDG variables. */
    static cDomainRoots fromEnvironment();
};

/** The roots new resource instances take: those given to setDefaultDomainRoots, else fromEnvironment() (read once). */
cDomainRoots getDefaultDomainRoots();
/** Makes roots the default of resource instances created from now on (tests point them at a temporary tree). */
void setDefaultDomainRoots(const cDomainRoots& roots);
/** Returns to the roots of the environment. */
void resetDefaultDomainRoots();

/** Makes folder the first override candidate of domain (a plain name of the own product) for resolutions not yet cached; empty removes it. */
void setDomainOverride(const std::string& domain, const std::wstring& folder);
/** The override folder of domain, or empty. */
std::wstring getDomainOverride(const std::string& domain);
/** Removes every override set by setDomainOverride. */
void clearDomainOverrides();

/** The system folder behind domain under the default roots, ending in '/'; unknown names throw "getSystemPath: Unknown domain: ". */
std::wstring getSystemPath(const std::string& domain);
/** The system folder behind domain under roots, ending in '/'. */
std::wstring getSystemPath(const std::string& domain, const cDomainRoots& roots);

/** folder with one '/' at its end (an empty folder becomes "/"). */
std::wstring withTrailingSlash(std::wstring folder);

/** Local time as "%Y-%m-%d - %H-%M-%S"; 0 means now. */
std::string getTimeStampString(time_t time);
