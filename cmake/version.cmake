# The revision of the checkout at configure/build time; empty outside git.
set(OSTREL_VERSION_TEXT "${PROJECT_VERSION}")
add_custom_target(ostrel_revision
  COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR} -DOUT=${PROJECT_BINARY_DIR}/generated/build_revision.h
          -P ${PROJECT_SOURCE_DIR}/cmake/write_revision.cmake
  BYPRODUCTS ${PROJECT_BINARY_DIR}/generated/build_revision.h)
