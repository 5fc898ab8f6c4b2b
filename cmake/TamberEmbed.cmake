# tamber_embed_text(<target> <file> <symbol>)
# Compiles a text file into <target> as `extern const char <symbol>[]` and
# `extern const unsigned <symbol>_size` (bytes, without the added NUL).
function(tamber_embed_text target file symbol)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol}
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake"
    DEPENDS "${file}" "${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
