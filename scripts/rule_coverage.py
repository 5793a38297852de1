#!/usr/bin/env python3
"""Which capability rules are proven on a fixture, and the library's counts.

A capability rule (neither a library rule nor a file-limitation rule) is proven when
  - its `examples` meta names at least one fixture, each as a path below tests/data
    (optionally followed by ":" and a location: an address, or a process id of a sandbox
    fixture), and every named fixture exists; and
  - a command-line test (tests/cli/*.sh) expects it to match: its name stands alone on a
    line of an expectation list, or after a process id in a sandbox expectation list, or
    quoted as the rule of an expect_rule line.

Prints the unproven rules (by namespace) and the counts by namespace and scope.
--check exits 1 when a rule is unproven. --quiet prints only the problems.
"""
import argparse
import collections
import glob
import os
import re
import sys

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_rules():
    rules = []
    for path in sorted(glob.glob(os.path.join(ROOT, "rules", "**", "*.yml"), recursive=True)):
        with open(path, encoding="utf-8") as f:
            doc = yaml.load(f, Loader=yaml.BaseLoader)  # every scalar a string, as written
        meta = doc["rule"]["meta"]
        rules.append((os.path.relpath(path, ROOT), meta))
    return rules


def expected_names():
    names = set()
    for path in glob.glob(os.path.join(ROOT, "tests", "cli", "*.sh")):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                names.add(line)
                m = re.match(r"^\d+ (?!!)(.+)$", line)
                if m:
                    names.add(m.group(1))
                for m in re.finditer(r'expect_rule\w* +\S+ +"([^"]+)"', line):
                    names.add(m.group(1))
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", action="store_true", help="exit 1 when a capability rule is unproven")
    ap.add_argument("--quiet", action="store_true", help="print only the unproven rules")
    args = ap.parse_args()

    names = expected_names()
    problems = collections.defaultdict(list)
    counts = collections.Counter()
    total = capability = 0
    for path, meta in load_rules():
        total += 1
        scopes = meta.get("scopes", {}) or {}
        ns = meta.get("namespace", "")
        if str(meta.get("lib", "false")).lower() == "true" or ns.startswith("internal/"):
            continue
        capability += 1
        top = ns.split("/")[0] if ns else "(none)"
        st, dy = scopes.get("static", "unsupported"), scopes.get("dynamic", "unsupported")
        counts["namespace " + top] += 1
        counts["static " + st] += 1
        counts["dynamic " + dy] += 1
        if st != "unsupported" and dy != "unsupported":
            counts["both static and dynamic"] += 1
        why = []
        examples = meta.get("examples") or []
        if not examples:
            why.append("no examples")
        for ex in examples:
            fixture = ex.split(":", 1)[0]
            if not os.path.isfile(os.path.join(ROOT, "tests", "data", fixture)):
                why.append("example %s is no file below tests/data" % ex)
        if meta["name"] not in names:
            why.append("no command-line test expects it")
        if why:
            problems[top].append("%s (%s): %s" % (meta["name"], path, "; ".join(why)))

    unproven = sum(len(v) for v in problems.values())
    for top in sorted(problems):
        print("== %s: %d unproven" % (top, len(problems[top])))
        for p in problems[top]:
            print("  " + p)
    if not args.quiet:
        print("rules: %d, capability rules: %d, unproven: %d" % (total, capability, unproven))
        for key in sorted(counts):
            print("%s: %d" % (key, counts[key]))
    return 1 if args.check and unproven else 0


if __name__ == "__main__":
    sys.exit(main())
