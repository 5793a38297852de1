#!/usr/bin/env python3
"""Accuracy of kestrel's function discovery against ground truth.

Each fixture in tests/data/kestrel/gt/ is a stripped program NAME.bin with NAME.funcs,
the function starts inside .text taken from the symbols of the unstripped build (see
build.sh there). The stripped program is analysed with kestrel-dump; the function starts
found inside the same .text range are compared with the truth:

  recall    = found and true / true
  precision = found and true / found

  kestrel_accuracy.py [--dump PATH-TO-kestrel-dump] [--min-recall 95] [--min-precision 97]
  kestrel_accuracy.py truth UNSTRIPPED-FILE        (used by build.sh)

Exits non-zero when a fixture misses a target.
"""
import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GT = os.path.join(ROOT, "tests", "data", "kestrel", "gt")


def text_range(path):
    """(start, end) of .text, from objdump's section list (works for ELF and PE)."""
    out = subprocess.run(["objdump", "-hw", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) > 4 and f[1] == ".text":
            size, vma = int(f[2], 16), int(f[3], 16)
            return vma, vma + size
    raise SystemExit(f"{path}: no .text section")


def section_vmas(path):
    out = subprocess.run(["objdump", "-hw", path], capture_output=True, text=True, check=True).stdout
    vmas = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) > 4 and f[0].isdigit():
            vmas[int(f[0]) + 1] = int(f[3], 16)
    return vmas


def truth(path):
    """Function symbols of an unstripped file inside .text."""
    start, end = text_range(path)
    vmas = section_vmas(path)
    out = subprocess.run(["objdump", "-tw", path], capture_output=True, text=True, check=True).stdout
    addrs = set()
    for line in out.splitlines():
        # PE (COFF) symbol lines: "[  n](sec  1)(fl 0x00)(ty   20)(scl   2) (nx 0) 0x... name";
        # type 0x20 marks a function, an external (class 2) label of type 0 in code is an
        # assembler-written function or an import stub; the value is relative to its section.
        m = re.search(r"\(sec\s+(\d+)\)\(fl 0x..\)\(ty\s+(20|0)\)\(scl\s+(\d+)\).*\(nx \d+\) 0x([0-9a-fA-F]+)", line)
        # The ".text" symbol of each object file marks where its code, and so its first
        # function, begins (compilers put nothing but functions there).
        if m and m.group(2) == "0" and m.group(3) != "2" and not line.rstrip().endswith(" .text"):
            continue
        if m:
            a = vmas.get(int(m.group(1)), 0) + int(m.group(4), 16)
        else:
            m = re.match(r"^([0-9a-fA-F]+)\s.* F \.text", line)
            if not m:
                continue
            a = int(m.group(1), 16)
        if start <= a < end:
            addrs.add(a)
    return addrs


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "truth":
        path = sys.argv[2]
        for a in sorted(truth(path)):
            print(hex(a))
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", default=os.path.join(ROOT, "build", "kestrel-dump"))
    ap.add_argument("--min-recall", type=float, default=95.0)
    ap.add_argument("--min-precision", type=float, default=97.0)
    args = ap.parse_args()
    names = sorted(f[:-4] for f in os.listdir(GT) if f.endswith(".bin"))
    print(f"| fixture | true | found | recall % | precision % |")
    print(f"|---|---:|---:|---:|---:|")
    ok = True
    for name in names:
        binpath = os.path.join(GT, name + ".bin")
        with open(os.path.join(GT, name + ".funcs")) as fh:
            true = {int(l, 16) for l in fh if l.strip()}
        start, end = text_range(binpath)
        out = subprocess.run([args.dump, "--functions", binpath], capture_output=True, text=True, check=True).stdout
        found = {int(l.split()[0], 16) for l in out.splitlines() if l.strip()}
        found = {a for a in found if start <= a < end}
        hit = len(found & true)
        recall = 100.0 * hit / len(true) if true else 100.0
        precision = 100.0 * hit / len(found) if found else 100.0
        print(f"| {name} | {len(true)} | {len(found)} | {recall:.1f} | {precision:.1f} |")
        if os.environ.get("KESTREL_ACCURACY_VERBOSE"):
            print("  missed:", " ".join(hex(a) for a in sorted(true - found)))
            print("  extra: ", " ".join(hex(a) for a in sorted(found - true)))
        if recall < args.min_recall or precision < args.min_precision:
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
