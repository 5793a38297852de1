#!/usr/bin/env bash
# Rebuilds the BinExport2 fixtures (see README.md). Usage: build.sh [BUILD_DIR]; the build
# directory must hold velk-binexport (default: build/ of the checkout).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
BUILD=${1:-$ROOT/build}
PROTO_DIR=$ROOT/src/velk/features/extractors/binexport2
cd "$HERE"

protoc --encode=BinExport2 -I"$PROTO_DIR" "$PROTO_DIR/binexport2.proto" <ida_shape.txtpb >ida_shape.BinExport

# Our PE and ELF rule fixtures, as our engine disassembles them.
for f in viv_rules/pe32_fixture.exe viv_rules/pe64_fixture.exe viv_rules/pe64_edges_has.exe \
         viv_rules/pe64_edges_near.exe viv_rules/elf_fixture viv_rules/elf_edges_has viv_rules/elf_edges_near \
         viv_rules/elf_net_rwx_nopie viv_rules/elf_net_rwx_pie pe/capabilities32.exe pe/capabilities64.exe \
         pe/exports32.dll pe/exports64.dll pe/embedded64.exe pe/packed64.exe elf/hello_dyn elf/libfixture.so; do
  "$BUILD/velk-binexport" "$ROOT/tests/data/$f" "$HERE/$(basename "$f").BinExport"
done

if command -v aarch64-linux-gnu-gcc >/dev/null; then
  "$HERE/aarch64/build.sh"
else
  echo "build.sh: aarch64-linux-gnu-gcc missing (scripts/setup.sh --dev); aarch64/ left as it is" >&2
fi
