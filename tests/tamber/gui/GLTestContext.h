#pragma once
// An OpenGL 3.3 core context for tests, made with plain GLX on a private X
// server: the test process starts its own Xvfb (software rendering through
// Mesa's llvmpipe), so the pixels read back do not depend on the machine's
// GPU, and the server ends with the process. The context draws into the
// back buffer of a window of the size asked for, read back before any swap.

#include <GL/glew.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <dlfcn.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace GLTest
{
/** Starts Xvfb once per process and points DISPLAY at it; false (with why) when it cannot. */
inline bool ensurePrivateDisplay(std::string& error)
{
    static std::string display;
    static std::string failure;
    static bool tried = false;
    if (!tried)
    {
        tried = true;
        // Never display 0 or other low numbers: a process that finds no DISPLAY (JUCE in the plug-in
        // tests) falls back to ":0", and would attach to this server and die when it goes away.
        const int first = 200 + static_cast<int>(getpid() % 400);
        for (int attempt = 0; attempt < 16 && display.empty(); ++attempt)
        {
            const std::string wanted = ":" + std::to_string(first + attempt * 7);
            int fds[2];
            if (pipe(fds) != 0)
            {
                failure = "pipe failed";
                break;
            }
            const pid_t parent = getpid();
            const pid_t child = fork();
            if (child == 0)
            {
                prctl(PR_SET_PDEATHSIG, SIGTERM); // the server goes with the test process, also after a crash
                if (getppid() != parent)
                    _exit(1);
                close(fds[0]);
                const std::string fd = std::to_string(fds[1]);
                execlp("Xvfb", "Xvfb", wanted.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                       "1280x1024x24", static_cast<char*>(nullptr));
                _exit(127);
            }
            close(fds[1]);
            if (child < 0)
            {
                failure = "fork failed";
                close(fds[0]);
                break;
            }
            // Xvfb writes its display number once it accepts connections; it exits at once when the
            // number is taken, and the next one is tried.
            std::string number;
            pollfd p{fds[0], POLLIN, 0};
            char c = 0;
            while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
                number += c;
            close(fds[0]);
            if (number.empty())
            {
                failure = "Xvfb did not start (is the package xvfb installed?)";
                kill(child, SIGTERM);
                waitpid(child, nullptr, 0);
                continue;
            }
            display = ":" + number;
            static const pid_t server = child;
            std::atexit([] {
                kill(server, SIGTERM);
                waitpid(server, nullptr, 0);
            });
        }
    }
    if (display.empty())
    {
        error = failure;
        return false;
    }
    setenv("DISPLAY", display.c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    return true;
}

/** The render target's pixels as 0x00RRGGBB, rows from the top. */
inline std::vector<uint32_t> readTarget(int width, int height)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(width * height * 4));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    std::vector<uint32_t> pixels(static_cast<size_t>(width * height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            const uint8_t* p = &bytes[static_cast<size_t>(((height - 1 - y) * width + x) * 4)];
            pixels[static_cast<size_t>(y * width + x)] = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
        }
    return pixels;
}

/** Keeps the loaded Mesa driver mapped until the process ends. GLX unloads it with the last context, and
 *  LeakSanitizer then takes what the driver's own tables still held for leaks of an unknown module. */
inline void pinLoadedDriver()
{
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.size() > 7 && name.compare(name.size() - 7, 7, "_dri.so") == 0)
                dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

/** A current OpenGL 3.3 core context drawing into a width x height window, with GLEW loaded. */
class cContext
{
public:
    /** privateServer false: the display DISPLAY names, as it is (benchmarks time the machine's own drivers). */
    cContext(int width, int height, bool privateServer = true)
    {
        if (privateServer && !ensurePrivateDisplay(error))
            return;
        display = XOpenDisplay(nullptr);
        if (display == nullptr)
        {
            error = "XOpenDisplay failed";
            return;
        }
        // A window of the screen's own depth: software rendering copies its frames to the server with images of
        // that depth, which a pbuffer of another depth refuses.
        const int configAttributes[] = {GLX_X_RENDERABLE, True,         GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT,
                                        GLX_RENDER_TYPE,  GLX_RGBA_BIT, GLX_DOUBLEBUFFER,  True,
                                        GLX_RED_SIZE,     8,            GLX_GREEN_SIZE,    8,
                                        GLX_BLUE_SIZE,    8,            None};
        int count = 0;
        GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), configAttributes, &count);
        GLXFBConfig config = nullptr;
        for (int i = 0; i < count && config == nullptr; ++i)
        {
            XVisualInfo* visual = glXGetVisualFromFBConfig(display, configs[i]);
            if (visual != nullptr && visual->depth == DefaultDepth(display, DefaultScreen(display)))
                config = configs[i];
            if (visual != nullptr)
                XFree(visual);
        }
        if (configs != nullptr)
            XFree(configs);
        if (config == nullptr)
        {
            error = "no GLX frame buffer configuration of the screen's depth";
            return;
        }
        using tCreateContext = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);
        const auto createContext = reinterpret_cast<tCreateContext>(
            glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
        const int contextAttributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3, GLX_CONTEXT_MINOR_VERSION_ARB, 3,
                                         GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
        context = createContext != nullptr ? createContext(display, config, nullptr, True, contextAttributes) : nullptr;
        if (context == nullptr)
        {
            error = "no OpenGL 3.3 core context";
            return;
        }
        XVisualInfo* visual = glXGetVisualFromFBConfig(display, config);
        XSetWindowAttributes attributes{};
        attributes.colormap = XCreateColormap(display, RootWindow(display, visual->screen), visual->visual, AllocNone);
        colormap = attributes.colormap;
        window = XCreateWindow(display, RootWindow(display, visual->screen), 0, 0, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 0, visual->depth, InputOutput, visual->visual,
                               CWColormap, &attributes);
        XFree(visual);
        XMapWindow(display, window);
        XSync(display, False);
        if (!glXMakeContextCurrent(display, window, window, context))
        {
            error = "glXMakeContextCurrent failed";
            return;
        }
        pinLoadedDriver();
        glewExperimental = GL_TRUE;
        if (glewInit() != GLEW_OK)
        {
            error = "glewInit failed";
            return;
        }
        while (glGetError() != GL_NO_ERROR)
        {
        }
        glViewport(0, 0, width, height);
        ready = true;
    }
    ~cContext()
    {
        if (display == nullptr)
            return;
        glXMakeContextCurrent(display, None, None, nullptr);
        if (context != nullptr)
            glXDestroyContext(display, context);
        if (window != 0)
            XDestroyWindow(display, window);
        if (colormap != 0)
            XFreeColormap(display, colormap);
        XCloseDisplay(display);
    }
    cContext(const cContext&) = delete;
    cContext& operator=(const cContext&) = delete;

    /** True when the context is current; else error says why. */
    bool ok() const { return ready; }
    std::string error;

private:
    Display* display = nullptr;
    GLXContext context = nullptr;
    Window window = 0;
    Colormap colormap = 0;
    bool ready = false;
};
} // namespace GLTest
