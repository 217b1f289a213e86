#!/usr/bin/env bash
# Builds the agent and runs it. Without arguments it shows the version and the options; with
# arguments they are passed to the agent (for a real account: --token=... --team-id=...).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh" "$root/build"
if [ $# -eq 0 ]; then
  "$root/build/ostrel" --version
  exec "$root/build/ostrel" -h || true
fi
exec "$root/build/ostrel" "$@"
