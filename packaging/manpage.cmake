# Writes the ostrel(1) manual page from the agent's own usage text, so that `man ostrel` and
# `ostrel --help` list the same options with the same help texts and defaults.
#   cmake -DAGENT=<built ostrel> -DTEMPLATE=<ostrel.1.in> -DOUT=<ostrel.1> -DVERSION=<text> [-DEMULATOR=<runner>]
#         -P manpage.cmake
# EMULATOR runs an agent built for another architecture (qemu-user in a cross build).
# The date comes from SOURCE_DATE_EPOCH when set, so that a rebuild of the same source gives the same page.
foreach(var AGENT TEMPLATE OUT VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${EMULATOR} ${AGENT} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE usage)
# A help request ends the agent with status 2 after writing the usage text to standard error.
if(NOT rc EQUAL 2 OR NOT usage MATCHES "^Usage of [^\n]+:\n")
  message(FATAL_ERROR "manpage.cmake: ${AGENT} --help gave status ${rc} and no usage text:\n${usage}${out}")
endif()

# Text for roff: a backslash is written as \e, and a line must not start with a control character.
function(roff_text in outvar)
  string(REPLACE "\\" "\\e" t "${in}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" t "${t}")
  set(${outvar} "${t}" PARENT_SCOPE)
endfunction()

# Lines are taken one by one from the text itself rather than through a CMake list, so that help texts
# may hold any character.
set(options "")
set(count 0)
set(rest "${usage}")
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n" nl)
  if(nl EQUAL -1)
    set(line "${rest}")
    set(rest "")
  else()
    string(SUBSTRING "${rest}" 0 ${nl} line)
    math(EXPR next "${nl} + 1")
    string(SUBSTRING "${rest}" ${next} -1 rest)
  endif()
  # "  -t, --token string   help" or "      --api-host string   help"; booleans carry no type word, and
  # at least two blanks separate the option from its help text.
  if(line MATCHES "^  -([^ ]), --([^ =]+)( (string|int))?  +(.*)$")
    string(REPLACE "-" "\\-" name "${CMAKE_MATCH_2}")
    set(head "\\fB\\-${CMAKE_MATCH_1}\\fR, \\fB\\-\\-${name}\\fR")
    set(type "${CMAKE_MATCH_4}")
    set(help "${CMAKE_MATCH_5}")
  elseif(line MATCHES "^      --([^ =]+)( (string|int))?  +(.*)$")
    string(REPLACE "-" "\\-" name "${CMAKE_MATCH_1}")
    set(head "\\fB\\-\\-${name}\\fR")
    set(type "${CMAKE_MATCH_3}")
    set(help "${CMAKE_MATCH_4}")
  else()
    continue()
  endif()
  if(NOT type STREQUAL "")
    string(APPEND head "=\\fI${type}\\fR")
  endif()
  roff_text("${help}" help)
  string(APPEND options ".TP\n${head}\n${help}\n")
  math(EXPR count "${count} + 1")
endwhile()
if(count EQUAL 0)
  message(FATAL_ERROR "manpage.cmake: no option found in the usage text of ${AGENT}:\n${usage}")
endif()

string(TIMESTAMP DATE "%Y-%m-%d" UTC)
set(OPTIONS "${options}")
configure_file(${TEMPLATE} ${OUT} @ONLY)
