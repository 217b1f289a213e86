#!/usr/bin/env bash
# The agent's main job. Without arguments: install what is missing, build, and run the agent against the
# local service simulator and real loopback targets, then print the summary of every step.
# With arguments: build and run the agent with them (a real account: --token=... --team-id=...).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh" "$root/build"
if [ $# -eq 0 ]; then
  exec "$root/tools/sim/demo.sh" --build-dir "$root/build"
fi
exec "$root/build/ostrel" "$@"
