#!/usr/bin/env python3
"""Accuracy of kestrel's function discovery against ground truth.

Each fixture in tests/data/kestrel/gt/ is a stripped program NAME.bin with NAME.funcs,
the function starts inside .text taken from the symbols of the unstripped build (see
build.sh there). The stripped program is analysed with kestrel-dump, which gives addresses
as linked; the function starts found inside the same .text range are compared with the
truth:

  recall    = found and true / true
  precision = found and true / found

  kestrel_accuracy.py [--dump PATH-TO-kestrel-dump] [--min-recall 95] [--min-precision 97]
  kestrel_accuracy.py truth UNSTRIPPED-FILE        (used by build.sh)
  kestrel_accuracy.py large [--dump ...] [--workdir DIR] [--only NAME] [--min-recall 99]
                            [--min-precision 97]

The large mode links big shared objects and DLLs from the machine's static libraries with
--whole-archive (libcrypto, libpcre2-8, libexpat, libyaml; the mingw-w64 runtime archives;
and libcrypto once more into a static program without position independence),
in a temporary directory (or --workdir, where built files are kept and reused), strips a
copy of each and measures the stripped copy against the unstripped one's function symbols
in every executable section. Thunks (ELF PLT stubs, PE import jump stubs) are left out on
both sides. Inputs whose archive or compiler is missing are skipped. Besides the rates it
prints the false starts and their largest cluster: false starts between the same two true
starts, named by the true start before them (most often one table of data inside code).

Exits non-zero when a fixture (or large input) misses a target.
"""
import argparse
import bisect
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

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


# ---- large programs built from the machine's static libraries

LIBDIR = "/usr/lib/x86_64-linux-gnu"
MINGW_GCC = "x86_64-w64-mingw32-gcc"


def mingw_archive(name):
    """A mingw-w64 runtime archive: the compiler's own directory first, then the sysroot."""
    for pat in (f"/usr/lib/gcc/x86_64-w64-mingw32/*-win32/{name}",
                f"/usr/lib/gcc/x86_64-w64-mingw32/*/{name}",
                f"/usr/x86_64-w64-mingw32/lib/{name}"):
        hits = sorted(glob.glob(pat))
        if hits:
            return hits[-1]
    return None


def large_inputs():
    """(name, kind, archive or None when missing, link command builder)."""
    def elf(archive, extra):
        return lambda out: ["gcc", "-shared", "-o", out, "-Wl,--whole-archive", archive,
                            "-Wl,--no-whole-archive"] + extra
    def pe(archive):
        return lambda out: [MINGW_GCC, "-shared", "-o", out, "-Wl,--whole-archive", archive,
                            "-Wl,--no-whole-archive"]
    ins = []
    for lib, extra in (("libcrypto", ["-lz", "-lpthread", "-ldl"]), ("libpcre2-8", []),
                       ("libexpat", []), ("libyaml", [])):
        a = os.path.join(LIBDIR, lib + ".a")
        ins.append((lib + "_whole.so", "elf", a if os.path.exists(a) else None, elf(a, extra)))
    # The same library in a static program without position independence: no dynamic
    # symbols, addresses taken by mov of an immediate instead of through the GOT.
    a = os.path.join(LIBDIR, "libcrypto.a")

    def static(out, a=a):
        main = out + ".main.c"
        with open(main, "w") as fh:
            fh.write("int main(void) { return 0; }\n")
        return ["gcc", "-static", "-no-pie", "-o", out, main, "-Wl,--whole-archive", a,
                "-Wl,--no-whole-archive", "-lz", "-lpthread", "-ldl"]
    ins.append(("libcrypto_static_nopie", "elf", a if os.path.exists(a) else None, static))
    for lib in ("libmingwex.a", "libgcc.a"):
        a = mingw_archive(lib) if shutil.which(MINGW_GCC) else None
        ins.append((lib[:-2] + "_whole.dll", "pe", a, pe(a)))
    return ins


