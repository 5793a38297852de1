#!/usr/bin/env python3
"""Writes a large synthetic CAPE report for benchmarks, grown from the fixture reports of
tests/data/cape (their calls, their shape, CAPE's two-blank indentation).

    scripts/make_large_cape_report.py OUT.json [SIZE_MB] [--processes N] [--threads N]

The report has N processes (default 24) of N threads (default 8) each; their calls cycle
through every call of the fixtures, thread after thread, with handle values and file names
varied so that the strings of a trace are not all alike, until the file holds SIZE_MB
megabytes (default 200). As in real traces, most calls match no rule: each fixture call is
followed by NOISE (default 4) calls of the kind that fill real reports (time queries,
handle closes, waits, alerts). The output is written as it is made; nothing large is held in
memory. Keep it out of the repository (write it under /tmp and delete it after use).
"""
import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = [os.path.join(HERE, "..", "tests", "data", "cape", n) for n in ("basic.json", "rules_dynamic.json")]


def indent(text, by):
    pad = " " * by
    return "\n".join(pad + line if line else line for line in text.split("\n"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("size_mb", nargs="?", type=float, default=200.0)
    ap.add_argument("--processes", type=int, default=24)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--noise", type=int, default=4)
    args = ap.parse_args()

    reports = [json.load(open(p)) for p in FIXTURES]
    head = reports[0]
    templates = []
    for r in reports:
        for p in r["behavior"]["processes"]:
            for c in p["calls"]:
                c = dict(c, thread_id="@TID@", id="@ID@", timestamp="2026-01-01 12:00:@TS@")
                text = json.dumps(c, indent=2)
                # Handles and file names vary from call to call.
                text = re.sub(r'"0x0000[0-9a-f]{4}"', '"0x@H@"', text, count=1)
                text = text.replace(".docx", "@N@.docx").replace(".exe\"", "@N@.exe\"")
                templates.append(text.replace('"@TID@"', '"@TID@"').replace('"@ID@"', "@ID@"))
    noise = []
    for api, arguments in [
        ("NtQuerySystemTime", [{"name": "SystemTime", "value": "0x01dc5b6a9f1e0000"}]),
        ("NtClose", [{"name": "Handle", "value": "0x@H@"}]),
        ("NtWaitForSingleObject", [{"name": "Handle", "value": "0x@H@"}, {"name": "Alertable", "value": "0"},
                                   {"name": "Timeout", "value": "0x00000000"}]),
        ("NtTestAlert", []),
        ("GetSystemTimeAsFileTime", []),
        ("LdrGetDllHandle", [{"name": "FileName", "value": "kernel32.dll"}, {"name": "ModuleHandle", "value": "0x76a10000"}]),
    ]:
        c = {"timestamp": "2026-01-01 12:00:@TS@", "thread_id": "@TID@", "caller": "0x00401000",
             "parentcaller": "0x00400800", "category": "system", "api": api, "status": True,
             "return": "0x00000000", "arguments": arguments, "repeated": 0, "id": "@ID@"}
        noise.append(json.dumps(c, indent=2).replace('"@ID@"', "@ID@"))
    mixed = []
    for k, t in enumerate(templates):
        mixed.append(t)
        mixed.extend(noise[(k + j) % len(noise)] for j in range(args.noise))
    templates = mixed
    target = int(args.size_mb * 1e6)
    per_process = max(1, target // args.processes)

    report = dict(head)
    behavior = dict(report.pop("behavior"))
    processes = behavior.pop("processes")
    proto = processes[0]
    written = 0
    with open(args.out, "w") as out:
        def w(s):
            nonlocal written
            out.write(s)
            written += len(s)

        start = json.dumps(report, indent=2)[:-2]  # without the closing "\n}"
        w(start + ',\n  "behavior": {\n')
        for key, value in behavior.items():
            w(f'    "{key}": ' + indent(json.dumps(value, indent=2), 4).lstrip() + ",\n")
        w('    "processes": [\n')
        n = 0
        for pi in range(args.processes):
            pid = 4000 + 4 * pi
            tids = [pid + 4 * (t + 1) for t in range(args.threads)]
            rec = dict(proto, process_id=pid, parent_id=1000, process_name=f"proc{pi}.exe",
                       threads=[str(t) for t in tids], calls=[])
            text = indent(json.dumps(rec, indent=2), 6)
            before, after = text.split('"calls": []')
            w(("" if pi == 0 else ",\n") + before + '"calls": [\n')
            limit = written + per_process
            i = 0
            while written < limit or i == 0:
                t = templates[n % len(templates)]
                call = (t.replace("@TID@", str(tids[i % len(tids)])).replace("@ID@", str(i))
                        .replace("@TS@", "%02d,%03d" % (i // 1000 % 60, i % 1000))
                        .replace("@H@", "%08x" % ((n * 4) & 0xFFFFFF)).replace("@N@", str(n % 5000)))
                w(("" if i == 0 else ",\n") + indent(call, 8))
                i += 1
                n += 1
            w("\n        ]" + after)
        w("\n    ]\n  }\n}\n")
    print(f"{args.out}: {written / 1e6:.1f} MB, {args.processes} processes, {n} calls", file=sys.stderr)


if __name__ == "__main__":
    main()
