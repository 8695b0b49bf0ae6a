# Puts the page together: the template with the core's JavaScript and the worker's in
# a script element that the page hands to its worker. The HTML parser ends that element
# at the first "</script" and changes state at "<!--" in it, so neither may occur.
file(READ ${CORE} core)
file(READ ${WORKER} worker)
set(TARVELIN_WORKER "${core}\n${worker}")
string(TOLOWER "${TARVELIN_WORKER}" lower)
foreach(breaking "</script" "<!--")
  string(FIND "${lower}" "${breaking}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "The worker's script holds \"${breaking}\" at ${at}: it cannot be put in the page.")
  endif()
endforeach()
set(TARVELIN_VERSION ${VERSION})
configure_file(${TEMPLATE} ${PAGE} @ONLY)
