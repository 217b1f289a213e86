# Cross build for 64-bit ARM Linux on a Debian machine with the arm64 architecture added: the
# crossbuild-essential-arm64 compilers, the :arm64 development packages under the multiarch directories,
# and qemu-user to run what the build itself runs (the manual page's usage text, test discovery, ctest).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
# tools/cross.sh arm64 installs all of it and builds the package.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(OSTREL_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${OSTREL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${OSTREL_CROSS_TRIPLET}-g++)
# Libraries and CMake package files come from /usr/lib/aarch64-linux-gnu; headers shared by every
# architecture stay in /usr/include, where the cross compiler looks after its own directory.
set(CMAKE_LIBRARY_ARCHITECTURE ${OSTREL_CROSS_TRIPLET})
# pkg-config must read only the arm64 .pc files: the build machine's would name its own libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${OSTREL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(OSTREL_QEMU qemu-aarch64-static qemu-aarch64)
if(OSTREL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTREL_QEMU})
endif()

# dpkg-shlibdeps and CPack name the package's architecture after the target, not the build machine.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
