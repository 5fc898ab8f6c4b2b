// The entry of the editor parts' tests: JUCE's message system for the whole run, and an X error handler as hosts
// install one. Every case needs a display; the run under a virtual one (see CMakeLists.txt) sets
// BRINDLE_TEST_REQUIRE_DISPLAY=1, and there a missing display fails instead of skipping.

#include <gtest/gtest.h>

#include <juce_gui_extra/juce_gui_extra.h>

#include <dlfcn.h>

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
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
