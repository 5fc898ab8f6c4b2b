/*
 * Starts programs and hands documents and web addresses to the desktop's opener.
 * cIOResourceInstance::execute resolves a domain and resource to a path, applies the
 * program-domain rule and passes on to systemExecute, which chooses between a direct start and
 * xdg-open. Both go through spawn, which calls the installed seam or else spawnDetached. The
 * latter forks twice, so the program is no child of the host, and reports a failed start as an
 * exception. The seam is process-wide and guarded by a mutex.
 */
#include "tamber/resources/TamberResourcesExecute.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/common/OSUtils.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

extern char** environ;

namespace
{

// A function-local static is built on first use, so calls made while other files' statics are
// initialised find it ready.
std::mutex& seamMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The reference is unguarded; callers hold seamMutex for as long as they use it.
cExecuteSeam& installedSeam()
{
    static cExecuteSeam seam;
    return seam;
}

void spawn(const std::string& program, const std::vector<std::string>& argv)
{
    tProcessSpawner spawner;
    {
        // The function is copied under the lock and called after its release, so a spawner may
        // itself call setExecuteSeam without blocking on the same mutex.
        std::lock_guard<std::mutex> lock(seamMutex());
        spawner = installedSeam().spawn;
    }
    if (spawner)
        spawner(program, argv);
    else
        spawnDetached(program, argv);
}

std::string ownProgramPath()
{
    std::function<std::string()> lookup;
    {
        std::lock_guard<std::mutex> lock(seamMutex());
        lookup = installedSeam().ownProgram;
    }
    if (lookup)
        return lookup();
    char buffer[PATH_MAX + 1];
    // readlink adds no terminating zero; the length bounds the string below. A length of zero or
    // less throws, since there is no sensible substitute program to start.
    const ssize_t length = readlink("/proc/self/exe", buffer, PATH_MAX);
    if (length <= 0)
        TRACED_THROW(std::runtime_error(std::string("restartAsAdmin: own program not found: ") + strerror(errno)));
    return std::string(buffer, static_cast<size_t>(length));
}

/** Hands one argument to the desktop's opener; false (traced) when there is none or it cannot start. */
bool openWithDesktop(const std::string& argument)
{
    const std::string opener = findProgramInPath("xdg-open");
    if (opener.empty())
    {
        trace("systemExecute: no xdg-open found to open %s", argument.c_str());
        return false;
    }
    try
    {
        // No shell is involved: the argument is one argv element, so spaces and quotes in it need
        // no escaping. The first element is the program's name by convention.
        spawn(opener, {"xdg-open", argument});
        return true;
    }
    catch (const std::exception& e)
    {
        trace("systemExecute: xdg-open failed: %s", e.what());
        return false;
    }
}

bool startsWithIgnoringCase(const std::string& text, const char* prefix)
{
    const size_t length = strlen(prefix);
    return text.size() >= length && stricmpString(text.substr(0, length), prefix) == 0;
}

bool isExecutableFile(const std::string& path)
{
    struct stat info;
    // The regular-file test is needed because a folder with search permission also passes X_OK.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

[[noreturn]] void refuseDomain(const char* domain)
{
    TRACED_THROW(std::runtime_error(std::string("Error: systemExecute: refused: not a program domain: ")
                                    + (domain != nullptr ? domain : "NULL")));
}

/** Writes errno into the report pipe and ends the forked process; only async-signal-safe calls. */
[[noreturn]] void reportAndExit(int reportFd)
{
    // errno is saved first because write may change it. A failed write cannot be reported
    // anywhere, and _exit avoids running the host's exit handlers or flushing its copied stdio
    // buffers in the forked process.
    const int error = errno;
    ssize_t ignored = write(reportFd, &error, sizeof(error));
    (void)ignored;
    _exit(127);
}

} // namespace

cExecuteSeam setExecuteSeam(cExecuteSeam seam)
{
    std::lock_guard<std::mutex> lock(seamMutex());
    // The previous seam is returned so that a caller can put it back later. A seam with empty
    // functions restores the built-in behaviour.
    cExecuteSeam previous = std::move(installedSeam());
    installedSeam() = std::move(seam);
    return previous;
}

// Returns once the program has been executed, without waiting for it to end, and throws the
// system's error text if any step fails. The arguments include the program's own name as the first
// element.
void spawnDetached(const std::string& program, const std::vector<std::string>& arguments)
{
    // Everything the forked processes use is made here: between fork and exec a multi-threaded host
    // allows only async-signal-safe calls (no allocation, no locks).
    std::vector<char*> argv;
    // The pointers refer to the caller's strings, which outlive the call. execve takes non-const
    // pointers but does not modify the text.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const char* path = program.c_str();

    int report[2];
    // Close-on-exec is what signals success: a working execve closes the last write end and the
    // parent reads end of file.
    if (pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error(strerror(errno));
    const pid_t child = fork();
    if (child < 0)
    {
        // Saved before the two close calls, which may overwrite errno.
        const int error = errno;
        close(report[0]);
        close(report[1]);
        throw std::runtime_error(strerror(error));
    }
    if (child == 0)
    {
        close(report[0]);
        // A new session detaches the program from the host's terminal and process group, so
        // signals sent to that group do not reach it.
        if (setsid() < 0)
            reportAndExit(report[1]);
        // The second fork leaves a process that is not a session leader and so cannot acquire a
        // controlling terminal by opening one. The first child exits at once and is reaped by the
        // host.
        const pid_t grandchild = fork();
        if (grandchild < 0)
            reportAndExit(report[1]);
        if (grandchild > 0)
            _exit(0); // the program is reparented away from the host at once
        // Input and output go to /dev/null, while the error stream remains the host's.
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 || dup2(devNull, STDOUT_FILENO) < 0)
            reportAndExit(report[1]);
        // If the host had a standard stream closed, open may return 0, 1 or 2; closing that would
        // undo the redirection.
        if (devNull > STDERR_FILENO)
            close(devNull);
        // The host's open files (resource locks among them) must not stay open in the program.
        syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        // The host's signal handling is not the program's.
        struct sigaction defaults;
        memset(&defaults, 0, sizeof(defaults));
        defaults.sa_handler = SIG_DFL;
        // execve resets caught signals by itself but keeps ignored ones ignored, hence the loop.
        // It fails harmlessly for SIGKILL and SIGSTOP. Resetting before the mask is cleared keeps
        // a newly unblocked signal from running a host handler here.
        for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
            sigaction(signalNumber, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives execve, so signals blocked in the host thread would stay
        // blocked in the program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(path, argv.data(), environ);
        // Reached only when execve failed, since it does not return on success.
        reportAndExit(report[1]);
    }
    // The parent must drop its own write end, or the read below would never see end of file.
    close(report[1]);
    int status = 0;
    // Collects the short-lived first child so that no zombie remains; its status is not used,
    // because errors arrive through the pipe.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    // The report pipe closes without a word when exec succeeded (close-on-exec), else it carries errno.
    int error = 0;
    ssize_t got = 0;
    while ((got = read(report[0], &error, sizeof(error))) < 0 && errno == EINTR)
    {
    }
    close(report[0]);
    // Zero bytes mean the program was started. For a missing program the pipe delivers ENOENT as
    // one whole int, which becomes "No such file or directory".
    if (got == static_cast<ssize_t>(sizeof(error)))
        throw std::runtime_error(strerror(error));
}

std::string findProgramInPath(const std::string& name)
{
    const char* pathList = getenv("PATH");
    const std::string folders = pathList != nullptr ? pathList : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // With "/a:/b" the scan takes 0 to 2, then 3 to 5, and stops at start 6. Empty and relative
    // entries are skipped, so the current folder is not searched; no match returns an empty
    // string.
    while (start <= folders.size())
    {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && folder[0] == '/')
        {
            const std::string candidate = folder + "/" + name;
            if (isExecutableFile(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

bool isProgramDomain(const char* domain)
{
    std::string name = domain != nullptr ? domain : "";
    // Only the part after the last '/' decides, so "X/app" counts as "app". A null domain becomes
    // empty and is no program domain.
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    // The prefixes are stripped once each, in this order: "NOREDIRECTNOOVERRIDEapp" becomes "app".
    for (const char* prefix : {"NOREDIRECT", "NOOVERRIDE"})
        if (name.compare(0, strlen(prefix), prefix) == 0)
            name = name.substr(strlen(prefix));
    return name == "app" || name == "luasystem" || name == "prg" || name == "binary";
}

bool systemExecute(const char* type, const wchar_t* target, const wchar_t* parameters)
{
    // Null texts become empty. For "web" and "file", a refusal or failed start returns false; for
    // "exe" and "exe_bg" a failed start throws, as does an unknown type.
    const wchar_t* targetText = target != nullptr ? target : L"";
    const wchar_t* parameterText = parameters != nullptr ? parameters : L"";
    if (gTraceFlag)
        trace("systemExecute: %ls (%ls)", targetText, parameterText);
    const std::string kind = type != nullptr ? type : "";
    const std::string targetUtf8 = wStringToNativePath(targetText);
    const std::string parametersUtf8 = wStringToNativePath(parameterText);

    if (kind == "web")
    {
        if (!startsWithIgnoringCase(targetUtf8, "http://") && !startsWithIgnoringCase(targetUtf8, "https://"))
        {
            trace("systemExecute: refused: web opens only http and https URLs: %s", targetUtf8.c_str());
            return false;
        }
        return openWithDesktop(targetUtf8);
    }
    if (kind == "file")
    {
        struct stat info;
        if (stat(targetUtf8.c_str(), &info) != 0)
            return false;
        // An executable file is started, not opened as a document; execute relies on this when it
        // checks the domain beforehand.
        if (isExecutableFile(targetUtf8))
        {
            try
            {
                spawn(targetUtf8, {targetUtf8, parametersUtf8});
                return true;
            }
            catch (const std::exception& e)
            {
                trace("systemExecute: cannot start %s: %s", targetUtf8.c_str(), e.what());
                return false;
            }
        }
        if (!parametersUtf8.empty())
            trace("systemExecute: parameters not used to open a document: %s", targetUtf8.c_str());
        return openWithDesktop(targetUtf8);
    }
    if (kind == "exe" || kind == "exe_bg")
    {
        // "exe_bg" cannot keep the program's window from taking the focus here; both start it the same way.
        std::string failure;
        try
        {
            // The parameters travel as one unsplit argument: "-a -b" arrives as a single string,
            // and empty parameters as an empty argument.
            spawn(targetUtf8, {targetUtf8, parametersUtf8});
            return true;
        }
        catch (const std::exception& e)
        {
            failure = e.what();
        }
        TRACED_THROW(std::runtime_error("Error: systemExecute: LSOpenApplication: " + failure));
    }
    TRACED_THROW(std::runtime_error("Error: systemExecute expected 'exe', 'web' or 'file'"));
}

bool cIOResourceInstance::execute(const char* type, const char* iDomain, const char* iResourceSpec,
                                  const char* parameters)
{
    const std::string kind = type != nullptr ? type : "";
    const std::wstring parameterText = nativePathToWString(parameters != nullptr ? parameters : "");
    if (kind == "showfile")
    {
        std::string path = wStringToNativePath(getResourcePath(iDomain, iResourceSpec));
        // Trailing slashes go first, so "/data/x/" opens "/data", the folder that contains the
        // item. For "/a" the only slash is at 0 and "/" is opened.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const size_t slash = path.rfind('/');
        return openWithDesktop(slash == 0 ? "/" : path.substr(0, slash));
    }
    // Here the resource text is the address itself, so no path is resolved and the domain is not
    // used.
    if (kind == "web")
        return systemExecute("web", nativePathToWString(iResourceSpec != nullptr ? iResourceSpec : "").c_str(),
                             parameterText.c_str());

    std::wstring path = getResourcePath(iDomain, iResourceSpec);
    const bool isProgram = kind == "exe" || kind == "exe_bg";
    // Tested before any archive is unpacked, so a refused request leaves no files behind. The
    // refusal is an exception, not a false result.
    if (isProgram && !isProgramDomain(iDomain))
        refuseDomain(iDomain);
    const std::string spec = iResourceSpec != nullptr ? iResourceSpec : "";
    if (hasFileExtension(spec, "zip"))
    {
        const size_t slash = spec.rfind('/');
        const std::string folder = slash == std::string::npos ? spec : spec.substr(0, slash);
        // "a/tool.zip" is unpacked into "a" of the same domain, and cutting the four characters of
        // ".zip" leaves the path ending in "a/tool". The archive must therefore hold an entry with
        // that name.
        extractFile(iDomain, spec.c_str(), iDomain, folder.c_str());
        path.resize(path.size() - 4);
    }
    // systemExecute would run an executable passed as "file", so the domain rule is repeated for
    // that case. It has to follow the unpacking, because the unpacked file is the one being
    // judged.
    if (kind == "file" && !isProgramDomain(iDomain) && isExecutableFile(wStringToNativePath(path)))
        refuseDomain(iDomain);
    return systemExecute(kind.c_str(), path.c_str(), parameterText.c_str());
}

void cIOResourceInstance::restartAsAdmin(const char* extraArguments)
{
    std::string arguments = "admin";
    if (extraArguments != nullptr)
        arguments += std::string(" ") + extraArguments;
    // "admin" and any extra text are joined into one argument, such as "admin x". A failed path
    // lookup or start throws; otherwise this process is still running when the call returns.
    systemExecute("exe", nativePathToWString(ownProgramPath().c_str()).c_str(), nativePathToWString(arguments.c_str()).c_str());
    if (gTraceFlag)
        trace("restartAsAdmin quit!!!");
}
