# Every dependency comes from Debian's packages (scripts/install-deps.sh).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem system thread chrono regex)
find_package(glm CONFIG REQUIRED)
pkg_check_modules(LUA51 REQUIRED IMPORTED_TARGET lua5.1)
# The framework's layers compile against Lua's headers only; what links them
# chooses the Lua: the umbrella target `tamber` the shared library, the
# plug-in binaries their private copy (source/wrapper/lua).
add_library(tamber_lua51_headers INTERFACE)
target_include_directories(tamber_lua51_headers INTERFACE ${LUA51_INCLUDE_DIRS})
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(JPEG REQUIRED)
# OpenGL through GLEW: only the editor's renderer and the GL tests link them (libGL
# for the GLX entry points GLEW loads through; X11 for the tests' own contexts).
find_package(GLEW REQUIRED)
find_package(OpenGL REQUIRED COMPONENTS OpenGL GLX)
find_package(X11 REQUIRED)

if(TAMBER_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
# The image tests and benchmarks make PNG files and read reference pixels with libpng.
if(TAMBER_BUILD_TESTS OR TAMBER_BUILD_BENCH)
  find_package(PNG REQUIRED)
endif()
if(TAMBER_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
# FFTW is GPL: only tests and benchmarks link it, as the reference for our own FFT.
if(TAMBER_BUILD_TESTS OR TAMBER_BUILD_BENCH)
  pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
endif()
# JUCE: the plug-in wrapper and the render host, and the framework's audio-file
# decoding (cmake/TamberJuceAudio.cmake) on every build.
find_package(JUCE CONFIG REQUIRED)
# Debian's JUCE reads FLAC and Ogg Vorbis through the system codec libraries
# instead of the copies bundled upstream, so whatever compiles
# juce_audio_formats links them.
pkg_check_modules(JUCE_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisenc vorbisfile ogg)
