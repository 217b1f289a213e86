#!/usr/bin/env python3
"""Helpers of tools/fleet-test.sh: the manifests made runnable by podman, scenarios, and the tallies.

  fleet.py json RENDERED.yaml                       the rendered objects as one JSON array (for validation)
  fleet.py pods RENDERED.yaml OUT_DIR --replicas N [--ports P1,P2,..] [--own-network] [--name-suffix S]
      podman has no StatefulSet: writes the StatefulSet's pod template as the Pods the controller would
      make (NAME-0, NAME-1, ...), each with its own spool claim (TEMPLATE-NAME-i, as the controller names
      them), and the kubelet's part done by hand: the downward-API names and the Secret's values put in.
      On the host's network (the default) the sysctl, which would be the host's, is left out and each
      replica gets its own metrics port, as they share one network (the probes follow it, and the declared
      ports go). Writes pods.yaml and configmap.yaml.
  fleet.py scenario OUT PREFIX COUNT URL [--diagnose NAME=URL ...]
                                                    COUNT items of one step GET URL, ids PREFIX-n, and
                                                    one item with diagnostics per NAME (id PREFIX-NAME)
  fleet.py tally SCENARIO RESULTS                   offered, delivered, duplicated, lost, foreign as JSON
  fleet.py executed PREFIX < LOG                    ids of PREFIX executed according to a JSON log
  fleet.py spooled PREFIX DIR                       ids of PREFIX in the spool's batch files
  fleet.py dashboard DASHBOARD.json PROMETHEUS_URL  runs every panel's queries (all agents, a 5m window):
                                                    each must return at least one finite value
  fleet.py rules PROMETHEUS_URL                     every loaded rule evaluates without error
"""
import argparse
import base64
import copy
import glob
import gzip
import json
import math
import sys
import urllib.parse
import urllib.request

import yaml


def load(path):
    with open(path, encoding="utf-8") as f:
        return [d for d in yaml.safe_load_all(f) if d]


def pods(args):
    docs = load(args.rendered)
    sts = next(d for d in docs if d["kind"] == "StatefulSet")
    secrets = {d["metadata"]["name"]: {k: base64.b64decode(v).decode() for k, v in (d.get("data") or {}).items()}
               for d in docs if d["kind"] == "Secret"}
    configmaps = [d for d in docs if d["kind"] == "ConfigMap"]
    ports = [int(p) for p in args.ports.split(",")] if args.ports else []
    out = []
    for i in range(args.replicas):
        name = "%s%s-%d" % (sts["metadata"]["name"], args.name_suffix, i)
        template = copy.deepcopy(sts["spec"]["template"])
        spec = template["spec"]
        meta = template.get("metadata", {})
        pod = {"apiVersion": "v1", "kind": "Pod",
               "metadata": {"name": name, "labels": meta.get("labels", {}), "annotations": meta.get("annotations", {})},
               "spec": spec}
        if not args.own_network:
            spec["hostNetwork"] = True
            spec.get("securityContext", {}).pop("sysctls", None)
        for c in spec["containers"]:
            for e in c.get("env", []):
                src = e.pop("valueFrom", None)
                if src is None:
                    continue
                if "fieldRef" in src:
                    e["value"] = {"metadata.name": name, "metadata.namespace": "default"}[src["fieldRef"]["fieldPath"]]
                else:
                    ref = src["secretKeyRef"]
                    e["value"] = secrets[ref["name"]][ref["key"]]
            if args.own_network:
                continue
            port = ports[i]
            c["args"] = c.get("args", []) + ["--metrics-listen=127.0.0.1:%d" % port]
            # The declared ports only inform on Kubernetes; podman makes them port mappings, which a
            # pod on the host's network cannot have.
            c.pop("ports", None)
            for probe in ("startupProbe", "livenessProbe", "readinessProbe"):
                if probe in c:
                    c[probe]["httpGet"]["port"] = port
        for claim in sts["spec"].get("volumeClaimTemplates", []):
            cname = claim["metadata"]["name"]
            spec.setdefault("volumes", []).append(
                {"name": cname, "persistentVolumeClaim": {"claimName": "%s-%s" % (cname, name)}})
        out.append(pod)
    with open(args.out + "/pods.yaml", "w", encoding="utf-8") as f:
        yaml.safe_dump_all(out, f, sort_keys=False)
    with open(args.out + "/configmap.yaml", "w", encoding="utf-8") as f:
        yaml.safe_dump_all(configmaps, f, sort_keys=False)


