#!/usr/bin/env bash
# Runs the agent against the local service simulator and real loopback targets, then prints what the
# service received, one line per step.
#   tools/sim/demo.sh [--build-dir DIR] [--scenario FILE] [--check] [--keep]
# --check: exit non-zero unless every step has the outcome its scenario entry expects and the simulator
# saw no malformed traffic. Everything started here is stopped on exit, Ctrl-C included.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build"
scenario="$root/tools/sim/sample-scenario.json"
check=0
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --scenario) scenario=$2; shift 2 ;;
    --check) check=1; shift ;;
    --keep) keep=1; shift ;;
    *) echo "demo: unknown argument $1" >&2; exit 2 ;;
  esac
done
agent="$build/ostrel"
[ -x "$agent" ] || { echo "demo: no agent binary at $agent (run tools/setup.sh first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-demo-XXXXXX")
pids=()
cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ "$keep" = 1 ]; then
    echo "demo: files kept in $work (agent.log: the agent's log; results.jsonl: the result items the service received)"
  else
    rm -rf "$work"
    echo "demo: the agent's log and the result items were removed with $work; tools/run.sh --keep keeps them"
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {  # port, seconds
  python3 - "$1" "$2" <<'PY'
import socket, sys, time
port, limit = int(sys.argv[1]), float(sys.argv[2])
end = time.time() + limit
while time.time() < end:
    try:
        socket.create_connection(("127.0.0.1", port), 0.5).close(); sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
PY
}

http_port=$(free_port); https_port=$(free_port); h2_port=$(free_port); s3_port=$(free_port); closed_port=$(free_port)

# Targets: a self-signed certificate for localhost, nginx for HTTP/1.1 and HTTPS, nghttpd for HTTP/2.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" >/dev/null 2>&1
mkdir -p "$work/htdocs" "$work/s3" "$work/cache"
# nginx's workers run as an unprivileged user: they must be able to reach the documents.
chmod 711 "$work"
chmod 755 "$work/htdocs"
python3 -c 'print("\n".join("line %d of a text that compresses well" % i for i in range(400)))' > "$work/htdocs/big.txt"
echo "<html><body>hello over HTTP/2</body></html>" > "$work/htdocs/index.html"
sed -e "s|{{DIR}}|$work|g" -e "s|{{HTTP_PORT}}|$http_port|g" -e "s|{{HTTPS_PORT}}|$https_port|g" \
  "$root/tools/sim/nginx.conf.in" > "$work/nginx.conf"
nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log" &
pids+=($!)
nghttpd --htdocs="$work/htdocs" -a 127.0.0.1 "$h2_port" "$work/key.pem" "$work/cert.pem" >/dev/null 2>&1 &
pids+=($!)

# Object store with the stored file the multipart step uploads.
"$root/tools/node_modules/.bin/s3rver" -d "$work/s3" -a 127.0.0.1 -p "$s3_port" -s >/dev/null 2>&1 &
pids+=($!)
for p in "$http_port" "$https_port" "$h2_port" "$s3_port"; do
  wait_port "$p" 20 || { echo "demo: a target did not start on port $p" >&2; exit 1; }
done
printf 'Hello from the File Cabinet.\n' > "$work/hello.txt"
file_sha=$(sha256sum "$work/hello.txt" | cut -d' ' -f1)
python3 - "$s3_port" "$file_sha" "$work/hello.txt" <<'PY'
import sys, urllib.request
port, sha, path = sys.argv[1], sys.argv[2], sys.argv[3]
base = "http://127.0.0.1:%s/tessvale-file-cabinet-local" % port
urllib.request.urlopen(urllib.request.Request(base, method="PUT"), timeout=10).read()
with open(path, "rb") as f:
    urllib.request.urlopen(urllib.request.Request(base + "/org-sim/" + sha, data=f.read(), method="PUT"),
                           timeout=10).read()
PY

# The service.
"$root/tools/ostrel-sim" --scenario "$scenario" --results "$work/results.jsonl" --port-file "$work/sim.port" \
  --var "HTTP_PORT=$http_port" --var "HTTPS_PORT=$https_port" --var "H2_PORT=$h2_port" \
  --var "CLOSED_PORT=$closed_port" --var "FILE_SHA=$file_sha" > "$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/sim.port" ] && break; sleep 0.1; done
sim_port=$(cat "$work/sim.port")

# The agent, as a customer would run it, pointed at the simulator.
AWS_ENDPOINT_URL_S3="http://127.0.0.1:$s3_port" "$agent" --token=sim-token --team-id=sim-team \
  --agent-id=5b3f2a9c-0d1e-4f6a-8b7c-9d0e1f2a3b4c --name=demo-agent --api-host="http://127.0.0.1:$sim_port" \
  --file-cache-dir="$work/cache" --skip-configfile --pidfile="$work/agent.pid" -v -l "$work/agent.log" \
  > "$work/agent.out" 2>&1 &
agent_pid=$!
pids+=($agent_pid)
echo "demo: agent pid $agent_pid, simulator on 127.0.0.1:$sim_port, log in $work/agent.log"

status() { python3 -c 'import json,sys,urllib.request; print(json.dumps(json.load(urllib.request.urlopen(sys.argv[1], timeout=5))))' \
  "http://127.0.0.1:$sim_port/sim/status"; }
done_=0
for _ in $(seq 240); do
  if status | grep -q '"done": true'; then done_=1; break; fi
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.5
done
[ "$done_" = 1 ] || echo "demo: not every step reported back in time: $(status)" >&2

kill -TERM "$agent_pid" 2>/dev/null || true
agent_rc=0
for _ in $(seq 300); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
wait "$agent_pid" || agent_rc=$?
echo "demo: agent stopped with exit status $agent_rc"

args=("$scenario" "$work/results.jsonl" "$(status)")
[ "$check" = 1 ] && args+=(--check)
python3 "$root/tools/sim/summary.py" "${args[@]}"
rc=$?
[ "$agent_rc" = 0 ] || rc=1
exit $rc
