#pragma once
// Opening and running resources, Linux form (in place of the desktop's launch
// services): web pages, documents and folders go to the desktop's opener,
// "xdg-open", and programs are started directly. Every program is started
// from an argument vector, never through a shell, in a session of its own
// with standard input and output on /dev/null, and is reaped at once, so a
// host that starts one keeps no child behind.
//
// Only programs that ship in the domains of installed software run: "app",
// "luasystem", "prg" and "binary". A program, an executable file or an
// archive to be run from any other domain is refused with
// "Error: systemExecute: refused: not a program domain: <domain>". Web pages
// open only for http and https URLs; any other scheme would reach whatever
// program claims it.
//
// The instance's operations (iIOResourceInstance::execute, restartAsAdmin)
// are defined in TamberResourcesExecute.cpp beside these functions.

#include <functional>
#include <string>
#include <vector>

/** Starts program with argv; throws std::runtime_error with the system's error text when it cannot be started. */
using tProcessSpawner = std::function<void(const std::string& program, const std::vector<std::string>& argv)>;

/** What tests replace: how programs are started and where the running program's own file is. */
struct cExecuteSeam
{
    /** Empty: spawnDetached. */
    tProcessSpawner spawn;
    /** Empty: the file /proc/self/exe leads to. */
    std::function<std::string()> ownProgram;
};

/** Installs seam (empty members: the system's own); returns the previous one. */
cExecuteSeam setExecuteSeam(cExecuteSeam seam);

/**
 * Starts program (an absolute path) with argv in a new session, standard input and output on /dev/null, signals at
 * their defaults, detached by a double fork: returns once the program runs, and leaves no child behind.
 */
void spawnDetached(const std::string& program, const std::vector<std::string>& argv);

/** The absolute path of an executable name found along PATH, or empty. */
std::string findProgramInPath(const std::string& name);

/** True for the domains that hold installed software ("app", "luasystem", "prg", "binary"), qualified or prefixed. */
bool isProgramDomain(const char* domain);

/**
 * One action on an absolute path or URL: "web" opens an http or https URL (false for other schemes), "file" opens
 * a document or starts an executable file with parameters as its one argument (false when nothing is there),
 * "exe" and "exe_bg" start the program with parameters as its one argument (a failure throws
 * "Error: systemExecute: LSOpenApplication: " + the system's text). Other types throw
 * "Error: systemExecute expected 'exe', 'web' or 'file'".
 */
bool systemExecute(const char* type, const wchar_t* target, const wchar_t* parameters);
