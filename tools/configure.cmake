# Build step "configure": writes ui/index.html from ui/splash.template.html and
# writes ui/accent.css. Run as: cmake [-DUI_DIR=dir] [-DOUT_DIR=dir] -P configure.cmake
# UI_DIR holds the template (default: ../ui beside this script); OUT_DIR
# receives the two files (default: UI_DIR).

set(PRODUCT_NAME "Larkspur")
set(SPLASH_SUBTITLE "Preparando el editor…")
set(PUBLISHER "Tinmouth Works")
set(SPLASH_FRAMES "[\"load0.png\",\"load1.png\",\"load2.png\",\"load3.png\",\"load4.png\"]")
set(ACCENT_COLOUR "#8FBF3A")

if(NOT DEFINED UI_DIR)
  get_filename_component(UI_DIR "${CMAKE_CURRENT_LIST_DIR}/../ui" ABSOLUTE)
endif()
if(NOT DEFINED OUT_DIR)
  set(OUT_DIR "${UI_DIR}")
endif()

# Writes only when the content differs, so the committed files keep their bytes;
# a touch still tells the build that the output is up to date.
function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      file(TOUCH_NOCREATE "${path}")
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

file(READ "${UI_DIR}/splash.template.html" page)
string(REPLACE "{{PRODUCT_NAME}}" "${PRODUCT_NAME}" page "${page}")
string(REPLACE "{{SPLASH_SUBTITLE}}" "${SPLASH_SUBTITLE}" page "${page}")
string(REPLACE "{{PUBLISHER}}" "${PUBLISHER}" page "${page}")
string(REPLACE "{{SPLASH_FRAMES}}" "${SPLASH_FRAMES}" page "${page}")

file(MAKE_DIRECTORY "${OUT_DIR}")
write_if_changed("${OUT_DIR}/index.html" "${page}")
write_if_changed("${OUT_DIR}/accent.css"
  "/* Generado por configure — acento por-herramienta */\n:root { --vdr-accent: ${ACCENT_COLOUR}; }\n")
