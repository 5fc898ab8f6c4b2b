#include "EditorHost.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace RenderHost
{

void installHostXErrorHandler()
{
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

void runMessageLoop(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

bool runMessageLoopUntil(const std::function<bool()>& done, int timeoutMs)
{
    const juce::int64 end = juce::Time::currentTimeMillis() + timeoutMs;
    while (!done())
    {
        if (juce::Time::currentTimeMillis() > end)
            return false;
        runMessageLoop(10);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// cEditorWindow

namespace
{
/** The processor's own editor, made once the host's X error handler is in place (making it names X properties). */
std::unique_ptr<juce::AudioProcessorEditor> makeEditor(juce::AudioProcessor& processor)
{
    installHostXErrorHandler();
    return std::unique_ptr<juce::AudioProcessorEditor>(processor.createEditorIfNeeded());
}
} // namespace

cEditorWindow::cEditorWindow(juce::AudioProcessor& processorToShow, int x, int y)
    : cEditorWindow(processorToShow, makeEditor(processorToShow), x, y)
{
}

cEditorWindow::cEditorWindow(juce::AudioProcessor& processorToShow, std::unique_ptr<juce::AudioProcessorEditor> made,
                             int x, int y)
    : processor(processorToShow), editor(std::move(made))
{
    installHostXErrorHandler();
    if (editor == nullptr)
        throw std::runtime_error("the plug-in has no editor");
    // A plain desktop window (no title bar: the editor's top-left is the window's), as a host's editor frame
    // holds it.
    editor->setTopLeftPosition(x, y);
    editor->addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar);
    editor->setVisible(true);
    editor->toFront(true);
}

cEditorWindow::~cEditorWindow()
{
    close();
}

void cEditorWindow::close()
{
    if (editor == nullptr)
        return;
    // JUCE 7.0.5's X11 embedding (its LV2 hosting's view) answers a configure event of the plug-in's window with an
    // asynchronous call on its own object, which reaches freed memory when the editor is deleted before the call
    // runs. Before an LV2 editor goes, the X events already there are handled and everything they posted runs (up
    // to a marker posted after them). An event handled while the loop waits for the marker posts behind it: the
    // next round runs that call, so only an event in the last round's few milliseconds is left to chance (one such
    // call on a loaded machine was caught by the sanitizers with a single round).
    const auto* plugin = dynamic_cast<juce::AudioPluginInstance*>(&processor);
    if (plugin != nullptr && plugin->getPluginDescription().pluginFormatName == "LV2")
    {
        constexpr int kRounds = 3;
        for (int round = 0; round < kRounds; ++round)
        {
            runMessageLoop(5);
            auto delivered = std::make_shared<std::atomic<bool>>(false);
            juce::MessageManager::callAsync([delivered] { delivered->store(true); });
            runMessageLoopUntil([&delivered] { return delivered->load(); }, 2000);
        }
    }
    processor.editorBeingDeleted(editor.get());
    editor.reset();
}

juce::Rectangle<int> cEditorWindow::getScreenBounds() const
{
    return editor != nullptr && editor->isShowing() ? editor->getScreenBounds() : juce::Rectangle<int>();
}

namespace
{
/** JUCE 7.0.5's LV2 hosting on X11 embeds a plug-in's window twice over: the plug-in's window lives in an XEmbed
    view that sits on the desktop of its own (1 × 1 when made), and that view's window is embedded in the editor.
    The view takes the editor's size only when its peer hears that its window was resized; when that notice is lost
    in the race between the hosting's X connection and the plug-in's, the view stays 1 × 1 and its window clips the
    plug-in's whole window, so the editor shows black over a plug-in that painted. Such a view gets the editor's
    size here, the size the hosting class gives it when the notice arrives. */
void fitEmbeddedViews(const juce::Component& editor)
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* view = dynamic_cast<juce::XEmbedComponent*>(desktop.getComponent(i)))
            if (view->getWidth() < editor.getWidth() || view->getHeight() < editor.getHeight())
                view->setSize(editor.getWidth(), editor.getHeight());
}
} // namespace

bool cEditorWindow::waitUntilShowing(int timeoutMs)
{
    if (!runMessageLoopUntil([this] { return editor != nullptr && editor->isShowing(); }, timeoutMs))
        return false;
    fitEmbeddedViews(*editor);
    return true;
}

bool cEditorWindow::setScale(float scale, int timeoutMs)
{
    if (editor == nullptr)
        return false;
    const juce::Rectangle<int> before = editor->getScreenBounds();
    editor->setScaleFactor(scale);
    if (!runMessageLoopUntil([&] { return editor->getScreenBounds() != before; }, timeoutMs))
        return false;
    fitEmbeddedViews(*editor);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// cHostXWindow

cHostXWindow::cHostXWindow(int width, int height, int x, int y)
{
    installHostXErrorHandler();
    Display* connection = XOpenDisplay(nullptr);
    if (connection == nullptr)
        return;
    display = connection;
    window = XCreateSimpleWindow(connection, DefaultRootWindow(connection), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, 0, 0);
    XMapWindow(connection, window);
    XSync(connection, False);
}

cHostXWindow::~cHostXWindow()
{
    auto* connection = static_cast<Display*>(display);
    if (connection == nullptr)
        return;
    if (window != 0)
        XDestroyWindow(connection, window);
    XCloseDisplay(connection);
}

void cHostXWindow::drainEvents()
{
    auto* connection = static_cast<Display*>(display);
    if (connection == nullptr)
        return;
    while (XPending(connection) > 0)
    {
        XEvent event;
        XNextEvent(connection, &event);
    }
}

void keepGraphicsDriversLoaded()
{
    // Mesa's GLX vendor library, and the software driver beside it (what Xvfb runs): loaded now, never unloaded.
    void* vendor = dlopen("libGLX_mesa.so.0", RTLD_NOW | RTLD_NODELETE);
    if (vendor == nullptr)
        return;
    Dl_info where{};
    void* entry = dlsym(vendor, "__glx_Main");
    if (entry == nullptr || dladdr(entry, &where) == 0 || where.dli_fname == nullptr)
        return;
    const std::filesystem::path driver = std::filesystem::path(where.dli_fname).parent_path() / "dri" / "swrast_dri.so";
    dlopen(driver.c_str(), RTLD_NOW | RTLD_NODELETE);
}

// ---------------------------------------------------------------------------------------------------------------
// Screenshots

namespace
{
int shiftOf(unsigned long mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1u) == 0)
    {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

/** One colour channel of pixel scaled to 8 bits. */
uint32_t channel(unsigned long pixel, unsigned long mask)
{
    if (mask == 0)
        return 0;
    const unsigned long value = (pixel & mask) >> shiftOf(mask);
    const unsigned long maximum = mask >> shiftOf(mask);
    return static_cast<uint32_t>((value * 255u + maximum / 2u) / maximum);
}
} // namespace

std::optional<cScreenshot> captureScreen(int x, int y, int w, int h, std::string& error)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        error = "no X display";
        return std::nullopt;
    }
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > attributes.width || y + h > attributes.height)
    {
        error = "the area is not on the screen";
        XCloseDisplay(display);
        return std::nullopt;
    }
    XSync(display, False);
    XImage* image = XGetImage(display, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                              ZPixmap);
    if (image == nullptr)
    {
        error = "XGetImage failed";
        XCloseDisplay(display);
        return std::nullopt;
    }
    cScreenshot shot;
    shot.x = x;
    shot.y = y;
    shot.width = w;
    shot.height = h;
    shot.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col)
        {
            const unsigned long p = XGetPixel(image, col, row);
            shot.pixels[static_cast<size_t>(row) * static_cast<size_t>(w) + static_cast<size_t>(col)] =
                0xFF000000u | channel(p, image->red_mask) << 16 | channel(p, image->green_mask) << 8 |
                channel(p, image->blue_mask);
        }
    XDestroyImage(image);
    XCloseDisplay(display);
    return shot;
}

