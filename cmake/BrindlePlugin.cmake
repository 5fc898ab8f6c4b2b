# The Brindle plug-in (VST3, LV2, VST2, Standalone) on Debian's JUCE, the
# render host and the end-to-end tests that load the built binaries.
# Included from the top CMakeLists.txt when TAMBER_BUILD_PLUGIN is ON.

# VST 2 declarations come from Debian's fst-dev through our own include shim
# (cmake/vst2shim), which both the VST2 client and VST2 hosting compile with.
juce_set_vst2_sdk_path("${PROJECT_SOURCE_DIR}/cmake/vst2shim")

# Settings every JUCE target of the project shares: no web browser (no
# WebKit dependency), no libcurl inside JUCE (the framework has its own HTTP
# client), no JUCE splash or usage reporting.
set(BRINDLE_JUCE_DEFINITIONS
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_VST3_CAN_REPLACE_VST2=0)

# Debian's JUCE reads FLAC and Ogg Vorbis through the system codec libraries
# instead of the copies bundled upstream, so whatever compiles
# juce_audio_formats links them.
pkg_check_modules(JUCE_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisenc vorbisfile ogg)

# Compiles JUCE's modules into `target` as system headers: the project's
# warning flags stay on for our code without flooding the log with JUCE's.
# GCC 12 reports its dangling-pointer false positive on JUCE's listener lists
# after inlining, where the system-header rule no longer applies.
function(brindle_quiet_juce target)
  target_include_directories(${target} SYSTEM PRIVATE "${JUCE_MODULES_DIR}")
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-dangling-pointer>)
endfunction()

# Identity of the product, shared with the end-to-end tests.
set(BRINDLE_PRODUCT_NAME "Brindle")
set(BRINDLE_LV2_URI "https://vantor.invalid/plugins/brindle")

add_subdirectory("${PROJECT_SOURCE_DIR}/source/platform/PlugWrap/JUCE"
                 "${PROJECT_BINARY_DIR}/brindle")

# The product's data files travel with every binary the build makes, where each
# binary looks for them first (source/tamber/TamberAppFolder.h): inside the VST3
# bundle (Contents/Resources), inside the LV2 bundle folder, and in a folder
# "BrindleData" beside the VST2 library and beside the standalone program.
# Copied on every build, after the binaries, so edited data always lands.
set(BRINDLE_DATA_DIR "${PROJECT_SOURCE_DIR}/products/brindle")
set(BRINDLE_DATA_FOLDER_NAME "${BRINDLE_PRODUCT_NAME}Data")
add_custom_target(Brindle_ProductData ALL
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${BRINDLE_DATA_DIR}"
          "$<TARGET_FILE_DIR:Brindle_VST3>/../Resources"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${BRINDLE_DATA_DIR}"
          "$<TARGET_FILE_DIR:Brindle_LV2>"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${BRINDLE_DATA_DIR}"
          "$<TARGET_FILE_DIR:Brindle_VST>/${BRINDLE_DATA_FOLDER_NAME}"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${BRINDLE_DATA_DIR}"
          "$<TARGET_FILE_DIR:Brindle_Standalone>/${BRINDLE_DATA_FOLDER_NAME}"
  COMMENT "Copying Brindle's product data into its bundles and beside its binaries"
  VERBATIM)
add_dependencies(Brindle_ProductData Brindle_VST3 Brindle_LV2 Brindle_VST Brindle_Standalone)
add_dependencies(Brindle_All Brindle_ProductData)

if(TAMBER_BUILD_TESTS)
  add_subdirectory("${PROJECT_SOURCE_DIR}/tests/e2e" "${PROJECT_BINARY_DIR}/tests/e2e")
  add_subdirectory("${PROJECT_SOURCE_DIR}/tests/platform/PlugWrap/JUCE"
                   "${PROJECT_BINARY_DIR}/tests/platform/PlugWrap/JUCE")
endif()
