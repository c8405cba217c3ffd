#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, then runs the
# demo host against the built-in virtual printer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
bash scripts/build_all.sh
read -r version commit < build/host/tessvik_version.txt
echo
echo "== Tessvik $version${commit:+, built from commit $commit}"
bash scripts/run_demo.sh build/host
echo
echo "Tessvik.dll:  $PWD/build/win64/port_library/Tessvik.dll"
echo "Pellorin.exe: $PWD/build/win32/launcher/Pellorin.exe"
echo "tessvik-probe.exe: $PWD/build/win64/probe/tessvik-probe.exe (ship it beside Tessvik.dll)"
