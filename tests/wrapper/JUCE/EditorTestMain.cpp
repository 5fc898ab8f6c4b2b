// The entry of the editor parts' tests: JUCE's message system for the whole run, and an X error handler as hosts
// install one. Every case needs a display; the run under a virtual one (see CMakeLists.txt) sets
// BRINDLE_TEST_REQUIRE_DISPLAY=1, and there a missing display fails instead of skipping.

#include <gtest/gtest.h>

#include <juce_gui_extra/juce_gui_extra.h>

#include <dlfcn.h>

#if defined(TAMBER_SANITIZED)
// LeakSanitizer leaves out what the display stack keeps for the process and never frees, none of it ours: Xlib's
// per-display caches and locale tables, Mesa's GLX and software-driver state, and fontconfig's configuration and
// font cache that JUCE's font lookup fills once.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libX11.so\n"
           "leak:libGLX_mesa.so\n"
           "leak:swrast_dri.so\n"
           "leak:libfontconfig.so\n";
}
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Without a window manager JUCE names window properties whose atoms do not exist yet, and Xlib's default error
    // handler would end the process; hosts install their own, as JUCE does for standalone programs.
    if (void* x11 = dlopen("libX11.so.6", RTLD_NOW))
    {
        using tHandler = int (*)(void*, void*);
        using tSetHandler = tHandler (*)(tHandler);
        if (auto setHandler = reinterpret_cast<tSetHandler>(dlsym(x11, "XSetErrorHandler")))
            setHandler([](void*, void*) { return 0; });
    }
#if defined(TAMBER_SANITIZED)
    // Mesa's GLX vendor library and its software driver are unloaded at exit, before LeakSanitizer looks: their
    // allocations would show from "<unknown module>", which no suppression can name. Kept loaded, they keep
    // their names.
    for (const char* library : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(library, RTLD_NOW | RTLD_NODELETE);
#endif
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
