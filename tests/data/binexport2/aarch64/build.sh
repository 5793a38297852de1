#!/usr/bin/env bash
# Compiles the AArch64 programs (gcc-aarch64-linux-gnu, scripts/setup.sh --dev) and writes
# their BinExport2 with make_aarch64_binexport.py and protoc.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
PROTO_DIR=$(cd "$HERE/../../../../src/velk/features/extractors/binexport2" && pwd)
cd "$HERE"
for prog in net xor; do
  aarch64-linux-gnu-gcc -O1 -Wl,-z,max-page-size=4096 -Wl,-z,common-page-size=4096 -o "$prog" "$prog.c"
  ./make_aarch64_binexport.py "$prog" |
    protoc --encode=BinExport2 -I"$PROTO_DIR" "$PROTO_DIR/binexport2.proto" >"$prog.BinExport"
done
