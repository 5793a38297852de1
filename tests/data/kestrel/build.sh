#!/bin/sh
# Assembles the raw-code fixtures of the kestrel tests. The .bin files are committed;
# run this after changing an .asm file.
set -e
cd "$(dirname "$0")"
for f in *.asm; do
  nasm -f bin -o "${f%.asm}.bin" "$f"
done
