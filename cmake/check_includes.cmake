# Fails when a file of the package in DIR includes a header of a package not in ALLOWED.
#   cmake -DSRC=<src dir> -DDIR=<package dir> -DALLOWED=<dir>,<dir>,... -P check_includes.cmake
# A quoted include names a package when its directory is one under SRC ("ostrel/spool/x.h"); system
# headers and generated ones ("build_revision.h") are no package's.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" allowed "${ALLOWED}")
file(GLOB_RECURSE files ${DIR}/*.h ${DIR}/*.cpp)
set(wrong "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    get_filename_component(dir "${header}" DIRECTORY)
    if(dir AND IS_DIRECTORY "${SRC}/${dir}" AND NOT dir IN_LIST allowed)
      string(APPEND wrong "\n  ${file}: \"${header}\"")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "Includes of packages this one does not link (links only point down):${wrong}")
endif()
