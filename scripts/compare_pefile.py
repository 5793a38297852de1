#!/usr/bin/env python3
"""Compares our PE reader with Debian's python3-pefile on PE files.

For each file, the sections (raw name, virtual address, virtual size, raw pointer, raw
size), the imports and delay-load imports (DLL, name or ordinal, slot address) and the
exports (ordinal, name, address, forwarder) must be the same. Our side is read by a small
program compiled here against build/libvelk_base.a (build the velk_base target first).

Usage: scripts/compare_pefile.py [--build DIR] [FILE ...]   (default: tests/data/pe/*)
Needs python3-pefile (scripts/setup.sh --dev). Not part of CI. Exit status 1 on a
difference.
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile

try:
    import pefile
except ImportError:  # pyenv interpreters do not see Debian's dist-packages
    sys.path.append("/usr/lib/python3/dist-packages")
    import pefile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

DUMP_SOURCE = r"""
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "velk/formats/pe.h"

using namespace velk::formats;

static std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) { out += d[c >> 4]; out += d[c & 15]; }
  return out;
}

static void imports(const char* key, const std::vector<ImportDescriptor>& descs) {
  std::printf("\"%s\":[", key);
  bool first = true;
  for (const auto& d : descs)
    for (const auto& i : d.imports) {
      std::printf("%s[\"%s\",%s,%llu]", first ? "" : ",", hex(d.dll).c_str(),
                  i.by_ordinal ? std::to_string(i.ordinal).c_str() : ("\"" + hex(i.name) + "\"").c_str(),
                  (unsigned long long)i.address);
      first = false;
    }
  std::printf("]");
}

int main(int argc, char** argv) {
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    PE pe(b);
    std::printf("{\"sections\":[");
    for (size_t i = 0; i < pe.sections().size(); ++i) {
      const auto& s = pe.sections()[i];
      std::string raw(reinterpret_cast<const char*>(s.raw_name.data()), 8);
      std::printf("%s[\"%s\",%u,%u,%u,%u]", i ? "," : "", hex(raw).c_str(), s.virtual_address, s.virtual_size,
                  s.pointer_to_raw_data, s.size_of_raw_data);
    }
    std::printf("],");
    imports("imports", pe.imports().value);
    std::printf(",");
    imports("delay_imports", pe.delay_imports().value);
    std::printf(",\"exports\":[");
    if (auto ex = pe.exports().value) {
      bool first = true;
      for (const auto& s : ex->symbols) {
        std::printf("%s[%u,%s,%u,%s]", first ? "" : ",", s.ordinal,
                    s.name ? ("\"" + hex(*s.name) + "\"").c_str() : "null", s.address,
                    s.forwarder ? ("\"" + hex(*s.forwarder) + "\"").c_str() : "null");
        first = false;
      }
    }
    std::printf("]}\n");
  } catch (const std::exception& e) {
    std::printf("{\"error\":\"%s\"}\n", hex(e.what()).c_str());
  }
}
"""


def build_dumper(build_dir, out_dir):
    src = os.path.join(out_dir, "dump.cpp")
    exe = os.path.join(out_dir, "dump")
    with open(src, "w") as f:
        f.write(DUMP_SOURCE)
    lib = os.path.join(build_dir, "libvelk_base.a")
    if not os.path.exists(lib):
        sys.exit(f"missing {lib}: build the velk_base target first")
    subprocess.check_call(["c++", "-std=c++20", "-O1", "-I" + os.path.join(ROOT, "src"), src, lib, "-lfmt", "-o", exe])
    return exe


def ours(exe, path):
    return json.loads(subprocess.check_output([exe, path]))


def theirs(path):
    pe = pefile.PE(path)
    out = {"sections": [], "imports": [], "delay_imports": [], "exports": []}
    for s in pe.sections:
        out["sections"].append([s.Name.hex(), s.VirtualAddress, s.Misc_VirtualSize, s.PointerToRawData, s.SizeOfRawData])
    for key, attr in (("imports", "DIRECTORY_ENTRY_IMPORT"), ("delay_imports", "DIRECTORY_ENTRY_DELAY_IMPORT")):
        for d in getattr(pe, attr, []):
            for i in d.imports:
                what = i.ordinal if i.import_by_ordinal else i.name.hex()
                out[key].append([d.dll.hex(), what, i.address])
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        for s in pe.DIRECTORY_ENTRY_EXPORT.symbols:
            out["exports"].append([s.ordinal, s.name.hex() if s.name is not None else None, s.address,
                                   s.forwarder.hex() if s.forwarder is not None else None])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    files = args.files or sorted(
        f for f in glob.glob(os.path.join(ROOT, "tests", "data", "pe", "*")) if f.endswith((".exe", ".dll")))
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        exe = build_dumper(args.build, tmp)
        for path in files:
            a, b = ours(exe, path), theirs(path)
            name = os.path.relpath(path, ROOT)
            if "error" in a:
                print(f"DIFF {name}: our reader failed: {bytes.fromhex(a['error']).decode()}")
                failures += 1
                continue
            diffs = [k for k in ("sections", "imports", "delay_imports", "exports") if a[k] != b[k]]
            counts = ", ".join(f"{len(b[k])} {k}" for k in ("sections", "imports", "delay_imports", "exports"))
            if diffs:
                failures += 1
                print(f"DIFF {name}: {', '.join(diffs)}")
                for k in diffs:
                    x, y = a[k], b[k]
                    i = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
                    print(f"  {k}: {len(x)} ours, {len(y)} pefile; first difference at {i}:")
                    print(f"    ours:   {x[i] if i < len(x) else '(end)'}")
                    print(f"    pefile: {y[i] if i < len(y) else '(end)'}")
            else:
                print(f"same {name}: {counts}")
    print(f"{len(files) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