bool savePNG(const cScreenshot& shot, const std::string& path, std::string& error)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
    {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr)
    {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(file);
        error = "libpng could not start";
        return false;
    }
    std::vector<uint8_t> row(static_cast<size_t>(shot.width) * 3u);
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        error = "libpng failed writing " + path;
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(shot.width), static_cast<png_uint_32>(shot.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < shot.height; ++y)
    {
        for (int x = 0; x < shot.width; ++x)
        {
            const uint32_t p = shot.at(x, y);
            row[static_cast<size_t>(x) * 3u] = static_cast<uint8_t>(p >> 16);
            row[static_cast<size_t>(x) * 3u + 1u] = static_cast<uint8_t>(p >> 8);
            row[static_cast<size_t>(x) * 3u + 2u] = static_cast<uint8_t>(p);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(file) != 0)
    {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

std::string artefactFolder()
{
    const char* configured = std::getenv("BRINDLE_TEST_ARTEFACTS");
    std::filesystem::path folder = configured != nullptr && *configured != '\0'
                                       ? std::filesystem::path(configured)
                                       : std::filesystem::temp_directory_path() / "brindle-artefacts";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// ---------------------------------------------------------------------------------------------------------------
// Processes

namespace
{
/** Starts program with args (argv[0] = program); stdout to outFd when not -1, stdin from /dev/null. */
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int outFd)
{
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd != -1)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    pid_t pid = -1;
    const int result = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

/** Reads the integers of "NAME=VALUE" lines (xdotool's --shell output) by name. */
std::optional<int> shellValue(const std::string& text, const std::string& name)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + "=", 0) == 0)
        {
            int value = 0;
            const char* first = line.data() + name.size() + 1;
            const auto [end, ec] = std::from_chars(first, line.data() + line.size(), value);
            if (ec == std::errc() && end != first)
                return value;
        }
    return std::nullopt;
}
} // namespace