def sections(path, objdump="objdump"):
    """[(index + 1, name, start, end, is_code)] from objdump's section list."""
    out = subprocess.run([objdump, "-hw", path], capture_output=True, text=True, check=True).stdout
    secs = []
    for line in out.splitlines():
        f = line.split()
        if len(f) > 6 and f[0].isdigit():
            size, vma = int(f[2], 16), int(f[3], 16)
            secs.append((int(f[0]) + 1, f[1], vma, vma + size, "CODE" in line))
    return secs


def pdata_starts(path):
    """Begin addresses of the runtime function table (.pdata) of a PE file."""
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True,
                         text=True, check=True).stdout
    starts, on = set(), False
    for line in out.splitlines():
        if line.startswith("The Function Table"):
            on = True
            continue
        m = re.match(r"^ [0-9a-fA-F]+:\s+([0-9a-fA-F]+)\s+[0-9a-fA-F]+", line) if on else None
        if m:
            starts.add(int(m.group(1), 16))
        elif on and not line.strip():
            on = False
    return starts


def large_truth(path, kind):
    """{address: name} of the function starts inside executable sections.
    ELF: FUNC (and IFUNC) symbols.
    PE: COFF function symbols (type 0x20); external labels in code (type 0, class 2), which
    assembler-written functions carry, less the labels of import jump stubs (NAME beside
    __imp_NAME: thunks) and of the constructor and destructor lists the linker keeps in
    .text (data); and the starts of the runtime function table, which the compiler writes
    for every function, static ones too whose symbols the archive left out. The ".text"
    symbol of each object is not taken: assembler-written objects put constants there
    before their first function."""
    objdump = "objdump" if kind == "elf" else "x86_64-w64-mingw32-objdump"
    secs = sections(path, objdump)
    code = [(s, e) for _, _, s, e, c in secs if c]
    vmas = {i: s for i, _, s, _, _ in secs}
    codesec = {i for i, _, _, _, c in secs if c}
    out = subprocess.run([objdump, "-tw", path], capture_output=True, text=True, check=True).stdout
    addrs = {}
    if kind == "elf":
        for line in out.splitlines():
            m = re.match(r"^([0-9a-fA-F]+)\s.{6}F\s+(\S+)\s+[0-9a-fA-F]+\s+(.*)$", line)
            if not m:
                continue
            a = int(m.group(1), 16)
            if any(s <= a < e for s, e in code):
                addrs.setdefault(a, m.group(3).split()[-1] if m.group(3).split() else "?")
        return addrs
    imps = set(re.findall(r"\s__imp_(\S+)$", out, re.M))
    for line in out.splitlines():
        m = re.search(r"\(sec\s+(\d+)\)\(fl 0x..\)\(ty\s+([0-9a-f]+)\)\(scl\s+(\d+)\).*\(nx \d+\) "
                      r"0x([0-9a-fA-F]+) (\S+)", line)
        if not m or int(m.group(1)) not in codesec:
            continue
        ty, scl, name = m.group(2), m.group(3), m.group(5)
        if ty != "20" and not (ty == "0" and scl == "2" and name not in imps and
                               not re.fullmatch(r"_*[CD]TOR_LIST__", name)):
            continue
        addrs[vmas[int(m.group(1))] + int(m.group(4), 16)] = name
    for a in pdata_starts(path):
        if any(s <= a < e for s, e in code):
            addrs.setdefault(a, "(unwind entry)")
    return addrs


def clusters(false_starts, truth):
    """False starts grouped by the true start before them: [(count, name+offset span)]."""
    keys = sorted(truth)
    groups = {}
    for a in false_starts:
        i = bisect.bisect_right(keys, a) - 1
        k = keys[i] if i >= 0 else None
        groups.setdefault(k, []).append(a)
    out = []
    for k, v in groups.items():
        where = f"{truth[k]}+{min(v) - k:#x}..{max(v) - k:#x}" if k is not None else f"{min(v):#x}"
        out.append((len(v), where))
    out.sort(reverse=True)
    return out


