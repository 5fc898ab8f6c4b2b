# Compiler settings shared by every target of the project.
# No -ffast-math anywhere: DSP results are compared bit for bit and must not
# depend on reassociation or flushed intermediates.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -fno-fast-math)

if(TAMBER_SANITIZE)
  add_compile_options(-fsanitize=${TAMBER_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TAMBER_SANITIZE})
  add_compile_definitions(TAMBER_SANITIZED=1)
endif()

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
