#!/usr/bin/env python3
"""Prints one line per step from the result items the simulator received, with the timing trace, and
with --check fails unless every step has the outcome its scenario entry expects."""
import json
import sys


def ms(info, start, end):
    a, b = info.get(start), info.get(end)
    if not isinstance(a, (int, float)) or not isinstance(b, (int, float)) or not a or not b:
        return "-"
    return "%.1f" % ((b - a) * 1000)


# What the error code of a failed step tells the person running the test. A step that got no response
# still reaches the service, with one of these codes in place of an HTTP status.
ERROR_CODES = {
    "50000": "no response: the connection failed (refused, reset, timed out, name not found)",
    "50001": "no response: a TLS or HTTP fault (certificate not trusted, handshake refused)",
    "50005": "no response: the exchange broke the HTTP protocol, or failed in another way",
    "50009": "the request was not sent: a stored file of the test could not be fetched",
}


def outcome(result):
    resp = result.get("response") or {}
    if resp.get("status") == "failed":
        err = resp.get("error") or {}
        return str(err.get("error_code", "?")), err.get("message", "")
    return str(resp.get("status", "?")), resp.get("reason", "")


def check(expect, result):
    problems = []
    resp = result.get("response") or {}
    req = result.get("request") or {}
    meta = req.get("meta") or {}
    conn = meta.get("conn_info") or {}
    if "status" in expect and resp.get("status") != expect["status"]:
        problems.append("status %r, expected %r" % (resp.get("status"), expect["status"]))
    if "error_code" in expect and (resp.get("error") or {}).get("error_code") != expect["error_code"]:
        problems.append("error %r, expected code %s" % (resp.get("error"), expect["error_code"]))
    if "body_contains" in expect and expect["body_contains"] not in str(resp.get("body")):
        problems.append("body %r lacks %r" % (resp.get("body"), expect["body_contains"]))
    if "body_encoding" in expect and resp.get("body_encoding") != expect["body_encoding"]:
        problems.append("body_encoding %r, expected %r" % (resp.get("body_encoding"), expect["body_encoding"]))
    if "tls" in expect and resp.get("tls_version_name") != expect["tls"]:
        problems.append("TLS %r, expected %r" % (resp.get("tls_version_name"), expect["tls"]))
    if "protocol" in expect and conn.get("http_protocol_version") != expect["protocol"]:
        problems.append("protocol %r, expected %r" % (conn.get("http_protocol_version"), expect["protocol"]))
    if "request_file" in expect:
        names = [f.get("filename") for f in req.get("files") or []]
        if expect["request_file"] not in names:
            problems.append("request files %r lack %r" % (names, expect["request_file"]))
    return problems


def main():
    scenario_path, results_path, status_text = sys.argv[1:4]
    strict = "--check" in sys.argv[4:]
    with open(scenario_path, encoding="utf-8") as f:
        scenario = json.load(f)
    results = {}
    with open(results_path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                r = json.loads(line)
                results[(r.get("id"), r.get("step"))] = r
    status = json.loads(status_text)

    header = ("step", "method", "url", "status", "protocol", "TLS", "dns", "connect", "tls+", "1st byte", "total",
              "what the step tries")
    rows = []
    failures = []
    explained = []
    for item in scenario.get("items", []):
        key = (item.get("id"), item.get("step"))
        req = item.get("request", {})
        r = results.get(key)
        if r is None:
            rows.append((str(item.get("step")), req.get("method", ""), "(no result)", "", "", "", "", "", "", "", "",
                         item.get("note", "")))
            failures.append("step %s: no result item arrived" % item.get("step"))
            continue
        meta = (r.get("request") or {}).get("meta") or {}
        dns, conn = meta.get("dns_info") or {}, meta.get("conn_info") or {}
        code, message = outcome(r)
        if code in ERROR_CODES:
            details = ((r.get("response") or {}).get("error") or {}).get("details")
            if isinstance(details, list):
                details = "; ".join(str(d) for d in details)
            explained.append("step %s: %s means %s\n  the agent's message: %s%s" % (
                item.get("step"), code, ERROR_CODES[code], message, " (%s)" % details if details else ""))
        url = (r.get("request") or {}).get("url") or req.get("url", "")
        rows.append((
            str(item.get("step")), req.get("method", ""), url[:48], code,
            conn.get("http_protocol_version", "-"), conn.get("tls_version_used", "-") or "-",
            ms(dns, "start_ts", "done_ts"), ms(conn, "dial_start_ts", "dial_end_ts"),
            ms(conn, "dial_end_ts", "get_conn_end_ts") if str(url).startswith("https") else "-",
            ms(conn, "request_body_done_ts", "first_response_byte_ts"),
            ms(conn, "get_conn_start_ts", "conn_end_ts"), item.get("note", "")))
        for p in check(item.get("_expect", {}), r):
            failures.append("step %s (%s): %s" % (item.get("step"), item.get("note", ""), p))

    widths = [max(len(h), *(len(row[i]) for row in rows)) if rows else len(h) for i, h in enumerate(header)]
    line = "  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip()
    print(line)
    print("-" * len(line))
    for row in rows:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
    print("status: the target's HTTP status, or for a step without a response the error code the agent reported;")
    print("times in milliseconds from the agent's timing trace; tls+ is the handshake after connect")
    for e in explained:
        print(e)
    print("simulator: %d fetches (%s), %d uploads, %d of %d results received" % (
        sum(status["fetches"].values()), ", ".join("%s %d" % kv for kv in status["fetches"].items()),
        status["uploads"], status["received"], status["total"]))
    for v in status.get("violations", []):
        failures.append("simulator rejected agent traffic: " + v)
    if failures:
        print("\n".join("MISMATCH: " + f for f in failures))
    if strict and failures:
        sys.exit(1)
    if strict:
        print("%d passed, 0 failed" % len(rows))


if __name__ == "__main__":
    main()
