#!/usr/bin/env python3
"""Compares our .NET metadata reader with Mono's monodis on every assembly of a folder.

For each assembly, four tables are compared row by row:
  typedef    the type's name (Ns.Outer/Inner) and its field and method list starts;
  method     each MethodDef row's name and the TypeDef whose method run holds it;
  memberref  the parent (table and row), the name, and for TypeRef parents the resolved
             type name (Ns.Outer/Inner);
  implmap    the mapping flags, the import name and the module name.
Our side is printed by build/velk-dotnet-dump (build that target first), monodis's by
`monodis --typedef/--method/--memberref/--implmap`.

Differences that are known quirks of monodis are counted apart, with the reason, and do
not make an assembly differ:
  - TypeDef row 1 (the module's pseudo-class) is printed "(null)";
  - names that are no plain identifiers are printed in single quotes ('<Module>', 'error');
  - a method whose signature names a type of an assembly that is not installed is printed
    as "failed to parse due to Could not load file or assembly ...", without its name.

Usage: scripts/compare_monodis.py [--build DIR] [--verbose] [DIR]   (default /usr/lib/mono/4.5)
Needs mono-devel and mono-utils (scripts/setup.sh --dev). Not part of CI. Exit status 1 when
an assembly differs.
"""
import argparse
import collections
import glob
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A method whose signature monodis could not print (it names a type of an assembly that is
# not installed): only its owner can be compared.
UNPRINTED = object()


def run(args):
    r = subprocess.run(args, capture_output=True, text=True, errors="surrogateescape")
    return r.returncode, r.stdout


def ours(dump, path):
    code, out = run([dump, path])
    if code != 0:
        return None
    tables = collections.defaultdict(dict)
    for line in out.splitlines():
        f = line.split("\t")
        if f[0] == "typedef":
            tables["typedef"][int(f[1])] = (f[2], int(f[3]), int(f[4]), f[6], f[7])
        elif f[0] == "method":
            tables["method"][int(f[1])] = (int(f[2]), f[3])
        elif f[0] == "memberref":
            tables["memberref"][int(f[1])] = (f[2], int(f[3]), f[4], f[5])
        elif f[0] == "implmap":
            tables["implmap"][int(f[1])] = (int(f[2]), f[3], f[4])
    return tables


def unquote(name):
    if len(name) >= 2 and name[0] == "'" and name[-1] == "'":
        return name[1:-1], True
    return name, False


def balanced_start(text, end, open_c, close_c):
    """Index of the bracket that opens the one closing at text[end]."""
    depth = 0
    for i in range(end, -1, -1):
        if text[i] == close_c:
            depth += 1
        elif text[i] == open_c:
            depth -= 1
            if depth == 0:
                return i
    return -1


def method_name(sig):
    """The name in a monodis method line: '<ret> NAME[<generics>] (params)'."""
    close = sig.rfind(")")
    start = balanced_start(sig, close, "(", ")")
    head = sig[:start].rstrip()
    if head.endswith(">"):
        head = head[: balanced_start(head, len(head) - 1, "<", ">")]
    if head.endswith("'"):
        return head[head.rfind("'", 0, len(head) - 1):]
    return head[head.rfind(" ") + 1:]


def theirs(path):
    tables = collections.defaultdict(dict)
    _, out = run(["monodis", "--typedef", path])
    for line in out.splitlines():
        m = re.match(r"^(\d+): (.*) \(flist=(\d+), mlist=(\d+), flags=0x[0-9a-f]+, extends=0x[0-9a-f]+\)$", line)
        if m:
            tables["typedef"][int(m[1])] = (m[2], int(m[3]), int(m[4]))
    _, out = run(["monodis", "--method", path])
    owner = None
    for line in out.splitlines():
        if line.startswith("########## "):
            owner = line[len("########## "):]
            continue
        m = re.match(r"^(\d+): (.*)  \(param: \d+ impl_flags: .*\)$", line)
        if m:
            tables["method"][int(m[1])] = (owner, method_name(m[2]))
        elif m := re.match(r"^(\d+): failed to parse due to ", line):
            tables["method"][int(m[1])] = (owner, UNPRINTED)
    _, out = run(["monodis", "--memberref", path])
    row = None
    for line in out.splitlines():
        m = re.match(r"^(\d+): (\w+)\[(\d+)\] (.*)$", line)
        if m:
            row = int(m[1])
            tables["memberref"][row] = [m[2], int(m[3]), m[4], None]
            continue
        if line.startswith("\tResolved: ") and row is not None:
            tables["memberref"][row][3] = line[len("\tResolved: "):]
    _, out = run(["monodis", "--implmap", path])
    for line in out.splitlines():
        m = re.match(r"^(\d+): .* (\d+) \((\S*) (.*)\)$", line)
        if m:
            tables["implmap"][int(m[1])] = (int(m[2]), m[3], m[4])
    return tables


def paired(table, ours_t, theirs_t, diffs):
    """(row, ours, monodis's) for each row both sides have; a row of one side only differs."""
    for row in sorted(set(ours_t[table]) | set(theirs_t[table])):
        o, t = ours_t[table].get(row), theirs_t[table].get(row)
        if o is None or t is None:
            diffs.append(f"{table} {row}: ours {o} monodis {t}")
            continue
        yield row, o, t


def compare(ours_t, theirs_t, quirks, diffs):
    for row, o, t in paired("typedef", ours_t, theirs_t, diffs):
        name, quoted = unquote(t[0])
        if row == 1 and t[0] == "(null)":
            quirks["typedef row 1 printed (null)"] += 1
            name = o[0]
        elif quoted:
            quirks["quoted name"] += 1
        if (o[0], o[1], o[2]) != (name, t[1], t[2]):
            diffs.append(f"typedef {row}: ours {o[:3]} monodis {t}")
    for row, o, t in paired("method", ours_t, theirs_t, diffs):
        owner = ours_t["typedef"].get(o[0])
        # The header names the owner by its own namespace and name, not nested-qualified.
        header = f"{owner[3]}.{owner[4]}" if owner else None
        if t[1] is UNPRINTED:
            quirks["method signature not printed (a referenced assembly is not installed)"] += 1
            name = o[1]
        else:
            name, quoted = unquote(t[1])
            if quoted:
                quirks["quoted name"] += 1
        if (header, o[1]) != (t[0], name):
            diffs.append(f"method {row}: ours {(header, o[1])} monodis {t}")
    for row, o, t in paired("memberref", ours_t, theirs_t, diffs):
        name, quoted = unquote(t[2])
        if quoted:
            quirks["quoted name"] += 1
        ok = (o[0], o[1], o[3]) == (t[0], t[1], name)
        if ok and o[0] == "TypeRef":
            resolved = re.sub(r"^\[[^\]]*\]", "", t[3] or "")
            ok = resolved == f"{o[2]}.{o[3]}"
            if not ok and resolved.replace("'", "") == f"{o[2]}.{o[3]}":
                quirks["quoted name"] += 1
                ok = True
        if not ok:
            diffs.append(f"memberref {row}: ours {o} monodis {tuple(t)}")
    for row in sorted(set(ours_t["implmap"]) | set(theirs_t["implmap"])):
        o, t = ours_t["implmap"].get(row), theirs_t["implmap"].get(row)
        if o != t:
            diffs.append(f"implmap {row}: ours {o} monodis {t}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dir", nargs="?", default="/usr/lib/mono/4.5")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--verbose", action="store_true", help="print every difference")
    args = ap.parse_args()
    dump = os.path.join(args.build, "velk-dotnet-dump")
    files = sorted(glob.glob(os.path.join(args.dir, "*.dll")) + glob.glob(os.path.join(args.dir, "*.exe")))
    compared = identical = skipped = 0
    quirks = collections.Counter()
    rows = collections.Counter()
    differing = []
    for path in files:
        o = ours(dump, path)
        if o is None:
            skipped += 1
            print(f"skipped (no CLR header or not a PE file): {path}")
            continue
        t = theirs(path)
        compared += 1
        for k in ("typedef", "method", "memberref", "implmap"):
            rows[k] += len(t[k])
        diffs = []
        compare(o, t, quirks, diffs)
        if diffs:
            differing.append((path, diffs))
        else:
            identical += 1
    print(f"assemblies compared: {compared}, identical: {identical}, differing: {len(differing)}, skipped: {skipped}")
    print("rows compared: " + ", ".join(f"{k} {v}" for k, v in rows.items()))
    for quirk, n in quirks.most_common():
        print(f"monodis quirk, not counted as a difference: {quirk} ({n} rows)")
    for path, diffs in differing:
        print(f"{path}: {len(diffs)} differences")
        for d in diffs if args.verbose else diffs[:5]:
            print(f"  {d}")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
