#!/usr/bin/env bash
# Proves a cross-built agent under emulation on this machine, bounded in time:
#   1. tools/cross.sh builds it and its Debian package, with the unit tests of the pure components, and
#      lintian checks the package;
#   2. the agent, run through qemu-user, does the README's demo against the native service simulator and
#      loopback targets (HTTP/1.1, HTTPS, HTTP/2, cookies, gzip, a refused connection with its diagnostics,
#      a multipart upload), and every step must come back with the outcome its scenario expects;
#   3. those unit tests run through the emulator under ctest;
#   4. when tools/image.sh is present, the container image of the package for that architecture.
#   tools/cross-test.sh [ARCH] [build-dir]        (ARCH: arm64)
# Runs as root when it has to install the cross toolchain.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-arm64}
build=${2:-"$root/build-$arch"}
case "$arch" in
  arm64) qemu=qemu-aarch64-static qemu_arch=aarch64 ;;
  *) echo "cross-test: unknown architecture $arch" >&2; exit 2 ;;
esac
start=$(date +%s)
step() { echo "-- $* ($(( $(date +%s) - start ))s)"; }
fail() { echo "cross-test: FAILED: $*" >&2; exit 1; }

# The components whose unit tests need nothing but the code itself (no loopback servers, no child
# processes): JSON, URLs and the other text helpers, cookies, the batcher, the spool's names and files.
unit_dirs="common/utils ostrel/cookies ostrel/batcher ostrel/spool"

step "cross build and package ($arch)"
OSTREL_CROSS_TESTS="$unit_dirs" "$root/tools/cross.sh" "$arch" "$build"
deb=$(ls "$build"/ostrel_*_"$arch".deb)

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-cross-XXXXXX")
trap 'rm -rf "$work"' EXIT

step "lintian"
lint_rc=0
lintian --fail-on error --pedantic "$deb" >"$work/lintian.txt" 2>&1 || lint_rc=$?
grep -v '^running with root privileges' "$work/lintian.txt" || true
[ "$lint_rc" = 0 ] || fail "lintian reports errors for the $arch package"

step "the demo, with the $arch agent under $qemu"
# The demo starts "<dir>/ostrel"; this one hands the arm64 binary to the emulator, which passes signals
# on to it, so the demo's SIGTERM at the end reaches the agent.
mkdir "$work/bin"
printf '#!/bin/sh\nexec %s %q "$@"\n' "$(command -v "$qemu")" "$build/ostrel" >"$work/bin/ostrel"
chmod +x "$work/bin/ostrel"
[ -x "$root/tools/node_modules/.bin/s3rver" ] || (cd "$root/tools" && npm install --no-audit --no-fund --loglevel=error >/dev/null)
"$root/tools/sim/demo.sh" --build-dir "$work/bin" --check || fail "the demo under emulation"

step "unit tests under $qemu"
labels=$(for d in $unit_dirs; do printf '%s|' "${d//\//_}"; done)
ctest --test-dir "$build" -L "^(${labels%|})\$" -j"$(nproc)" --timeout 300 --output-on-failure ||
  fail "unit tests under emulation"

# A container runs its programs as the kernel finds them: an $arch image needs a binfmt_misc entry that
# hands $arch binaries to qemu (qemu-user-static's, with the interpreter opened once at registration, so
# that it works inside the container's root too).
binfmt() {
  local entry=/proc/sys/fs/binfmt_misc/qemu-$qemu_arch
  [ -e "$entry" ] && return 0
  [ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
  /lib/systemd/systemd-binfmt "/usr/lib/binfmt.d/qemu-$qemu_arch.conf" 2>/dev/null || true
  [ -e "$entry" ]
}

if [ -x "$root/tools/image.sh" ]; then
  version=$(dpkg-deb -f "$deb" Version | sed 's/-[^-]*$//')
  image=localhost/ostrel:$version-$arch
  step "container image $image"
  "$root/tools/image.sh" --arch "$arch" --deb "$deb" --tag "$image" || fail "the $arch image"
  if ! command -v runc >/dev/null; then
    echo "no runc here: the image's agent is not started"
  elif binfmt; then
    conf="$work/containers.conf"
    printf '[containers]\ndefault_ulimits = []\n' >"$conf"
    out=$(CONTAINERS_CONF=$conf podman --runtime runc --cgroup-manager=cgroupfs run --rm --network=none \
      --entrypoint /usr/bin/ostrel "$image" --version 2>/dev/null) || fail "the agent in $image does not start"
    grep -qx "Version is $version" <<<"$out" || fail "the agent in $image: $out"
    echo "the agent in $image starts under emulation: $(head -1 <<<"$out")"
  else
    echo "no binfmt_misc entry for $qemu_arch here: the image's agent is not started"
  fi

  # One name for both architectures: a manifest list of this machine's image and the $arch one, written
  # as an OCI layout under the version's tag (skopeo copy --all oci:DIR:TAG docker://REGISTRY/ostrel:TAG).
  native=localhost/ostrel:$version
  step "manifest list of $native and $image"
  podman image exists "$native" || "$root/tools/image.sh" || fail "the $(dpkg --print-architecture) image"
  list=localhost/ostrel-multiarch:$version
  podman manifest rm "$list" >/dev/null 2>&1 || true
  podman manifest create "$list" >/dev/null
  podman manifest add "$list" "containers-storage:$native" >/dev/null
  podman manifest add "$list" "containers-storage:$image" >/dev/null
  rm -rf "$build/image-oci"
  podman manifest push --quiet --all "$list" "oci:$build/image-oci:$version" || fail "writing the manifest list"
  platforms=$(podman manifest inspect "$list" |
    python3 -c 'import json,sys; print(" ".join(sorted(m["platform"]["architecture"] for m in json.load(sys.stdin)["manifests"])))')
  [ "$platforms" = "$(printf '%s\n' "$(dpkg --print-architecture)" "$arch" | sort | xargs)" ] ||
    fail "the manifest list holds $platforms"
  echo "manifest list $list ($platforms) written to $build/image-oci as $version"
  echo "image $image: $(( $(podman image inspect --format '{{.Size}}' "$image") / 1000000 )) MB"
fi

echo "cross-test: passed in $(( $(date +%s) - start ))s; package $(basename "$deb"), $(stat -c %s "$deb") bytes"
