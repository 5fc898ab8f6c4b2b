# JUCE settings shared by every JUCE target of the project: the plug-in
# (cmake/BrindlePlugin.cmake), the render host's hosting library and the editor
# tests, which a sanitizer tree builds without the plug-in (TAMBER_BUILD_EDITOR_TESTS).

# VST 2 declarations come from Debian's fst-dev through our own include shim
# (cmake/vst2shim), which both the VST2 client and VST2 hosting compile with.
juce_set_vst2_sdk_path("${PROJECT_SOURCE_DIR}/cmake/vst2shim")

# Settings every JUCE target of the project shares: the web browser
# component (the editor's web views), no libcurl inside JUCE (the framework
# has its own HTTP client), no JUCE splash or usage reporting.
set(BRINDLE_JUCE_DEFINITIONS
  JUCE_WEB_BROWSER=1
  JUCE_USE_CURL=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_VST3_CAN_REPLACE_VST2=0)

# Compiles JUCE's modules into `target` as system headers: the project's
# warning flags stay on for our code without flooding the log with JUCE's.
# GCC 12 reports its dangling-pointer false positive on JUCE's listener lists
# after inlining, where the system-header rule no longer applies.
function(brindle_quiet_juce target)
  target_include_directories(${target} SYSTEM PRIVATE "${JUCE_MODULES_DIR}")
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-dangling-pointer>)
endfunction()

# JUCE's web browser on Linux runs WebKit2GTK in a child process and opens
# libgtk-3 and libwebkit2gtk-4.0 itself when a web view is made: the targets
# that compile JUCE's modules need the headers only. Linking the libraries (as
# JUCE's NEEDS_WEB_BROWSER does) would load GTK 3 into every host at plug-in
# load, also hosts built on another GTK, and into processes that show no web view.
pkg_check_modules(BRINDLE_WEB_BROWSER_HEADERS REQUIRED webkit2gtk-4.0 gtk+-x11-3.0)
function(brindle_web_browser_headers target)
  target_include_directories(${target} SYSTEM PRIVATE ${BRINDLE_WEB_BROWSER_HEADERS_INCLUDE_DIRS})
  target_compile_options(${target} PRIVATE ${BRINDLE_WEB_BROWSER_HEADERS_CFLAGS_OTHER})
endfunction()
