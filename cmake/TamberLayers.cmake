# One static library per subsystem folder under source/, each depending only
# on layers below it. Declared with
#   tamber_add_layer(<target> FOLDER <folder under source/>
#                    [DEPENDS <layer targets below>] [LIBRARIES <outside libraries>]
#                    [EXCLUDE <file names in the folder built by a target of their own>])
# A call may name only layers declared before it, so the order of the calls in
# source/CMakeLists.txt is the dependency order, and a symbol taken from a
# layer above fails the link. Includes cannot be held back by the compiler
# (every layer sees the same source/ root), so the build writes each folder's
# declared dependencies to <build>/TamberLayers.txt and the test
# "Layering.IncludesPointDown" (cmake/CheckLayers.cmake) refuses any include
# of a folder that is not the file's own or one its layer depends on.
#
# The build also writes each library's own dependencies by name to
# <build>/TamberLayerMap.txt (the layers, the two wrapper folders and the
# OpenGL libraries beside them), and the test
# "Layering.ArchitectureMapMatchesCMake" (cmake/CheckLayerMap.cmake) fails when
# the layer map in docs/ARCHITECTURE.md says anything else.

set(TAMBER_LAYERS_FILE "${PROJECT_BINARY_DIR}/TamberLayers.txt")
file(WRITE "${TAMBER_LAYERS_FILE}" "")
set(TAMBER_LAYER_MAP_FILE "${PROJECT_BINARY_DIR}/TamberLayerMap.txt")
file(WRITE "${TAMBER_LAYER_MAP_FILE}" "")

# Records folder -> folders of the direct dependencies for the include check,
# and name -> the dependencies for the map check. name is the layer's target,
# or the name the map gives a folder built elsewhere (the JUCE wrapper's).
function(tamber_record_layer name folder)
  set(dep_folders "")
  foreach(dep ${ARGN})
    get_target_property(dep_folder ${dep} TAMBER_LAYER_FOLDER)
    if(NOT dep_folder)
      message(FATAL_ERROR "${name} depends on ${dep}, which is no layer declared before it")
    endif()
    list(APPEND dep_folders "${dep_folder}")
  endforeach()
  if(TARGET ${name})
    set_property(TARGET ${name} PROPERTY TAMBER_LAYER_FOLDER "${folder}")
  endif()
  string(REPLACE ";" "," dep_text "${dep_folders}")
  file(APPEND "${TAMBER_LAYERS_FILE}" "${folder}:${dep_text}\n")
  string(REPLACE ";" "," name_text "${ARGN}")
  file(APPEND "${TAMBER_LAYER_MAP_FILE}" "${name}:${name_text}\n")
endfunction()

# Records a library that is no layer of its own but sits in a layer's folder
# (the OpenGL helpers, the editor's renderer) for the map check: its name and
# the framework libraries it links, read from what it was given to link.
function(tamber_record_library target folder)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  set(deps "")
  foreach(library ${libraries})
    if(TARGET ${library})
      get_target_property(dep_folder ${library} TAMBER_LAYER_FOLDER)
      if(dep_folder)
        list(APPEND deps "${library}")
      endif()
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY TAMBER_LAYER_FOLDER "${folder}")
  string(REPLACE ";" "," name_text "${deps}")
  file(APPEND "${TAMBER_LAYER_MAP_FILE}" "${target}:${name_text}\n")
endfunction()

function(tamber_add_layer target)
  cmake_parse_arguments(LAYER "" "FOLDER" "DEPENDS;LIBRARIES;EXCLUDE" ${ARGN})
  file(GLOB layer_sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/source/${LAYER_FOLDER}/*.cpp" "${PROJECT_SOURCE_DIR}/source/${LAYER_FOLDER}/*.c")
  foreach(excluded ${LAYER_EXCLUDE})
    list(REMOVE_ITEM layer_sources "${PROJECT_SOURCE_DIR}/source/${LAYER_FOLDER}/${excluded}")
  endforeach()
  add_library(${target} STATIC ${layer_sources})
  target_link_libraries(${target} PUBLIC ${LAYER_DEPENDS} ${LAYER_LIBRARIES})
  # The layers end up inside each plug-in binary with their symbols kept private, so no call
  # between them is ever interposed: saying so lets the compiler inline the small store and
  # block calls on the audio road (code generation only; no floating-point option changes).
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -fno-semantic-interposition)
  endif()
  if(TAMBER_UNITY_BUILD)
    # Sixteen files a batch: each batch parses the framework's and JUCE's headers once, so fewer, larger
    # batches build the tree in less CPU time than CMake's default of eight.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  if(TAMBER_LAYER_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${TAMBER_LAYER_OPTIMIZATION})
  endif()
  tamber_fuzz_coverage(${target})
  tamber_record_layer(${target} "${LAYER_FOLDER}" ${LAYER_DEPENDS})
endfunction()
