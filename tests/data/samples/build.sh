#!/usr/bin/env bash
# Rebuilds the sample programs in this directory (needs: scripts/setup.sh --dev).
set -euo pipefail
cd "$(dirname "$0")"
x86_64-w64-mingw32-gcc -O2 -s -o tcp_client64.exe tcp_client.c -lws2_32 -ladvapi32
i686-w64-mingw32-gcc -O2 -s -o tcp_client32.exe tcp_client.c -lws2_32 -ladvapi32
