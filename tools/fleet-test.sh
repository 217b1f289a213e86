#!/usr/bin/env bash
# A fleet of agents on the Kubernetes manifests, proven with real parts: builds the image (tools/image.sh),
# renders deploy/kubernetes with kubectl kustomize and validates every object offline against the API's
# schemas, then runs the StatefulSet's pod template under podman (kube play) as three agents against the
# service simulator on the host's network, so that all traffic stays on loopback:
#   1. 300 items spread over the three agents, each delivered exactly once;
#   2. a rolling restart during a run (each agent stopped with SIGTERM, then started again): nothing lost
#      or duplicated, each stop within the pod's termination grace period;
#   3. the service away: /readyz turns 503 while /healthz stays 200, and 200 again once it is back;
#   4. one agent killed with SIGKILL while uploads fail, started again on its volume: the results in its
#      spool are delivered;
#   5. one agent in a network namespace of its own with the ping sysctl, as the manifests run it (non-root,
#      read-only root, no capability): nc diagnostics for a refused target, and ping as the agent's user.
# Prometheus scrapes the agents throughout; the alert rules pass promtool's tests and every query of the
# Grafana dashboard returns data. Runs as root; removes its pods, volumes and processes on every way out.
#   tools/fleet-test.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
[ "$(id -u)" = 0 ] || { echo "fleet-test: must run as root (podman's image store and pods)" >&2; exit 2; }
start=$(date +%s)
fleet="python3 $root/tools/fleet/fleet.py"
step() { echo "-- $* ($(( $(date +%s) - start ))s)"; }
fail() { echo "fleet-test: FAILED: $*" >&2; exit 1; }

command -v kubectl >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
  --no-install-recommends kubernetes-client >/dev/null
[ -d "$root/tools/node_modules/kubernetes-models" ] ||
  (cd "$root/tools" && npm install --no-audit --no-fund --loglevel=error >/dev/null)

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-fleet-XXXXXX")
chmod 755 "$work"
export CONTAINERS_CONF=$work/containers.conf
# Setting RLIMIT_NOFILE or RLIMIT_NPROC needs CAP_SYS_RESOURCE, which these machines withhold.
printf '[containers]\ndefault_ulimits = []\n' >"$CONTAINERS_CONF"
pm() { podman --runtime runc --cgroup-manager=cgroupfs "$@"; }
run_id=f$$
pids=() plays=() volumes=()
cleanup() {
  local rc=$?
  for f in "${plays[@]}"; do pm kube down "$f" >/dev/null 2>&1 || true; done
  for v in "${volumes[@]}"; do pm volume rm -f "$v" >/dev/null 2>&1 || true; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ $rc != 0 ] && [ -d "$work" ]; then
    for f in "$work"/*.log; do [ -s "$f" ] && { echo "== $f"; tail -n 30 "$f"; }; done
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# N distinct free loopback ports, comma-separated (all held open until each is chosen).
free_ports() {
  python3 -c 'import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(",".join(str(s.getsockname()[1]) for s in socks))' "$1"
}
# Waits until the command succeeds: at most $1 seconds, polling every 0.2 s. The command runs anew each
# time, so a condition that reads a value is a function, not a test of a value substituted once.
until_ok() {
  local limit=$1; shift
  local end=$(( $(date +%s) + limit ))
  until "$@"; do [ "$(date +%s)" -lt "$end" ] || return 1; sleep 0.2; done
}
code() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$1" || true; }
answers() { [ "$(code "$1")" = "$2" ]; }  # URL STATUS
now() { date +%s.%N; }
since() { python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(now)"; }

step "image"
OSTREL_BUILD_DIR=$build "$root/tools/image.sh" | tee "$work/image.out"
image=$(sed -n 's/^image \([^ ]*\) .*/\1/p' "$work/image.out")
[ -n "$image" ] || fail "tools/image.sh named no image"

