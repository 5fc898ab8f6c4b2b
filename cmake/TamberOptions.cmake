# Compiler settings shared by every target of the project.
# No -ffast-math anywhere: DSP results are compared bit for bit and must not
# depend on reassociation or flushed intermediates.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -fno-fast-math)

if(TAMBER_SANITIZE)
  add_compile_options(-fsanitize=${TAMBER_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TAMBER_SANITIZE})
  add_compile_definitions(TAMBER_SANITIZED=1)
endif()
# Clang 14 compiles a use-after-return check into every function that AddressSanitizer's runtime leaves
# off unless ASAN_OPTIONS asks for it (detect_stack_use_after_return), and no run of ours does: without
# it a file compiles in 2 to 9 % less CPU time (the most for the test programs' files), and every check
# that runs stays.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (TAMBER_SANITIZE MATCHES "address" OR TAMBER_BUILD_FUZZERS))
  add_compile_options(-fsanitize-address-use-after-return=never)
endif()

# A sanitized plug-in binary and the programs that load it share one sanitizer runtime, and each plug-in binary
# resolves every symbol at link time (--no-undefined), the sanitizer's own included. GCC links its runtimes as
# shared libraries into every binary. Clang links them into programs only, so with clang's AddressSanitizer the
# plug-in binaries link its shared runtime, and so does every program that loads them (one runtime per process:
# a program with the runtime linked in cannot load a library that brings a second one). Clang 14's shared
# ThreadSanitizer runtime crashes at start (libstdc++'s constructors run before it is set up): with it the
# plug-in binaries leave the sanitizer's symbols to the program that loads them.
if(TAMBER_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-runtime-dir
                  OUTPUT_VARIABLE TAMBER_SANITIZER_RUNTIME_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
function(tamber_plugin_sanitizer_runtime)
  if(NOT TAMBER_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  foreach(target ${ARGN})
    get_target_property(type ${target} TYPE)
    if(NOT TAMBER_SANITIZE MATCHES "thread")
      target_link_options(${target} PRIVATE -shared-libsan "LINKER:-rpath,${TAMBER_SANITIZER_RUNTIME_DIR}")
    elseif(NOT type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE "LINKER:-z,undefs")
    endif()
  endforeach()
endfunction()

# The fuzzers' coverage instrumentation goes only into what a fuzz target runs:
# the framework layers, its JUCE audio modules and the fuzz targets themselves
# (tamber_fuzz_coverage). Tests and tools built in the same tree are sanitized
# but carry no coverage callbacks, which would only slow their build and runs.
if(TAMBER_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAMBER_BUILD_FUZZERS needs clang")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
function(tamber_fuzz_coverage target)
  if(TAMBER_BUILD_FUZZERS)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# The test and benchmark programs' own files may compile at another optimisation level than
# the rest of the tree (TAMBER_TEST_OPTIMIZATION, e.g. "-O0"): CI's release tree builds them
# so, for about a third of their compile time at -O3, while the framework, the product and the
# plug-in they test stay at the release level. Empty: the build type's level everywhere.
set(TAMBER_TEST_OPTIMIZATION "" CACHE STRING "Optimisation flag for the test and benchmark programs' own files; empty: the build type's")
function(tamber_test_optimization)
  if(TAMBER_TEST_OPTIMIZATION)
    foreach(target ${ARGN})
      target_compile_options(${target} PRIVATE ${TAMBER_TEST_OPTIMIZATION})
    endforeach()
  endif()
endfunction()

# A flavour that runs only some tests builds only their files: the ThreadSanitizer flavour sets "Concurrent" and
# compiles just the files that hold such tests, and only the test programs left with any.
set(TAMBER_TEST_FILTER "" CACHE STRING "Build only the test files whose text matches this regular expression")
# Sets out to the test sources to build: with a filter, the files whose text matches it and the files without tests
# of their own (fixtures and mains, which serve the kept ones); out_HAS_CASES says whether any kept file has tests.
function(tamber_filter_test_sources out)
  if(NOT TAMBER_TEST_FILTER)
    set(${out} ${ARGN} PARENT_SCOPE)
    set(${out}_HAS_CASES TRUE PARENT_SCOPE)
    return()
  endif()
  set(kept "")
  set(has_cases FALSE)
  foreach(src ${ARGN})
    file(STRINGS "${src}" cases REGEX "^TEST(_F|_P)?\\(" LIMIT_COUNT 1)
    file(STRINGS "${src}" hits REGEX "${TAMBER_TEST_FILTER}" LIMIT_COUNT 1)
    if(hits OR NOT cases)
      list(APPEND kept "${src}")
      if(cases)
        set(has_cases TRUE)
      endif()
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
  set(${out}_HAS_CASES ${has_cases} PARENT_SCOPE)
endfunction()

# Leaves a test program out of the default build when the filter leaves it without tests (call once its sources are
# all added); its cases are then not registered.
function(tamber_filter_test_program target)
  get_target_property(sources ${target} SOURCES)
  tamber_filter_test_sources(kept ${sources})
  if(NOT kept_HAS_CASES)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# The linker every binary of the tree is linked with (TAMBER_LINKER, e.g. "lld" from Debian's
# lld): CI links its trees with lld, which takes a fraction of the CPU of the default linker on
# the sanitizer trees' large programs. Empty: the compiler's default.
set(TAMBER_LINKER "" CACHE STRING "Linker passed as -fuse-ld=<name> (e.g. lld); empty: the compiler's default")
if(TAMBER_LINKER)
  add_link_options(-fuse-ld=${TAMBER_LINKER})
endif()

# The framework layers may compile at another optimisation level than the rest of the tree
# (TAMBER_LAYER_OPTIMIZATION, e.g. "-O1" in a Debug sanitizer tree, where the tests spend most
# of their time in the layers' code). Empty: the build type's level.
set(TAMBER_LAYER_OPTIMIZATION "" CACHE STRING "Optimisation flag for the framework layers; empty: the build type's")
