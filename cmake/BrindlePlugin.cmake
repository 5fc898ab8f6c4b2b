# The Brindle plug-in (VST3, LV2, VST2, Standalone) on Debian's JUCE, the
# render host and the end-to-end tests that load the built binaries.
# Included from the top CMakeLists.txt when TAMBER_BUILD_PLUGIN is ON.
# JUCE settings shared with the hosting library: cmake/BrindleJuce.cmake.

# Identity of the product, shared with the end-to-end tests.
set(BRINDLE_PRODUCT_NAME "Brindle")
set(BRINDLE_LV2_URI "https://vantor.invalid/plugins/brindle")

add_subdirectory("${PROJECT_SOURCE_DIR}/source/wrapper/lua"
                 "${PROJECT_BINARY_DIR}/wrapper_lua")
add_subdirectory("${PROJECT_SOURCE_DIR}/source/wrapper/JUCE"
                 "${PROJECT_BINARY_DIR}/brindle")

# The product's data files travel with every binary the build makes, where each
# binary looks for them first (source/tamber/instance/TamberAppFolder.h): inside the VST3
# bundle (Contents/Resources), inside the LV2 bundle folder, and in a folder
# "BrindleData" beside the VST2 library and beside the standalone program.
# The data is in place before any binary links: the LV2 build loads the fresh
# plug-in to write its .ttl files, and the plug-in publishes what its data
# declares. Copied on every build, so edited data always lands; an edit also
# relinks the LV2 binary so that its .ttl files are written again. The art and
# font drawn at build time (cmake/BrindleArt.cmake) are copied in beside them.
set(BRINDLE_DATA_DIR "${PROJECT_SOURCE_DIR}/products/brindle")
file(GLOB BRINDLE_DATA_FILES CONFIGURE_DEPENDS "${BRINDLE_DATA_DIR}/*")
set(BRINDLE_DATA_FOLDER_NAME "${BRINDLE_PRODUCT_NAME}Data")
# The CA bundle HTTPS requests verify servers against ("cacert.pem" in the app
# domain) is the system's, from Debian's ca-certificates, copied in at build time.
set(BRINDLE_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "CA bundle shipped as the product's cacert.pem")
if(NOT EXISTS "${BRINDLE_CA_BUNDLE}")
  message(FATAL_ERROR "No CA bundle at ${BRINDLE_CA_BUNDLE} (Debian package ca-certificates)")
endif()
# The output folders as JUCE sets them (generator expressions over the shared
# code target only, so the copy need not wait for any format's binary).
get_target_property(BRINDLE_VST3_BINARY_DIR Brindle_VST3 LIBRARY_OUTPUT_DIRECTORY) # <bundle>/Contents/<arch>-linux
string(REGEX REPLACE "/[^/]+$" "/Resources" BRINDLE_VST3_DATA_DIR "${BRINDLE_VST3_BINARY_DIR}")
get_target_property(BRINDLE_LV2_DATA_DIR Brindle_LV2 LIBRARY_OUTPUT_DIRECTORY)     # the .lv2 bundle
get_target_property(BRINDLE_VST_BINARY_DIR Brindle_VST LIBRARY_OUTPUT_DIRECTORY)
get_target_property(BRINDLE_STANDALONE_BINARY_DIR Brindle_Standalone RUNTIME_OUTPUT_DIRECTORY)
add_custom_target(Brindle_ProductData ALL
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${BRINDLE_DATA_DIR}" "${BRINDLE_VST3_DATA_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${BRINDLE_DATA_DIR}" "${BRINDLE_LV2_DATA_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${BRINDLE_DATA_DIR}"
          "${BRINDLE_VST_BINARY_DIR}/${BRINDLE_DATA_FOLDER_NAME}"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${BRINDLE_DATA_DIR}"
          "${BRINDLE_STANDALONE_BINARY_DIR}/${BRINDLE_DATA_FOLDER_NAME}"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${BRINDLE_ART_DIR}" "${BRINDLE_VST3_DATA_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${BRINDLE_ART_DIR}" "${BRINDLE_LV2_DATA_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${BRINDLE_ART_DIR}"
          "${BRINDLE_VST_BINARY_DIR}/${BRINDLE_DATA_FOLDER_NAME}"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${BRINDLE_ART_DIR}"
          "${BRINDLE_STANDALONE_BINARY_DIR}/${BRINDLE_DATA_FOLDER_NAME}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${BRINDLE_CA_BUNDLE}" "${BRINDLE_VST3_DATA_DIR}/cacert.pem"
  COMMAND "${CMAKE_COMMAND}" -E copy "${BRINDLE_CA_BUNDLE}" "${BRINDLE_LV2_DATA_DIR}/cacert.pem"
  COMMAND "${CMAKE_COMMAND}" -E copy "${BRINDLE_CA_BUNDLE}"
          "${BRINDLE_VST_BINARY_DIR}/${BRINDLE_DATA_FOLDER_NAME}/cacert.pem"
  COMMAND "${CMAKE_COMMAND}" -E copy "${BRINDLE_CA_BUNDLE}"
          "${BRINDLE_STANDALONE_BINARY_DIR}/${BRINDLE_DATA_FOLDER_NAME}/cacert.pem"
  COMMENT "Copying Brindle's product data into its bundles and beside its binaries"
  VERBATIM)
add_dependencies(Brindle_ProductData Brindle_Art)
foreach(format VST3 LV2 VST Standalone)
  add_dependencies(Brindle_${format} Brindle_ProductData)
endforeach()
set_property(TARGET Brindle_LV2 APPEND PROPERTY LINK_DEPENDS ${BRINDLE_DATA_FILES} ${BRINDLE_ART_FILES})

if(TAMBER_BUILD_TESTS)
  add_subdirectory("${PROJECT_SOURCE_DIR}/tests/e2e" "${PROJECT_BINARY_DIR}/tests/e2e")
  add_subdirectory("${PROJECT_SOURCE_DIR}/tests/wrapper/JUCE"
                   "${PROJECT_BINARY_DIR}/tests/wrapper/JUCE")
endif()
