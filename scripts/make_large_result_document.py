#!/usr/bin/env python3
"""Writes a large result document (the JSON of velk -j) for the viewer's timing: many rules
in many namespaces, each matched many times, every match with a statement tree of features
and their addresses; a dynamic document also has processes, threads and calls with their
text. The shape is that of a real document; the values are made up.

usage: make_large_result_document.py OUT.json [--size-mb 50] [--flavor static|dynamic]
Then: velk-html OUT.json OUT.html, and node tests/viewer/time_viewer.mjs OUT.html.
"""
import argparse
import json
import random

NAMESPACES = ["anti-analysis/anti-debugging/debugger-detection", "anti-analysis/obfuscation/string/stackstring",
              "collection/keylog", "communication/http/client", "communication/socket/tcp/create",
              "data-manipulation/encryption/rc4", "executable/pe/section", "host-interaction/file-system/write",
              "host-interaction/process/create", "host-interaction/registry/open", "linking/runtime-linking",
              "load-code/pe", "persistence/service", "targeting/language"]
APIS = ["kernel32.CreateFileW", "kernel32.WriteFile", "ws2_32.socket", "ws2_32.connect", "advapi32.RegOpenKeyExW",
        "kernel32.VirtualAlloc", "kernel32.GetProcAddress", "ntdll.NtQueryInformationProcess", "user32.GetAsyncKeyState"]


def addr(kind, value):
    return {"type": kind, "value": value}


class Doc:
    def __init__(self, flavor, rng):
        self.flavor = flavor
        self.rng = rng
        self.processes = [(4, 1000 + 4 * i) for i in range(200)]

    def location(self):
        r = self.rng
        if self.flavor == "static":
            return addr("absolute", 0x401000 + r.randrange(0, 0x200000))
        ppid, pid = r.choice(self.processes)
        return addr("call", [ppid, pid, pid + 1 + r.randrange(3), r.randrange(5000)])

    def feature(self):
        r = self.rng
        k = r.randrange(5)
        if k == 0:
            return {"type": "api", "api": r.choice(APIS)}
        if k == 1:
            return {"type": "number", "number": r.randrange(1 << 32), "description": "FLAG"}
        if k == 2:
            return {"type": "string", "string": "C:\\Users\\%d\\AppData\\tmp%x.dat" % (r.randrange(99), r.randrange(1 << 20))}
        if k == 3:
            return {"type": "mnemonic", "mnemonic": r.choice(["xor", "call", "cmp", "shl"])}
        return {"type": "offset", "offset": r.randrange(0x400)}

    def leaf(self):
        locs = [self.location() for _ in range(1 + self.rng.randrange(3))]
        return {"success": True, "node": {"type": "feature", "feature": self.feature()}, "children": [],
                "locations": locs, "captures": {}}

    def tree(self, depth=0):
        r = self.rng
        if depth >= 2:
            return self.leaf()
        kids = [self.tree(depth + 1) if r.random() < 0.35 else self.leaf() for _ in range(2 + r.randrange(3))]
        if r.random() < 0.2:
            kids.append({"success": False, "node": {"type": "feature", "feature": self.feature()}, "children": [],
                         "locations": [], "captures": {}})
        kind = r.choice(["and", "or", "and"])
        return {"success": True, "node": {"type": "statement", "statement": {"type": kind}}, "children": kids,
                "locations": [], "captures": {}}


def meta(flavor, processes):
    analysis = {"format": "pe" if flavor == "static" else "cape", "arch": "amd64", "os": "windows",
                "extractor": "KestrelFeatureExtractor" if flavor == "static" else "CapeExtractor",
                "rules": ["/opt/velk/rules"]}
    if flavor == "static":
        analysis["base_address"] = addr("absolute", 0x400000)
        analysis["layout"] = {"functions": [{"address": addr("absolute", 0x401000 + 0x100 * i), "matched_basic_blocks": []}
                                            for i in range(5000)]}
        analysis["feature_counts"] = {"file": 100, "functions": [{"address": addr("absolute", 0x401000 + 0x100 * i), "count": 40}
                                                                 for i in range(5000)]}
        analysis["library_functions"] = [{"address": addr("absolute", 0x600000 + 0x40 * i), "name": "lib_%d" % i} for i in range(500)]
    else:
        procs = []
        for ppid, pid in processes:
            threads = []
            for t in range(3):
                calls = [{"address": addr("call", [ppid, pid, pid + 1 + t, c]),
                          "name": "CreateFileW(lpFileName=C:\\\\tmp\\\\f%d.txt, dwDesiredAccess=0x40000000) -> 0x%x" % (c, c * 4)}
                         for c in range(0, 5000, 25)]
                threads.append({"address": addr("thread", [ppid, pid, pid + 1 + t]), "matched_calls": calls})
            procs.append({"address": addr("process", [ppid, pid]), "name": "sample%d.exe" % pid, "matched_threads": threads})
        analysis["layout"] = {"processes": procs}
        analysis["feature_counts"] = {"file": 10, "processes": [{"address": addr("process", list(p)), "count": 500} for p in processes]}
    return {"timestamp": "2026-03-04T05:06:07", "version": "7.4.0", "argv": ["-j", "sample.exe"],
            "sample": {"md5": "0" * 32, "sha1": "1" * 40, "sha256": "2" * 64, "path": "/samples/sample.exe"},
            "flavor": flavor, "analysis": analysis}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--size-mb", type=float, default=50)
    ap.add_argument("--flavor", choices=["static", "dynamic"], default="static")
    ap.add_argument("--rules", type=int, default=400)
    args = ap.parse_args()
    rng = random.Random(23)
    doc = Doc(args.flavor, rng)
    target = int(args.size_mb * 1024 * 1024)
    scope = "function" if args.flavor == "static" else "call"
    dumps = lambda v: json.dumps(v, separators=(",", ":"))
    with open(args.out, "w", encoding="utf-8") as out:
        head = '{"meta":' + dumps(meta(args.flavor, doc.processes)) + ',"rules":{'
        out.write(head)
        written = len(head)
        per_rule = max(1, (target - written) // args.rules)
        for i in range(args.rules):
            ns = NAMESPACES[i % len(NAMESPACES)]
            name = "capability %04d of %s" % (i, ns.rsplit("/", 1)[-1])
            rule_meta = {"name": name, "namespace": ns, "authors": ["bench@velk.example"],
                         "scopes": {args.flavor: scope},
                         "attack": [{"parts": ["Execution", "Shared Modules"], "tactic": "Execution",
                                     "technique": "Shared Modules", "subtechnique": "", "id": "T1129"}] if i % 3 == 0 else [],
                         "mbc": [], "references": [], "examples": [], "description": "rule %d" % i, "lib": False,
                         "is_subscope_rule": False, "maec": {}}
            text = ("," if i else "") + dumps(name) + ':{"meta":' + dumps(rule_meta) + ',"source":' + \
                dumps("rule:\n  meta:\n    name: %s\n" % name) + ',"matches":['
            size = len(text)
            first = True
            while size < per_rule:
                pair = ("" if first else ",") + dumps([doc.location() if args.flavor == "static" else doc.location(), doc.tree()])
                first = False
                text += pair
                size += len(pair)
            text += "]}"
            out.write(text)
            written += len(text)
        out.write("}}")
    print("wrote %s: %.1f MB, %d rules" % (args.out, (written + 2) / 1048576, args.rules))


if __name__ == "__main__":
    main()
