#!/usr/bin/env bash
# Configures and builds the three builds: host (libTessvik.so, tests, tools),
# win64 (Tessvik.dll and the Windows test program), win32 (Pellorin.exe).
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in host win64 win32; do
  echo "== build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
