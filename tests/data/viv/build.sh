#!/bin/sh
# Assembles the raw-code fixtures of the code-analysis backend's tests (insn32.asm as
# sc32, insn64.asm as sc64). The .bin files are committed; run this after changing an
# .asm file.
set -e
cd "$(dirname "$0")"
for f in *.asm; do
  nasm -f bin -o "${f%.asm}.bin" "$f"
done
