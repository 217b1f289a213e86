#!/usr/bin/env bash
# Cross-builds the agent for another architecture on this Debian machine and makes its Debian package:
# installs what is missing (the architecture in dpkg, Debian's cross compilers, the development packages
# of that architecture, qemu-user to run its binaries), configures a Release build with the toolchain file
# cmake/toolchain-ARCH.cmake, builds the agent and writes ostrel_<version>-<release>_ARCH.deb into the
# build directory. The package's Depends come from dpkg-shlibdeps over the ARCH libraries.
#   tools/cross.sh ARCH [build-dir] [extra cmake args...]        (ARCH: arm64; default build-ARCH)
# With OSTREL_CROSS_TESTS="dir ..." (directories under tests/, e.g. "ostrel/cookies") it also builds the
# unit tests of those directories, which ctest then runs through the emulator (their labels are the
# directories with "_" for "/").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-}
case "$arch" in
  arm64) triplet=aarch64-linux-gnu; qemu=qemu-aarch64-static ;;
  *) echo "cross: usage: tools/cross.sh arm64 [build-dir] [cmake args...]" >&2; exit 2 ;;
esac
shift
build=${1:-"$root/build-$arch"}
shift || true
toolchain="$root/cmake/toolchain-$arch.cmake"

sudo_cmd=""
if [ "$(id -u)" != 0 ]; then sudo_cmd="sudo"; fi
# Other installs may hold dpkg's lock at the same time: wait for it instead of failing.
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 "$@"; }

# The libraries the agent and its unit tests link, in their ARCH variants; nlohmann-json is headers only
# and shared by every architecture.
wanted=("crossbuild-essential-$arch" qemu-user-static dpkg-dev cmake pkg-config)
for lib in libcurl4-openssl-dev libssl-dev libpsl-dev zlib1g-dev libcpp-httplib-dev libgtest-dev libgmock-dev; do
  wanted+=("$lib:$arch")
done
wanted+=(nlohmann-json3-dev)
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "cross: installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then $sudo_cmd dpkg --add-architecture "$arch"; fi
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The package step runs `cpack` alone rather than the `package` target, which would first build every
# target, the tests included: only the agent and the package's generated files are needed for it.
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DOSTREL_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" --target remote-ostrel ostrel_package_files

# The binary is the target's: the cross compiler, not the build machine's, made it.
file -L "$build/ostrel" | grep -q 'ARM aarch64' || { file -L "$build/ostrel"; echo "cross: not an $arch binary" >&2; exit 1; }
"$qemu" "$build/ostrel" --version

rm -f "$build"/ostrel_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; echo "cross: cpack failed" >&2; exit 1; }
deb=$(ls "$build"/ostrel_*_"$arch".deb)
dpkg-deb -f "$deb" Package Version Architecture Depends
echo "cross: $deb ($(stat -c %s "$deb") bytes)"

if [ -n "${OSTREL_CROSS_TESTS:-}" ]; then
  # Test executables are named after their directory under tests/: tests/ostrel/cookies/x_test.cpp is
  # ostrel_cookies_x_test.
  targets=()
  for dir in $OSTREL_CROSS_TESTS; do
    [ -d "$root/tests/$dir" ] || { echo "cross: no test directory tests/$dir" >&2; exit 2; }
    for src in "$root/tests/$dir"/*_test.cpp; do targets+=("${dir//\//_}_$(basename "$src" .cpp)"); done
  done
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
fi
