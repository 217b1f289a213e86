#!/usr/bin/env bash
# Waits, bounded, until no other process holds the package manager's locks, saying once that it waits and
# for whom. apt and dpkg take POSIX record locks on these files; /proc/locks lists the holders by inode,
# so the wait needs neither root nor a tool beyond coreutils and awk.
#   tools/apt-lock-wait.sh [seconds]      (default: OSTREL_APT_LOCK_WAIT, else 600)
# Exit status 0 once the locks are free, 1 when they are still held after the given time.
# OSTREL_APT_LOCK_FILES replaces the list of lock files (the script's test uses its own).
set -euo pipefail
limit=${1:-${OSTREL_APT_LOCK_WAIT:-600}}
files=${OSTREL_APT_LOCK_FILES:-"/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock"}

holder() {  # the PID holding one of the lock files, or nothing
  local f ino pid
  for f in $files; do
    [ -e "$f" ] || continue
    ino=$(stat -L -c %i "$f")
    # "1: POSIX  ADVISORY  WRITE 4711 08:01:1234 0 EOF"; waiters' lines have "->" and one more field.
    pid=$(awk -v ino="$ino" '$2 != "->" && $6 ~ (":" ino "$") { print $5; exit }' /proc/locks)
    if [ -n "$pid" ]; then echo "$pid $f"; return; fi
  done
}

start=$(date +%s)
said=0
while held=$(holder) && [ -n "$held" ]; do
  pid=${held%% *}
  waited=$(( $(date +%s) - start ))
  if [ "$said" = 0 ]; then
    name=$(ps -o args= -p "$pid" 2>/dev/null | cut -c1-60 || true)
    echo "setup: waiting for the package manager lock ${held#* }, held by process $pid (${name:-gone}), at most ${limit}s"
    said=1
  fi
  if [ "$waited" -ge "$limit" ]; then
    echo "setup: the package manager lock is still held by process $pid after ${limit}s; let it finish and run again" >&2
    exit 1
  fi
  sleep 1
done
if [ "$said" = 1 ]; then echo "setup: the package manager lock is free after $(( $(date +%s) - start ))s"; fi
