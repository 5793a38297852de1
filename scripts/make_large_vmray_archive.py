#!/usr/bin/env python3
"""Writes a VMRay analysis archive whose function log holds about the given size, grown
from the rule fixture's behaviours (tests/data/vmray/make_archives.py and
../cape/rule_fixtures.py), for the benchmark (bench/bench_vmray_run.cpp):

    scripts/make_large_vmray_archive.py OUT.zip [FLOG_MB] [--processes N] [--threads N] [--noise N]

The function log has N processes (default 24) of N threads (default 8); their calls cycle
through every call of the fixture, thread after thread, each followed by NOISE (default 16)
calls that match no rule. The archive is plain (not encrypted), the function log written
into it as it is made. Keep the output out of the repository.
"""
import argparse
import json
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "data", "vmray"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "data", "cape"))
import make_archives as m  # noqa: E402
import rule_fixtures  # noqa: E402

NOISE = [
    {"api": "GetTickCount", "args": [], "ret": "0x5a3c1f"},
    {"api": "ZwClose", "args": [("Handle", "0x2f4")], "ret": "0x0"},
    {"api": "WaitForSingleObject", "args": [("hHandle", "0x1d8"), ("dwMilliseconds", "0xffffffff")], "ret": "0x0"},
    {"api": "GetLastError", "args": [], "ret": "0x0"},
]


class Collect(m.VMRay):
    def write(self, filename, processes):
        self.processes = processes


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("flog_mb", nargs="?", type=float, default=220.0)
    ap.add_argument("--processes", type=int, default=24)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--noise", type=int, default=16)
    args = ap.parse_args()
    c = Collect()
    rule_fixtures.write_all(c)
    calls = [call for p in c.processes for _, cs in p["threads"].values() for call in cs]
    procs = []
    for p in range(args.processes):
        pid = 4000 + 4 * p
        procs.append({"pid": pid, "ppid": 1000, "name": "proc%02d.exe" % p, "monitor_id": p + 1,
                      "threads": {pid + 4 * (t + 1): ((p + 1) * 100 + t, []) for t in range(args.threads)}})
    target = int(args.flog_mb * 1e6)
    with zipfile.ZipFile(args.out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("logs/summary_v2.json", json.dumps(m.summary(procs)))
        z.writestr("internal/static_analyses/%s/objects/files/%s" % (m.SHA256, m.SHA256), m.SAMPLE)
        with z.open("logs/flog.xml", "w", force_zip64=True) as out:
            head = m.flog(procs)  # the monitor records, no calls yet
            head = head[: head.rindex("</analysis>")]
            out.write(head.encode())
            written, slot, fid = len(head), 0, 0
            while written < target:
                chunk = []
                for call in calls:
                    p, t = divmod(slot % (args.processes * args.threads), args.threads)
                    slot += 1
                    proc = procs[p]
                    mtid = (p + 1) * 100 + t
                    for k, cl in enumerate([call] + [NOISE[n % len(NOISE)] for n in range(args.noise)]):
                        fid += 1
                        chunk.append("<fncall %s>" % m.attrs(fncall_id=fid, process_id=proc["monitor_id"],
                                                             thread_id=mtid, name=cl["api"], addr="0x7ff600001000"))
                        if cl["args"]:
                            chunk.append("<in>" + "".join(m.param(n, v) for n, v in cl["args"]) + "</in>")
                        chunk.append('<out><param name="ret_val" type="unsigned_32bit" value="%s"/></out></fncall>'
                                     % cl["ret"])
                        chunk.append('<fnret fncall_id="%d" addr="0x7ff600001000" from="0x140001234"/>' % fid)
                text = "\n".join(chunk) + "\n"
                out.write(text.encode())
                written += len(text)
            out.write(b"</analysis>\n")
    print(f"{args.out}: function log of {written / 1e6:.0f} MB")


if __name__ == "__main__":
    main()