int runXdotool(const std::vector<std::string>& args, std::string* output)
{
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = spawn("xdotool", args, fds[1]);
    close(fds[1]);
    if (pid < 0)
    {
        close(fds[0]);
        return -1;
    }
    std::string text;
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

cPointer::cPointer()
{
    Display* opened = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    if (opened != nullptr && !XTestQueryExtension(opened, &event, &error, &major, &minor))
    {
        XCloseDisplay(opened);
        opened = nullptr;
    }
    display = opened;
}

cPointer::~cPointer()
{
    if (display != nullptr)
        XCloseDisplay(static_cast<Display*>(display));
}

void cPointer::moveTo(int x, int y)
{
    if (display == nullptr)
        return;
    XTestFakeMotionEvent(static_cast<Display*>(display), -1, x, y, CurrentTime);
    XSync(static_cast<Display*>(display), False);
}

void cPointer::button(int number, bool down)
{
    if (display == nullptr)
        return;
    XTestFakeButtonEvent(static_cast<Display*>(display), static_cast<unsigned>(number), down ? True : False,
                         CurrentTime);
    XSync(static_cast<Display*>(display), False);
}

void cPointer::click(int number)
{
    button(number, true);
    button(number, false);
}

cStandaloneProcess::cStandaloneProcess(const std::string& program, const std::vector<std::string>& args)
{
    pid = spawn(program, args, -1);
    if (pid < 0)
        throw std::runtime_error("cannot start " + program);
}

cStandaloneProcess::~cStandaloneProcess()
{
    close();
}

bool cStandaloneProcess::isRunning()
{
    if (status)
        return false;
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) == pid)
    {
        status = s;
        return false;
    }
    return true;
}

std::optional<juce::Rectangle<int>> cStandaloneProcess::waitForWindow(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end && isRunning())
    {
        std::string ids;
        if (runXdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}, &ids) == 0)
        {
            std::istringstream list(ids);
            std::string id;
            if (list >> id)
            {
                std::string geometry;
                if (runXdotool({"getwindowgeometry", "--shell", id}, &geometry) == 0)
                {
                    const auto x = shellValue(geometry, "X");
                    const auto y = shellValue(geometry, "Y");
                    const auto w = shellValue(geometry, "WIDTH");
                    const auto h = shellValue(geometry, "HEIGHT");
                    if (x && y && w && h && *w > 0 && *h > 0)
                        return juce::Rectangle<int>(*x, *y, *w, *h);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

int cStandaloneProcess::close(int timeoutMs)
{
    if (!isRunning())
        return status.value_or(0);
    kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (isRunning())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            kill(pid, SIGKILL);
            int s = 0;
            waitpid(pid, &s, 0);
            status = s;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status.value_or(0);
}

} // namespace RenderHost
