#!/usr/bin/env bash
# The agent's main job. Without arguments: install what is missing, build the agent, and run it against the
# local service simulator and real loopback targets, then print the summary of every step.
#   tools/run.sh [--keep] [--check]     the demo; --keep keeps its folder (agent log, result items)
#   tools/run.sh --token=... --team-id=... [agent options]     the agent itself, against a real account
# Only the agent is built here (the simulator and the demo's targets need no build); tools/test.sh builds
# the tests and benchmarks in the same build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
demo=1
for a in "$@"; do
  case "$a" in --keep|--check) ;; *) demo=0 ;; esac
done
OSTREL_BUILD_TARGETS=remote-ostrel "$root/tools/setup.sh" "$root/build"
if [ "$demo" = 1 ]; then
  exec "$root/tools/sim/demo.sh" --build-dir "$root/build" "$@"
fi
exec "$root/build/ostrel" "$@"
