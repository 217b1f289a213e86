#!/usr/bin/env bash
# Builds the Debian package and tries it on this machine: lintian, install, version and manual page, the
# unit checked offline, the installed agent started as the unit's ExecStart line starts it (its user,
# capabilities, directories, credential and environment file) against the service simulator for one
# step, then removal and purge, which must leave behind only what Debian policy keeps. Runs as root; the
# package is purged again on every way out.
#   tools/package-test.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
[ "$(id -u)" = 0 ] || { echo "package-test: must run as root (it installs and purges the package)" >&2; exit 2; }
unit=/lib/systemd/system/ostrel.service
start=$(date +%s)

step() { echo "-- $*"; }
fail() { echo "package-test: FAILED: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' ostrel 2>/dev/null | grep -qv 'not-installed'; }
# Every path on the system whose name holds "ostrel", outside this checkout and the test's own files.
# man-db's cache of formatted pages is left out: viewing a page (systemd-analyze verify does) fills it,
# and man-db's daily job clears pages whose source is gone.
ostrel_paths() {
  find /etc /usr /var /run /opt /srv -xdev \( -path "$root" -o -path "$work" -o -path /var/cache/man \) -prune \
    -o -name '*ostrel*' -print 2>/dev/null | sort
}

if installed; then fail "an ostrel package is already installed here; purge it first (dpkg -P ostrel)"; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-package-XXXXXX")
chmod 711 "$work"
pids=()
cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if installed; then dpkg -P ostrel >/dev/null 2>&1 || true; fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "package"
"$root/tools/setup.sh" "$build"
rm -f "$build"/ostrel_*.deb
cmake --build "$build" --target package >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$build"/ostrel_*.deb)
dpkg-deb -f "$deb" Package Version Architecture Depends
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}'

step "lintian"
lint_rc=0
lintian --fail-on error -I --pedantic --show-overrides "$deb" >"$work/lintian.txt" 2>&1 || lint_rc=$?
grep -v '^running with root privileges' "$work/lintian.txt" || true
[ "$lint_rc" = 0 ] || fail "lintian reports errors"

ostrel_paths >"$work/paths.before"

step "dpkg -i"
dpkg -i "$deb"
ver=$(ostrel --version)
echo "$ver"
grep -qx "Version is $(dpkg-deb -f "$deb" Version | sed 's/-[^-]*$//')" <<<"$ver" || fail "ostrel --version: $ver"
man -w ostrel
[ "$(man -w ostrel)" = /usr/share/man/man1/ostrel.1.gz ] || fail "man -w ostrel"
# The manual page is written from the usage text at build time: both must name the same options.
help_opts=$({ ostrel --help 2>&1 || true; } | sed -n 's/^ *\(-[a-z], \)\{0,1\}--\([a-z0-9-]*\).*/\2/p' | sort)
man_opts=$(zcat /usr/share/man/man1/ostrel.1.gz | sed -n 's/^\\fB\\-[^\\]*\\fR, //; s/^\\fB\\-\\-\([a-z0-9\\-]*\)\\fR.*/\1/p' |
  sed 's/\\-/-/g' | sort)
[ -n "$help_opts" ] && [ "$help_opts" = "$man_opts" ] || fail "manual page and --help list different options"
echo "manual page lists the $(wc -l <<<"$help_opts") options of --help"
stat -c '%a %U:%G %n' /etc/ostrel/ostrel.conf /etc/default/ostrel
[ "$(stat -c %a /etc/ostrel/ostrel.conf)/$(stat -c %a /etc/default/ostrel)" = 600/600 ] || fail "file modes under /etc"

step "systemd-analyze verify (offline: no running systemd is needed)"
out=$(systemd-analyze verify "$unit" 2>&1) || { echo "$out"; fail "systemd-analyze verify"; }
[ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify has warnings"; }
echo "no findings"

step "systemd-analyze security (offline)"
systemd-analyze security --offline=true "$unit" >"$work/security.txt" 2>&1 || true
grep '✗' "$work/security.txt" || true
exposure=$(sed -n 's/.*Overall exposure level for ostrel.service: \([0-9.]*\).*/\1/p' "$work/security.txt")
grep 'Overall exposure level' "$work/security.txt"
[ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e < 3.0) }' || fail "exposure ${exposure:-unknown} is not below 3.0"