step "render and validate the manifests"
validate() {
  kubectl kustomize "$1" >"$work/rendered.yaml"
  $fleet json "$work/rendered.yaml" | (cd "$root/tools" && node k8s-validate.mjs) || fail "invalid objects from $1"
}
validate "$root/deploy/kubernetes/base"
for overlay in "$root"/deploy/kubernetes/overlays/*/; do echo "$overlay"; validate "$overlay"; done

# The test's overlay: the service address of the simulator, the simulator's credentials in the Secret,
# the image just built. Everything else is the base as it ships.
IFS=, read -r sim_port prom_port m0 m1 m2 <<<"$(free_ports 5)"
ports=$m0,$m1,$m2
mport=("$m0" "$m1" "$m2")
cp -r "$root/deploy/kubernetes/base" "$work/base"
mkdir "$work/overlay"
printf 'api-host=http://127.0.0.1:%s\nthreads=4\nlog-format=json\n' "$sim_port" >"$work/overlay/ostrel.conf"
cat >"$work/overlay/kustomization.yaml" <<EOF
bases:
  - ../base
configMapGenerator:
  - name: ostrel-config
    behavior: replace
    files:
      - ostrel.conf
secretGenerator:
  - name: ostrel-credentials
    literals:
      - token=sim-token
      - team-id=sim-team
images:
  - name: ostrel
    newName: ${image%:*}
    newTag: "${image##*:}"
EOF
validate "$work/overlay"
grace=$(python3 -c 'import sys, yaml
d = [o for o in yaml.safe_load_all(open(sys.argv[1])) if o and o["kind"] == "StatefulSet"][0]
print(d["spec"]["template"]["spec"]["terminationGracePeriodSeconds"])' "$work/rendered.yaml")

step "loopback target and Prometheus"
cat >"$work/target.py" <<'PY'
import sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path.startswith("/slow"): time.sleep(2)
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"ok")
s = ThreadingHTTPServer(("127.0.0.1", 0), H); s.daemon_threads = True
open(sys.argv[1] + ".tmp", "w").write(str(s.server_address[1]))
import os; os.replace(sys.argv[1] + ".tmp", sys.argv[1])
s.serve_forever()
PY
python3 "$work/target.py" "$work/target.port" >"$work/target.log" 2>&1 &
pids+=($!)
until_ok 10 test -s "$work/target.port" || fail "the target did not start"
target=http://127.0.0.1:$(cat "$work/target.port")

mkdir "$work/prometheus"
cat >"$work/prometheus/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $root/deploy/prometheus/ostrel-alerts.yml
scrape_configs:
  - job_name: ostrel
    static_configs:
      - targets: ['127.0.0.1:${mport[0]}', '127.0.0.1:${mport[1]}', '127.0.0.1:${mport[2]}']
EOF
prometheus --config.file="$work/prometheus/prometheus.yml" --storage.tsdb.path="$work/prometheus/data" \
  --web.listen-address="127.0.0.1:$prom_port" --log.level=warn >"$work/prometheus.log" 2>&1 &
pids+=($!)

step "three agents from the StatefulSet's pod template (podman kube play, host network)"
$fleet pods "$work/rendered.yaml" "$work" --replicas 3 --ports "$ports" --name-suffix="-$run_id"
agents=(ostrel-$run_id-0 ostrel-$run_id-1 ostrel-$run_id-2)
for a in "${agents[@]}"; do
  # The claim of the StatefulSet's volumeClaimTemplate as podman's named volume, owned by the pod's
  # fsGroup as the kubelet makes it.
  pm volume create "spool-$a" >/dev/null
  volumes+=("spool-$a")
  chown 10001:10001 "$(pm volume inspect -f '{{.Mountpoint}}' "spool-$a")"
done
plays+=("$work/pods.yaml")
# podman keeps each ConfigMap as a volume of that name, which kube down leaves behind.
mapfile -t -O "${#volumes[@]}" volumes < <(python3 -c 'import sys, yaml
for d in yaml.safe_load_all(open(sys.argv[1])): print(d["metadata"]["name"])' "$work/configmap.yaml")
pm kube play --configmap "$work/configmap.yaml" "$work/pods.yaml" >"$work/play.log" 2>&1 ||
  { cat "$work/play.log"; fail "podman kube play"; }
# podman logs an error for each probe it cannot hand to systemd (none runs here); the test probes itself.
ctr() { echo "$1-ostrel"; }
for i in 0 1 2; do
  until_ok 60 answers "http://127.0.0.1:${mport[$i]}/healthz" 200 ||
    { pm logs "$(ctr "${agents[$i]}")" 2>&1 | grep -E 'metrics|FATAL|Starting' | tail -5; curl -sv "http://127.0.0.1:${mport[$i]}/healthz"
      fail "${agents[$i]} did not answer /healthz"; }
done

sim_pid=""
sim_start() {  # NAME [ostrel-sim options]: a simulator on the agents' service port
  local name=$1; shift
  rm -f "$work/sim.port"
  python3 "$root/tools/ostrel-sim" --scenario "$work/$name.json" --results "$work/$name.jsonl" --port "$sim_port" \
    --port-file "$work/sim.port" "$@" >"$work/$name.log" 2>&1 &
  sim_pid=$!
  pids+=($sim_pid)
  until_ok 10 test -s "$work/sim.port" || fail "the simulator for $name did not start"
}
sim_stop() { kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; }
sim_status() { curl -s --max-time 5 "http://127.0.0.1:$sim_port/sim/status"; }
sim_field() { sim_status | python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])" 2>/dev/null; }
sim_done() { [ "$(sim_field done)" = True ]; }
received_at_least() { [ "$(sim_field received)" -ge "$1" ] 2>/dev/null; }
control() { curl -s --max-time 5 -X POST -d "$1" "http://127.0.0.1:$sim_port/sim/control" >/dev/null; }
# Offered, delivered, duplicated and lost items of a phase; fails on any loss, duplicate or violation.
check_phase() {
  local t; t=$($fleet tally "$work/$1.json" "$work/$1.jsonl")
  echo "$1: $t"
  python3 -c 'import json,sys; t=json.loads(sys.argv[1]); sys.exit(t["lost"] or t["duplicated"] or t["foreign"])' "$t" ||
    fail "$1: results lost, duplicated or foreign"
  [ "$(sim_field violations)" = "[]" ] || fail "$1: the simulator rejected agent traffic: $(sim_status)"
}
executed_by() { pm logs "$(ctr "$1")" 2>&1 | $fleet executed "$2"; }

step "1: 300 items over three agents, each delivered once"
$fleet scenario "$work/p1.json" p1 300 "$target/fast"
sim_start p1 --batch 10
until_ok 120 sim_done || fail "p1 not delivered: $(sim_status)"
check_phase p1
total=0
for a in "${agents[@]}"; do
  n=$(executed_by "$a" p1 | wc -l)
  echo "$a ran $n items"
  [ "$n" -gt 0 ] || fail "$a ran no item of p1"
  total=$((total + n))
done
[ "$total" = 300 ] || fail "the agents ran $total items of p1 instead of 300 (some ran twice)"
# Sizing figures for the manifests' requests and limits: CPU since start (start-up and idle polling
# included) per step run, and the peak resident memory, of each agent.
for a in "${agents[@]}"; do
  pid=$(pm inspect -f '{{.State.Pid}}' "$(ctr "$a")")
  n=$(executed_by "$a" p1 | wc -l)
  python3 - "$pid" "$n" "$a" <<'PY'
import os, sys
pid, n, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
fields = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
hwm = [l.split()[1] for l in open("/proc/%s/status" % pid) if l.startswith("VmHWM")][0]
print("sizing %s: %d steps, %.0f ms CPU (%.2f ms per step), peak RSS %.1f MiB" % (name, n, cpu * 1000, cpu * 1000 / n, int(hwm) / 1024))
PY
done
sim_stop

step "2: rolling restart during a run"
$fleet scenario "$work/p2.json" p2 300 "$target/slow"
sim_start p2 --batch 4
until_ok 60 received_at_least 30 || fail "p2 did not start: $(sim_status)"
for i in 0 1 2; do
  c=$(ctr "${agents[$i]}")
  t0=$(now)
  pm stop -t "$grace" "$c" >/dev/null 2>>"$work/podman.log"
  took=$(since "$t0")
  rc=$(pm inspect -f '{{.State.ExitCode}}' "$c")
  echo "${agents[$i]}: stopped by SIGTERM in ${took}s with status $rc"
  [ "$rc" = 0 ] || fail "${agents[$i]} ended with status $rc after SIGTERM"
  python3 -c "import sys; sys.exit(not float('$took') < $grace)" || fail "${agents[$i]} stop took ${took}s"
  pm start "$c" >/dev/null 2>>"$work/podman.log"
  until_ok 60 answers "http://127.0.0.1:${mport[$i]}/readyz" 200 || fail "${agents[$i]} not ready again"
done
[ "$(sim_field done)" = False ] || fail "p2 ended before the rolling restart did: make its items slower"
echo "rolling restart over, $(sim_field received) of 300 results in"
until_ok 180 sim_done || fail "p2 not delivered: $(sim_status)"
check_phase p2
# Each replica kept the agent id derived from its pod name across its restart; no two share one.
for a in "${agents[@]}"; do
  ids=$(pm logs "$(ctr "$a")" 2>&1 | grep -o 'Agent ID: [0-9a-f-]*' | sort -u)
  echo "$a: $ids"
  [ "$(wc -l <<<"$ids")" = 1 ] || fail "$a changed its agent id across the restart"
  grep -Eq '^Agent ID: [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$' <<<"$ids" ||
    fail "$a's agent id is not a UUID"
  echo "$ids" >>"$work/agent-ids"
done
[ "$(sort -u "$work/agent-ids" | wc -l)" = 3 ] || fail "two replicas share an agent id"

step "3: the service away: not ready, still live; back: ready"
sim_stop
t0=$(now)
for i in 0 1 2; do
  until_ok 75 answers "http://127.0.0.1:${mport[$i]}/readyz" 503 || fail "${agents[$i]} stayed ready"
  [ "$(code "http://127.0.0.1:${mport[$i]}/healthz")" = 200 ] || fail "${agents[$i]} not live while the service is away"
done
echo "all three answered /readyz 503 (with /healthz 200) $(since "$t0")s after the service went away"

step "4: SIGKILL while uploads fail, then started again on its volume"
$fleet scenario "$work/p3.json" p3 30 "$target/fast"
# Uploads fail from the simulator's first request on: a result uploaded before a later order would never
# reach the spool.
sim_start p3 --batch 4 --upload-status 503
t0=$(now)
for i in 0 1 2; do
  until_ok 60 answers "http://127.0.0.1:${mport[$i]}/readyz" 200 || fail "${agents[$i]} not ready again"
done
echo "all three ready again $(since "$t0")s after the service came back"
victim=${agents[1]}
spool=$(pm volume inspect -f '{{.Mountpoint}}' "spool-$victim")/spool
spooled_all() {
  [ "$(sim_field handed)" = 30 ] || return 1
  local ran; ran=$(executed_by "$victim" p3)
  [ -n "$ran" ] && [ "$ran" = "$($fleet spooled p3 "$spool")" ]
}
until_ok 60 spooled_all || fail "$victim's results never all reached its spool: $(sim_status)"
in_spool=$($fleet spooled p3 "$spool" | wc -l)
pm kill -s KILL "$(ctr "$victim")" >/dev/null 2>>"$work/podman.log"
pm wait "$(ctr "$victim")" >/dev/null 2>&1 || true
echo "$victim killed with $in_spool results in its spool"
pm start "$(ctr "$victim")" >/dev/null 2>>"$work/podman.log" || true
until_ok 60 answers "http://127.0.0.1:${mport[1]}/healthz" 200 || fail "$victim did not start again"
control '{"upload_status": 200}'
until_ok 120 sim_done || fail "p3 not delivered: $(sim_status)"
check_phase p3
$fleet spooled p3 "$spool" | grep -q . && fail "$victim's spool still holds p3 batches"

step "alert rules and dashboard against Prometheus, which scraped the fleet throughout"
promtool test rules "$root/deploy/prometheus/ostrel-alerts.test.yml"
$fleet rules "http://127.0.0.1:$prom_port" || fail "an alert rule does not evaluate"
$fleet dashboard "$root/deploy/prometheus/ostrel-dashboard.json" "http://127.0.0.1:$prom_port" ||
  fail "a dashboard query returned no data"

sim_stop
for f in "${plays[@]}"; do pm kube down "$f" >/dev/null 2>&1 || true; done
plays=()

step "5: ping and nc diagnostics in a network namespace of the pod's own (sysctl, no capability)"
mkdir "$work/own"
$fleet pods "$work/rendered.yaml" "$work/own" --replicas 1 --own-network --name-suffix="-$run_id-own"
own=ostrel-$run_id-own-0
pm volume create "spool-$own" >/dev/null
volumes+=("spool-$own")
chown 10001:10001 "$(pm volume inspect -f '{{.Mountpoint}}' "spool-$own")"
plays+=("$work/own/pods.yaml")
pm kube play --start=false --configmap "$work/own/configmap.yaml" "$work/own/pods.yaml" >"$work/play-own.log" 2>&1 ||
  { cat "$work/play-own.log"; fail "podman kube play (own network)"; }
infra=$(pm pod inspect -f '{{.InfraContainerID}}' "$own")
pm start "$infra" >/dev/null 2>>"$work/podman.log"
netns=/proc/$(pm inspect -f '{{.State.Pid}}' "$infra")/ns/net
# The pod's sysctls, set in its network namespace as the container runtime does (podman kube play passes
# them over).
python3 -c 'import sys, yaml
pod = next(yaml.safe_load_all(open(sys.argv[1])))
for s in pod["spec"].get("securityContext", {}).get("sysctls", []): print(s["name"].replace(".", "/"), s["value"])' \
  "$work/own/pods.yaml" | while read -r key value; do
  nsenter --net="$netns" sh -c 'printf "%s\n" "$2" >"/proc/sys/$1"' sysctl "$key" "$value"
  echo "$key = $(nsenter --net="$netns" cat "/proc/sys/$key") in the pod (the host's: $(cat "/proc/sys/$key"))"
done
# The simulator joins the pod's network namespace, where the agent finds it on the pod's own loopback.
$fleet scenario "$work/pd.json" pd 0 "" --diagnose "refused=http://127.0.0.1:1/"
rm -f "$work/sim.port"
nsenter --net="$netns" python3 "$root/tools/ostrel-sim" --scenario "$work/pd.json" --results "$work/pd.jsonl" \
  --port "$sim_port" --port-file "$work/sim.port" >"$work/pd.log" 2>&1 &
sim_pid=$!
pids+=($sim_pid)
until_ok 10 test -s "$work/sim.port" || fail "the simulator in the pod's namespace did not start"
pm start "$(ctr "$own")" >/dev/null 2>>"$work/podman.log"
agent_pid=$(pm inspect -f '{{.State.Pid}}' "$(ctr "$own")")
grep -E '^(Uid|CapEff|CapPrm|NoNewPrivs)' "/proc/$agent_pid/status"
grep -q '^CapEff:[[:space:]]*0000000000000000$' "/proc/$agent_pid/status" || fail "the agent holds capabilities"
grep -q '^Uid:[[:space:]]*10001[[:space:]]' "/proc/$agent_pid/status" || fail "the agent does not run as user 10001"
pd_done() { nsenter --net="$netns" curl -s --max-time 5 "http://127.0.0.1:$sim_port/sim/status" | grep -q '"done": true'; }
until_ok 90 pd_done || fail "the refused target's result did not come back"
# After a refused connection the agent probes the address it tried to reach: ping (as the agent's user,
# through the pod's unprivileged ICMP sockets) must get its replies, and nc must have run against the
# port (it reports the refusal as its exit status). Both run in the agent's container as the manifests
# start it.
python3 - "$work/pd.jsonl" <<'PY' || fail "ping or nc diagnostics missing from the result"
import json, sys
found = {}
def walk(v):
    if isinstance(v, dict):
        for k, x in v.items():
            if k in ("ping_results", "nc_results"): found[k] = str(x)
            walk(x)
    elif isinstance(v, list):
        for x in v: walk(x)
for line in open(sys.argv[1]):
    walk(json.loads(line))
for k in sorted(found):
    print("%s: %s" % (k, " | ".join(found[k].strip().splitlines()[-2:])))
ping_ok = " 0% packet loss" in found.get("ping_results", "")
nc_ran = "exit status" in found.get("nc_results", "") or "nc: " in found.get("nc_results", "")
sys.exit(0 if ping_ok and nc_ran else 1)
PY
pm exec "$(ctr "$own")" ping -c 2 -W 5 127.0.0.1 >"$work/ping.log" 2>&1 || { cat "$work/ping.log"; fail "ping in the pod"; }
grep -h 'packets transmitted' "$work/ping.log"
grep -q ' 0% packet loss' "$work/ping.log" || fail "ping in the pod lost packets"
if pm exec "$(ctr "$own")" /bin/sh -c 'echo x >/probe' 2>/dev/null; then fail "the root file system is writable"; fi
echo "the root file system is read-only"

echo "fleet-test: passed in $(( $(date +%s) - start ))s"
