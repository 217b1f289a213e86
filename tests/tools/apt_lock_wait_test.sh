#!/usr/bin/env bash
# tools/apt-lock-wait.sh against a real POSIX lock (the kind apt and dpkg take) held by a process started
# here: free at once when nobody holds it, gives up with exit 1 after its bound, and returns as soon as the
# holder lets go, having said once whom it waits for.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/apt-lock-wait-XXXXXX")
holder=""
launcher=""
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; wait "$launcher" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && sed "s|^|$(basename "$f"): |" "$f" >&2; done; exit 1; }
until_true() {  # seconds, command...: polls the condition, bounded
  local end=$(( $(date +%s) + $1 )); shift
  until "$@"; do [ "$(date +%s)" -lt "$end" ] || return 1; sleep 0.05; done
}

export OSTREL_APT_LOCK_FILES="$work/absent $work/lock-frontend"
: > "$work/lock-frontend"

# Nobody holds it: no output, exit 0.
"$root/tools/apt-lock-wait.sh" 5 > "$work/free.out" 2> "$work/free.err" || fail "a free lock was not free"
[ ! -s "$work/free.out" ] && [ ! -s "$work/free.err" ] || fail "a free lock printed something"

# A process holds a write lock on the file, as dpkg does, until it is killed (or two minutes pass). It
# writes its own PID once it holds the lock: a launcher in front of python3 may run it as a child.
python3 - "$work/lock-frontend" "$work/held" <<'PY' &
import fcntl, os, sys, time
f = open(sys.argv[1], "w")
fcntl.lockf(f, fcntl.LOCK_EX)
with open(sys.argv[2] + ".tmp", "w") as out:
    out.write(str(os.getpid()))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
time.sleep(120)
PY
launcher=$!
until_true 20 test -s "$work/held" || fail "the holder did not take the lock"
holder=$(cat "$work/held")

# Held past the bound: exit 1, after saying whom it waited for.
rc=0
"$root/tools/apt-lock-wait.sh" 1 > "$work/bound.out" 2> "$work/bound.err" || rc=$?
[ "$rc" = 1 ] || fail "held past the bound: exit status $rc, expected 1"
grep -q "waiting for the package manager lock $work/lock-frontend, held by process $holder .*at most 1s" \
  "$work/bound.out" || fail "no waiting line naming the lock and its holder"
grep -q "still held by process $holder after 1s" "$work/bound.err" || fail "no give-up line"

# Released while it waits: it returns 0 soon after.
"$root/tools/apt-lock-wait.sh" 120 > "$work/release.out" 2> "$work/release.err" &
waiter=$!
until_true 20 grep -q "waiting for the package manager lock" "$work/release.out" || fail "the waiter did not say it waits"
kill "$holder"; wait "$launcher" 2>/dev/null || true; holder=""
until_true 20 grep -q "lock is free after" "$work/release.out" || fail "the waiter did not see the lock released"
wait "$waiter" || fail "the waiter ended with exit status $?"
[ "$(grep -c 'waiting for' "$work/release.out")" = 1 ] || fail "the waiting line was repeated"
echo "apt-lock-wait: ok"
