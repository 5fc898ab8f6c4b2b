#include "utilities/FileChooser.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace
{
std::mutex& chooserMutex()
{
    static std::mutex mutex;
    return mutex;
}

tFileChooser& installedChooser()
{
    static tFileChooser chooser;
    return chooser;
}

// A count, not a flag: it stays right should a chooser ever be asked from inside another one's loop.
std::atomic<int> gChoosersShowing{0};

/** Counts one dialog as up for its whole life, whatever way it ends. */
struct cShowingScope
{
    cShowingScope() { gChoosersShowing.fetch_add(1); }
    ~cShowingScope() { gChoosersShowing.fetch_sub(1); }
    cShowingScope(const cShowingScope&) = delete;
    cShowingScope& operator=(const cShowingScope&) = delete;
};
} // namespace

void setFileChooser(tFileChooser chooser)
{
    std::lock_guard<std::mutex> lock(chooserMutex());
    installedChooser() = std::move(chooser);
}

bool hasFileChooser()
{
    std::lock_guard<std::mutex> lock(chooserMutex());
    return static_cast<bool>(installedChooser());
}

std::string runFileChooser(const cFileChooserRequest& request)
{
    tFileChooser chooser;
    {
        std::lock_guard<std::mutex> lock(chooserMutex());
        chooser = installedChooser();
    }
    if (!chooser)
        return std::string();
    // Called outside the lock: the dialog's loop may install or ask again.
    const cShowingScope showing;
    return chooser(request);
}

bool isFileChooserShowing()
{
    return gChoosersShowing.load() > 0;
}