step "the installed agent as the unit starts it, against the simulator, for one step"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
sim_port=$(free_port)
cat >"$work/scenario.json" <<'EOF'
{"items": [{"id": "package", "step": 1, "_expect": {"status": 200}, "note": "one step through the installed agent",
  "request": {"method": "GET", "url": "http://127.0.0.1:{{SIM_PORT}}/sim/status", "headers": {},
              "meta": {"bucket_id": "bucket-package", "organization_id": "org-package"}}}]}
EOF
"$root/tools/ostrel-sim" --scenario "$work/scenario.json" --results "$work/results.jsonl" --port "$sim_port" \
  --port-file "$work/sim.port" --var "SIM_PORT=$sim_port" >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/sim.port" ] && break; sleep 0.1; done
[ -s "$work/sim.port" ] || { cat "$work/sim.log"; fail "the simulator did not start"; }

# What an administrator does: the service address in the configuration file, token and team in the
# environment file.
echo "api-host=http://127.0.0.1:$sim_port" >>/etc/ostrel/ostrel.conf
cat >>/etc/default/ostrel <<'EOF'
OSTREL_TOKEN=sim-token
OSTREL_TEAM_ID=sim-team
OSTREL_AGENT_ID=0f6f3c1e-8a2b-4c5d-9e7f-1a2b3c4d5e6f
EOF

# systemd's part, done by hand: a user of the dynamic range, the unit's directories under a scratch
# root in place of /run, /var/cache and /var/lib, the credential copied for that user, the environment
# file's variables, the specifiers and variables of ExecStart expanded, the ambient capabilities, no new
# privileges and the unit's file-creation mask. The file-system sandbox itself needs a running systemd.
uid=61234
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
python3 - "$unit" "$work/sandbox" "$uid" >"$work/exec.args" <<'PY'
import os, shlex, sys
unit, top, uid = sys.argv[1], sys.argv[2], int(sys.argv[3])
keys = {}
for line in open(unit, encoding="utf-8"):
    line = line.strip()
    if line and not line.startswith(("#", "[")):
        k, _, v = line.partition("=")
        keys.setdefault(k, []).append(v)
dirs = {"RuntimeDirectory": "run", "CacheDirectory": "cache", "StateDirectory": "state"}
roots = {k: os.path.join(top, d) for k, d in dirs.items()}
creds = os.path.join(top, "credentials")
for key, base in roots.items():
    for name in " ".join(keys.get(key, [])).split():
        path = base
        for part in name.split("/"):
            path = os.path.join(path, part)
            os.makedirs(path, mode=0o755, exist_ok=True)
            os.chown(path, uid, uid)
os.makedirs(creds, mode=0o500)
for value in keys.get("LoadCredential", []):
    name, _, source = value.partition(":")
    target = os.path.join(creds, name)
    with open(source, "rb") as src, open(target, "wb") as dst:
        dst.write(src.read())
    os.chmod(target, 0o400)
    os.chown(target, uid, uid)
os.chown(creds, uid, uid)
env = {}
for value in keys.get("EnvironmentFile", []):
    path = value.lstrip("-")
    if os.path.exists(path):
        for line in open(path, encoding="utf-8"):
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                k, _, v = line.partition("=")
                env[k.strip()] = v.strip()
specifiers = {"%d": creds, "%t": roots["RuntimeDirectory"], "%C": roots["CacheDirectory"],
              "%S": roots["StateDirectory"], "%%": "%"}
argv = []
for word in shlex.split(keys["ExecStart"][-1]):
    for k, v in specifiers.items():
        word = word.replace(k, v)
    while "${" in word:
        a = word.index("${"); b = word.index("}", a)
        word = word[:a] + env.get(word[a + 2:b], "") + word[b + 1:]
    argv.append(word)