def scenario(args):
    items = []
    for n in range(args.count):
        items.append({"id": "%s-%d" % (args.prefix, n), "step": 1, "note": "fleet item",
                      "request": {"method": "GET", "url": args.url, "headers": {},
                                  "meta": {"bucket_id": "bucket-fleet", "organization_id": "org-fleet"}}})
    for name, url in (d.split("=", 1) for d in args.diagnose):
        items.append({"id": "%s-%s" % (args.prefix, name), "step": 1, "note": "%s target, with diagnostics" % name,
                      "advanced_diagnostics": True,
                      "request": {"method": "GET", "url": url, "headers": {},
                                  "meta": {"bucket_id": "bucket-fleet", "organization_id": "org-fleet"}}})
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump({"items": items}, f)


def tally(args):
    with open(args.scenario, encoding="utf-8") as f:
        offered = {(i["id"], i["step"]) for i in json.load(f)["items"]}
    seen = {}
    with open(args.results, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                r = json.loads(line)
                key = (r.get("id"), r.get("step"))
                seen[key] = seen.get(key, 0) + 1
    delivered = [k for k in offered if k in seen]
    print(json.dumps({"offered": len(offered), "delivered": len(delivered),
                      "duplicated": sum(n - 1 for k, n in seen.items() if k in offered),
                      "lost": len(offered) - len(delivered),
                      "foreign": sum(n for k, n in seen.items() if k not in offered)}))


def executed(args):
    ids = set()
    for line in sys.stdin:
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        test = entry.get("test_id", "") if isinstance(entry, dict) else ""
        if test.startswith(args.prefix + "-") and entry.get("msg", "").startswith("Executing step"):
            ids.add(test)
    print("\n".join(sorted(ids)))


def spooled(args):
    ids = set()
    for path in glob.glob(args.dir + "/*.gz"):
        try:
            with gzip.open(path) as f:
                items = json.load(f)
        except (OSError, ValueError, EOFError):
            continue  # a batch being written or removed right now
        ids.update(i.get("id", "") for i in items if str(i.get("id", "")).startswith(args.prefix + "-"))
    print("\n".join(sorted(ids)))


def prometheus(url, path, **params):
    query = ("?" + urllib.parse.urlencode(params)) if params else ""
    with urllib.request.urlopen(url + path + query, timeout=10) as r:
        return json.load(r)


def dashboard(args):
    with open(args.dashboard, encoding="utf-8") as f:
        dash = json.load(f)
    empty = 0
    for panel in dash["panels"]:
        for target in panel.get("targets", []):
            expr = target["expr"].replace("$__rate_interval", "5m").replace("$instance", ".*")
            reply = prometheus(args.url, "/api/v1/query", query=expr)
            values = [float(r["value"][1]) for r in reply["data"]["result"]]
            finite = [v for v in values if math.isfinite(v)]
            print("%-34s %s: %d series" % (panel["title"], target["refId"], len(finite)))
            if not finite:
                print("  no data: " + expr)
                empty += 1
    sys.exit(1 if empty else 0)


def rules(args):
    groups = prometheus(args.url, "/api/v1/rules")["data"]["groups"]
    found = [(r["name"], r["health"], r.get("lastError", "")) for g in groups for r in g["rules"]]
    for name, health, error in found:
        print("%-24s %s %s" % (name, health, error))
    sys.exit(0 if found and all(h == "ok" for _, h, _ in found) else 1)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("json")
    s.add_argument("rendered")
    s = sub.add_parser("pods")
    s.add_argument("rendered")
    s.add_argument("out")
    s.add_argument("--replicas", type=int, required=True)
    s.add_argument("--ports", help="each replica's metrics port (on the host's network)")
    s.add_argument("--own-network", action="store_true")
    s.add_argument("--name-suffix", default="")
    s = sub.add_parser("scenario")
    s.add_argument("out")
    s.add_argument("prefix")
    s.add_argument("count", type=int)
    s.add_argument("url")
    s.add_argument("--diagnose", action="append", default=[], help="NAME=URL: one more item, with diagnostics")
    s = sub.add_parser("tally")
    s.add_argument("scenario")
    s.add_argument("results")
    s = sub.add_parser("executed")
    s.add_argument("prefix")
    s = sub.add_parser("spooled")
    s.add_argument("prefix")
    s.add_argument("dir")
    s = sub.add_parser("dashboard")
    s.add_argument("dashboard")
    s.add_argument("url")
    s = sub.add_parser("rules")
    s.add_argument("url")
    args = p.parse_args()
    if args.cmd == "json":
        print(json.dumps(load(args.rendered)))
    else:
        globals()[args.cmd](args)


if __name__ == "__main__":
    main()
