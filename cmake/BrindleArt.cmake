# Brindle's window art and font, made at build time by tools/brindleart into
# the build tree (nothing generated is checked in): the knob and switch strips,
# the background panel and the font image "gen_font9", each with its "_2x"
# twin, rendered from Debian's DejaVu Sans (fonts-dejavu-core), whose licence
# travels beside the font. Brindle_ProductData copies them into every bundle;
# the unit tests read them from here.
set(BRINDLE_ART_DIR "${PROJECT_BINARY_DIR}/brindle_art")
set(BRINDLE_FONT_FILE "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf" CACHE FILEPATH
    "TrueType font the product font is rendered from")
set(BRINDLE_FONT_LICENCE "/usr/share/doc/fonts-dejavu-core/copyright" CACHE FILEPATH
    "Licence of that font, shipped beside the product font")
foreach(file "${BRINDLE_FONT_FILE}" "${BRINDLE_FONT_LICENCE}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "No ${file} (Debian package fonts-dejavu-core)")
  endif()
endforeach()
set(BRINDLE_ART_FILES "")
foreach(name knob__fc64 switch__fc2 brindle_panel gen_font9)
  list(APPEND BRINDLE_ART_FILES "${BRINDLE_ART_DIR}/${name}.png" "${BRINDLE_ART_DIR}/${name}_2x.png")
endforeach()
list(APPEND BRINDLE_ART_FILES "${BRINDLE_ART_DIR}/gen_font9_copyright.txt")
add_custom_command(OUTPUT ${BRINDLE_ART_FILES}
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${BRINDLE_ART_DIR}"
  COMMAND brindleart "${BRINDLE_FONT_FILE}" "${BRINDLE_ART_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${BRINDLE_FONT_LICENCE}" "${BRINDLE_ART_DIR}/gen_font9_copyright.txt"
  DEPENDS brindleart "${BRINDLE_FONT_FILE}" "${BRINDLE_FONT_LICENCE}"
  COMMENT "Drawing Brindle's window art and rendering its font"
  VERBATIM)
add_custom_target(Brindle_Art ALL DEPENDS ${BRINDLE_ART_FILES})

# The version resource the log header and the instance info read ("Version"),
# written beside the art so it travels into every bundle with it; made from
# the project's version, so it cannot fall behind the binary.
file(CONFIGURE OUTPUT "${BRINDLE_ART_DIR}/${TAMBER_PRODUCT_ID}.version" CONTENT "${PROJECT_VERSION}")
