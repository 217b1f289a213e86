#!/usr/bin/env bash
# Sets up, builds and runs every test. tools/test.sh [build-dir] [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
"$root/tools/setup.sh" "$@"
cd "$build"
ctest --output-on-failure --timeout 600 -j"$(nproc)" ${OSTREL_CTEST_ARGS:-}
