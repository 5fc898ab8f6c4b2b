# Compiler settings shared by every target of the project.
# No -ffast-math anywhere: DSP results are compared bit for bit and must not
# depend on reassociation or flushed intermediates.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -fno-fast-math)

if(TAMBER_SANITIZE)
  add_compile_options(-fsanitize=${TAMBER_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TAMBER_SANITIZE})
  add_compile_definitions(TAMBER_SANITIZED=1)
endif()

if(TAMBER_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAMBER_BUILD_FUZZERS needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