def large(argv):
    ap = argparse.ArgumentParser(prog="kestrel_accuracy.py large")
    ap.add_argument("--dump", default=os.path.join(ROOT, "build", "kestrel-dump"))
    ap.add_argument("--workdir", help="build here and keep (reuses files already built)")
    ap.add_argument("--only", action="append", help="measure only these inputs")
    ap.add_argument("--min-recall", type=float, default=99.0)
    ap.add_argument("--min-precision", type=float, default=97.0)
    ap.add_argument("--verbose", action="store_true", help="list the misses and the false starts")
    ap.add_argument("--dump-arg", action="append", default=[],
                    help="pass to kestrel-dump (e.g. --dump-arg=--no-gaps)")
    args = ap.parse_args(argv)
    work = args.workdir or tempfile.mkdtemp(prefix="kestrel-accuracy-")
    os.makedirs(work, exist_ok=True)
    print("| input | true | found | correct | recall % | precision % | false | largest cluster | s |")
    print("|---|---:|---:|---:|---:|---:|---:|---|---:|")
    ok = True
    try:
        for name, kind, archive, link in large_inputs():
            if args.only and name not in args.only:
                continue
            if archive is None:
                print(f"| {name} | skipped: archive or compiler missing |||||||")
                continue
            full = os.path.join(work, name)
            stripped = full + ".stripped"
            if not os.path.exists(full):
                r = subprocess.run(link(full), capture_output=True, text=True)
                if r.returncode != 0:
                    print(f"| {name} | link failed: {r.stderr.strip().splitlines()[-1:]} |||||||")
                    ok = False
                    continue
            if not os.path.exists(stripped):
                strip = "strip" if kind == "elf" else "x86_64-w64-mingw32-strip"
                subprocess.run([strip, "-o", stripped, full], check=True)
            true = large_truth(full, kind)
            objdump = "objdump" if kind == "elf" else "x86_64-w64-mingw32-objdump"
            secs = sections(stripped, objdump)
            code = [(s, e) for _, _, s, e, c in secs if c]
            plt = [(s, e) for _, n, s, e, c in secs if c and n.startswith(".plt")]
            t0 = time.time()
            out = subprocess.run([args.dump, *args.dump_arg, "--link-addresses", "--functions", stripped],
                                 capture_output=True, text=True, check=True).stdout
            secs_taken = time.time() - t0
            found = set()
            for line in out.splitlines():
                f = line.split()
                if not f:
                    continue
                a = int(f[0], 16)
                if not any(s <= a < e for s, e in code):
                    continue
                # Thunks: PLT stubs, and import jump stubs the engine marks as such.
                if any(s <= a < e for s, e in plt) or ("thunk" in f[1:] and a not in true):
                    continue
                found.add(a)
            hit = len(found & set(true))
            recall = 100.0 * hit / len(true) if true else 100.0
            precision = 100.0 * hit / len(found) if found else 100.0
            false = found - set(true)
            cl = clusters(false, true)
            big = f"{cl[0][0]} @ {cl[0][1]}" if cl else "-"
            print(f"| {name} | {len(true)} | {len(found)} | {hit} | {recall:.2f} | {precision:.2f} "
                  f"| {len(false)} | {big} | {secs_taken:.1f} |")
            if args.verbose:
                print("  missed:", " ".join(f"{a:#x}:{true[a]}" for a in sorted(set(true) - found)))
                print("  false clusters:", "; ".join(f"{n} @ {w}" for n, w in cl[:20]))
            if recall < args.min_recall or precision < args.min_precision:
                ok = False
    finally:
        if not args.workdir:
            shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "large":
        return large(sys.argv[2:])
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
        out = subprocess.run([args.dump, "--link-addresses", "--functions", binpath], capture_output=True, text=True,
                             check=True).stdout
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