caps = " ".join(keys.get("AmbientCapabilities", [])).lower().replace("cap_", "")
env.update({"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "CREDENTIALS_DIRECTORY": creds})
out = ["env", "-i"] + ["%s=%s" % kv for kv in sorted(env.items())]
out += ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--no-new-privs"]
if caps:
    plus = ",".join("+" + c for c in caps.split())
    out += ["--inh-caps=" + plus, "--ambient-caps=" + plus, "--bounding-set=-all," + plus]
else:
    out += ["--bounding-set=-all"]
print("\0".join(out + argv), end="")
PY
mapfile -d '' exec_args <"$work/exec.args"
umask_unit=$(sed -n 's/^UMask=//p' "$unit")
printf '%q ' "${exec_args[@]}" | sed -e 's/OSTREL_TOKEN=[^ ]*/OSTREL_TOKEN=.../' -e 's/--token=[^ ]*/--token=.../'
echo
(umask "${umask_unit:-0022}" && exec "${exec_args[@]}") >"$work/agent.log" 2>&1 &
agent_pid=$!
pids+=($agent_pid)

# The capability kept for ping is enough for it under the same user, without file capabilities.
ping_args=()
for a in "${exec_args[@]}"; do [ "$a" = /usr/bin/ostrel ] && break; ping_args+=("$a"); done
"${ping_args[@]}" ping -c 1 -W 5 127.0.0.1 >"$work/ping.log" 2>&1 || { cat "$work/ping.log"; fail "ping as the service"; }
grep -h 'packets transmitted' "$work/ping.log"

status() { python3 -c 'import json,sys,urllib.request; print(json.dumps(json.load(urllib.request.urlopen(sys.argv[1], timeout=5))))' \
  "http://127.0.0.1:$sim_port/sim/status"; }
done_=0
for _ in $(seq 120); do
  if status | grep -q '"done": true'; then done_=1; break; fi
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.5
done
[ "$done_" = 1 ] || { cat "$work/agent.log"; fail "the step did not come back: $(status)"; }
pidfile=$(printf '%s\n' "${exec_args[@]}" | sed -n 's/^--pidfile=//p')
[ "$(cat "$pidfile")" = "$agent_pid" ] || fail "PID file $pidfile does not hold $agent_pid"
[ "$(stat -c %u "$pidfile")" = "$uid" ] || fail "PID file not owned by the service user"
kill -TERM "$agent_pid"
agent_rc=0
for _ in $(seq 300); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
wait "$agent_pid" || agent_rc=$?
[ "$agent_rc" = 0 ] || { cat "$work/agent.log"; fail "the agent ended with status $agent_rc after SIGTERM"; }
[ ! -e "$pidfile" ] || fail "PID file left behind after SIGTERM"
grep -E 'Starting Remote Ostrel|Shutting down' "$work/agent.log"
python3 "$root/tools/sim/summary.py" "$work/scenario.json" "$work/results.jsonl" "$(status)" --check ||
  fail "the step's result"

step "enable the unit, then dpkg -r: the configuration files stay, and an unsent batch is named"
systemctl enable ostrel.service 2>&1 || true
# Where the unit's state directory holds the spool on a host (purge removes it).
spool=/var/lib/ostrel/spool
[ -d /var/lib/private/ostrel/spool ] && spool=/var/lib/private/ostrel/spool
mkdir -p "$spool"
printf 'not sent yet' > "$spool/1-1.sim-team.gz"
dpkg -r ostrel 2>&1 | tee "$work/remove.log"
grep -q "holds 1 result batches the service has not acknowledged" "$work/remove.log" ||
  fail "dpkg -r did not warn about the batch left in $spool"
for f in /usr/bin/ostrel "$unit" /usr/share/man/man1/ostrel.1.gz; do [ ! -e "$f" ] || fail "$f left after dpkg -r"; done
[ -f /etc/ostrel/ostrel.conf ] && [ -f /etc/default/ostrel ] || fail "configuration files removed by dpkg -r"
dpkg-query -W -f='${Status}\n' ostrel
echo "left after dpkg -r:"
comm -13 "$work/paths.before" <(ostrel_paths)

step "dpkg -P: nothing is left"
dpkg -P ostrel
! installed || fail "still known to dpkg after dpkg -P"
left=$(comm -13 "$work/paths.before" <(ostrel_paths))
[ -z "$left" ] || { echo "$left"; fail "left after dpkg -P"; }
echo "nothing left"
echo "package-test: passed in $(( $(date +%s) - start ))s (exposure $exposure)"
