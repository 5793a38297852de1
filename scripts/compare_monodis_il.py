#!/usr/bin/env python3
"""Compares our CIL decoder with Mono's monodis, method by method, on .NET assemblies.

For every method body of each assembly, the number of instructions and the opcode of each
instruction (by mnemonic, in order) must be the same. Our side is printed by
`build/velk-dotnet-dump --il` (one line per body: token, RVA, count, mnemonics), monodis's
by `monodis FILE` (the IL_xxxx lines of each method, which it heads with the body's RVA).
Bodies are paired by RVA.

Known differences of monodis are counted apart, with the reason, and are no mismatch:
  - 0xDC is printed "endfault" inside a fault handler; the opcode is endfinally;
  - a method whose signature or locals name a type monodis cannot load (an assembly that is
    not installed) is printed with its RVA but without instructions.

Usage: scripts/compare_monodis_il.py [--build DIR] [--verbose] FILE...
  (default: mscorlib.dll, System.dll and System.Xml.dll of /usr/lib/mono/4.5)
Needs mono-devel and mono-utils (scripts/setup.sh --dev). Not part of CI. Exit status 1 when a
method differs.
"""
import argparse
import collections
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT = [f"/usr/lib/mono/4.5/{name}" for name in ("mscorlib.dll", "System.dll", "System.Xml.dll")]
# Mnemonics monodis prints for an opcode under another name, with the reason.
ALIASES = {"endfault": ("endfinally", "monodis names 0xDC endfault inside a fault handler")}

RVA = re.compile(r"//\s*Method begins at RVA 0x([0-9a-fA-F]+)")
INSN = re.compile(r"^\s*IL_[0-9a-fA-F]{4,}:\s+(\S+)")
END = re.compile(r"^\s*\}\s*// end of method")


def ours(dump, path):
    out = {}
    r = subprocess.run([dump, "--il", path], capture_output=True, text=True, check=True)
    for line in r.stdout.splitlines():
        parts = line.split("\t")
        if parts[0] != "il":
            continue
        token, rva, count = parts[1], int(parts[2], 16), int(parts[3])
        mnemonics = parts[4].split() if len(parts) > 4 and parts[4] else []
        assert len(mnemonics) == count, line
        out.setdefault(rva, []).append((token, mnemonics, parts[5] if len(parts) > 5 else ""))
    return out


def monodis(path):
    r = subprocess.run(["monodis", path], capture_output=True, text=True, errors="surrogateescape")
    out = {}
    rva = None
    for line in r.stdout.splitlines():
        m = RVA.search(line)
        if m:
            rva = int(m.group(1), 16)
            out[rva] = []
            continue
        if rva is None:
            continue
        if END.match(line):
            rva = None
            continue
        m = INSN.match(line)
        if m:
            out[rva].append(m.group(1))
    return out


def compare(dump, path, verbose):
    mine, theirs = ours(dump, path), monodis(path)
    stats = collections.Counter()
    quirks = collections.Counter()
    for rva, methods in sorted(mine.items()):
        for token, mnemonics, error in methods:
            stats["methods"] += 1
            stats["instructions"] += len(mnemonics)
            if error:
                stats["decode errors"] += 1
                print(f"{os.path.basename(path)}: {token}: our decoder stopped: {error}")
            if rva not in theirs:
                stats["not in monodis"] += 1
                if verbose:
                    print(f"{os.path.basename(path)}: {token} at RVA 0x{rva:x}: monodis prints no body")
                continue
            if mnemonics and not theirs[rva]:
                stats["not in monodis"] += 1
                quirks["monodis printed the method without instructions (it could not load a type it names)"] += 1
                continue
            other = []
            for name in theirs[rva]:
                if name in ALIASES:
                    quirks[ALIASES[name][1]] += 1
                    name = ALIASES[name][0]
                other.append(name)
            if other == mnemonics:
                stats["same"] += 1
                continue
            stats["mismatches"] += 1
            first = next((i for i, (a, b) in enumerate(zip(mnemonics, other)) if a != b), min(len(mnemonics), len(other)))
            print(f"{os.path.basename(path)}: {token} at RVA 0x{rva:x}: {len(mnemonics)} instructions, monodis "
                  f"{len(other)}; first difference at instruction {first}: "
                  f"{mnemonics[first:first + 3]} vs {other[first:first + 3]}")
    return stats, quirks


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("files", nargs="*", default=DEFAULT)
    args = ap.parse_args()
    dump = os.path.join(args.build, "velk-dotnet-dump")
    total = collections.Counter()
    bad = False
    for path in args.files:
        stats, quirks = compare(dump, path, args.verbose)
        total.update(stats)
        print(f"{os.path.basename(path)}: {stats['methods']} methods, {stats['instructions']} instructions, "
              f"{stats['same']} the same, {stats['mismatches']} mismatches, {stats['not in monodis']} without "
              f"monodis body, {stats['decode errors']} decode errors")
        for reason, n in quirks.items():
            print(f"  known difference ({n}x): {reason}")
        bad = bad or stats["mismatches"] > 0 or stats["decode errors"] > 0
    print(f"total: {total['methods']} methods, {total['instructions']} instructions, {total['mismatches']} mismatches")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
