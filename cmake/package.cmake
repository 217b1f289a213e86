# The Debian package: `cmake --build build --target package` writes ostrel_<version>-<release>_<arch>.deb
# into the build directory. It installs the agent, its systemd unit, the configuration and environment
# files under /etc, and the manual page made from the agent's own usage text (a cross build runs the agent
# for that text through its toolchain's emulator).
set(OSTREL_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the package")
set(OSTREL_PACKAGE_MAINTAINER "Ostrel developers <dev@ostrel.invalid>" CACHE STRING "Package maintainer")
set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)
find_program(GZIP_PROGRAM gzip REQUIRED)

set(CPACK_PACKAGE_CONTACT "${OSTREL_PACKAGE_MAINTAINER}")
set(DEB_VERSION "${PROJECT_VERSION}-${OSTREL_PACKAGE_RELEASE}")
string(TIMESTAMP DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${pkg_src}/changelog.in ${pkg_out}/changelog.Debian @ONLY)

add_custom_command(
  OUTPUT ${pkg_out}/ostrel.1.gz
  COMMAND ${CMAKE_COMMAND} -DAGENT=$<TARGET_FILE:remote-ostrel> "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
          -DTEMPLATE=${pkg_src}/ostrel.1.in
          -DOUT=${pkg_out}/ostrel.1 -DVERSION=${PROJECT_VERSION} -P ${pkg_src}/manpage.cmake
  COMMAND ${GZIP_PROGRAM} -9nkf ${pkg_out}/ostrel.1
  DEPENDS remote-ostrel ${pkg_src}/ostrel.1.in ${pkg_src}/manpage.cmake
  COMMENT "Writing the ostrel(1) manual page from the agent's usage text")
add_custom_command(
  OUTPUT ${pkg_out}/changelog.Debian.gz
  COMMAND ${GZIP_PROGRAM} -9nkf ${pkg_out}/changelog.Debian
  DEPENDS ${pkg_out}/changelog.Debian)
add_custom_target(ostrel_package_files ALL DEPENDS ${pkg_out}/ostrel.1.gz ${pkg_out}/changelog.Debian.gz)

# A long-running network service: its relocations are resolved at start and then made read-only.
target_link_options(remote-ostrel PRIVATE LINKER:-z,relro LINKER:-z,now)

set(owner_only OWNER_READ OWNER_WRITE)
install(TARGETS remote-ostrel RUNTIME DESTINATION bin)
install(FILES ${pkg_out}/ostrel.1.gz DESTINATION share/man/man1)
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.Debian.gz ${PROJECT_SOURCE_DIR}/docs/handbook.md
        DESTINATION share/doc/ostrel)
install(FILES ${pkg_src}/lintian-overrides DESTINATION share/lintian/overrides RENAME ostrel)
install(FILES ${pkg_src}/ostrel.service DESTINATION /lib/systemd/system)
install(FILES ${pkg_src}/ostrel.conf DESTINATION /etc/ostrel PERMISSIONS ${owner_only})
install(FILES ${pkg_src}/ostrel.default DESTINATION /etc/default RENAME ostrel PERMISSIONS ${owner_only})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote test agent for the Tessvale API-testing service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Ostrel runs inside a customer's network so that Tessvale's API tests can
reach hosts the public service cannot. It polls the service for test steps,
sends each HTTP request itself while timing every phase of the exchange, runs
ping, nc and dig after network failures, and uploads the results.
.
The package runs the agent as the systemd service ostrel.service under a
dynamic user with a restricted sandbox.")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${OSTREL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The diagnostics after failed test requests.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iputils-ping, netcat-openbsd, dnsutils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_src}/conffiles ${pkg_src}/postinst ${pkg_src}/prerm ${pkg_src}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
