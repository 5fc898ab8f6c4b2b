# The framework decodes audio files in memory with three non-GUI JUCE modules
# (juce_core, juce_audio_basics, juce_audio_formats). JUCE module code must
# exist once per binary, so the framework compiles against their headers only
# (`tamber_juce_audio_headers`) and whoever links it brings the code:
#   - the plug-in binaries compile every JUCE module they use already
#     (cmake/BrindlePlugin.cmake adds the same audio-format settings to them);
#   - tests, tools, benchmarks and fuzz targets link `tamber`, which carries
#     `tamber_juce_audio`: the three modules compiled once, in one small
#     static library, and nothing else of JUCE;
#   - binaries that carry JUCE through the render host's library link the
#     framework without that library (`tamber_framework`).

# The settings the framework's own JUCE includes are compiled with; they must
# match the module code the binary links.
set(TAMBER_JUCE_AUDIO_DEFINITIONS
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  # MP3 stays off (JUCE's default): no product ships or asks for MP3 samples,
  # and JUCE 7.0.5's MP3 decoder writes out of bounds on malformed input.
  JUCE_USE_MP3AUDIOFORMAT=0
  # JUCE_WEB_BROWSER is left to the JUCE targets (cmake/BrindleJuce.cmake): these three
  # modules never read it, and a second, different value on the same command line
  # would decide the web views by the order of the flags.
  JUCE_USE_CURL=0)

add_library(tamber_juce_audio_headers INTERFACE)
target_include_directories(tamber_juce_audio_headers SYSTEM INTERFACE "${JUCE_MODULES_DIR}")
target_compile_definitions(tamber_juce_audio_headers INTERFACE
  ${TAMBER_JUCE_AUDIO_DEFINITIONS}
  JUCE_MODULE_AVAILABLE_juce_core=1
  JUCE_MODULE_AVAILABLE_juce_audio_basics=1
  JUCE_MODULE_AVAILABLE_juce_audio_formats=1
  $<IF:$<CONFIG:DEBUG>,DEBUG=1 _DEBUG=1,NDEBUG=1 _NDEBUG=1>)

add_library(tamber_juce_audio STATIC)
target_link_libraries(tamber_juce_audio
  PUBLIC tamber_juce_audio_headers PkgConfig::JUCE_CODECS Threads::Threads ${CMAKE_DL_LIBS}
  PRIVATE juce::juce_audio_formats)
target_compile_options(tamber_juce_audio PRIVATE -w $<$<CXX_COMPILER_ID:GNU>:-Wno-dangling-pointer>)
tamber_fuzz_coverage(tamber_juce_audio) # the fuzz targets decode audio through it
