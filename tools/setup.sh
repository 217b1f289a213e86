#!/usr/bin/env bash
# Installs what the project needs (Debian packages, npm packages into the project) and builds it.
# Idempotent: a second run installs nothing and rebuilds only what changed.
#   tools/setup.sh [build-dir] [extra cmake args...]
# OSTREL_BUILD_TARGETS (blank-separated) builds only those targets instead of everything.
# When another apt or dpkg holds the package manager's lock, the install waits for it (at most
# OSTREL_APT_LOCK_WAIT seconds, 600 unless set) and says so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
shift || true

sudo_cmd=""
if [ "$(id -u)" != 0 ]; then sudo_cmd="sudo"; fi

missing=()
while read -r pkg; do
  case "$pkg" in ''|\#*) continue ;; esac
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < "$root/tools/debian-packages.txt"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  lock_wait=${OSTREL_APT_LOCK_WAIT:-600}
  # The check says who holds the lock; apt's own time-out covers a lock taken between check and call.
  apt_get() {
    "$root/tools/apt-lock-wait.sh" "$lock_wait"
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@"
  }
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The S3-compatible object store used by the tests and the simulator, installed into the project.
if [ -f "$root/tools/package.json" ] && [ ! -x "$root/tools/node_modules/.bin/s3rver" ]; then
  (cd "$root/tools" && npm install --no-audit --no-fund --loglevel=error >/dev/null)
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${OSTREL_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
targets=()
for t in ${OSTREL_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
