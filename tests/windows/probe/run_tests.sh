#!/usr/bin/env bash
# tessvik-probe.exe under 64-bit Wine against virtual printers: its import
# table, then every command (windows_tests.py).
#
#   tests/windows/probe/run_tests.sh <win64 build dir> <host build dir>
#
# A fresh Wine prefix in a temporary directory, removed at the end (set
# TESSVIK_KEEP_WORK=1 to keep it). PROBE_TESTS_ONLY=TEXT runs the cases whose
# name holds TEXT. Ends with "N passed, M failed"; exit 1 when anything failed.
set -u
if [ $# -ne 2 ]; then
  echo "usage: $0 <win64 build dir> <host build dir>" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exe="$(cd "$1" && pwd)/probe/tessvik-probe.exe"
printer_bin="$(cd "$2" && pwd)/tools/virtual_printer/virtual_printer"
for needed in "$exe" "$printer_bin"; do
  if [ ! -f "$needed" ]; then
    echo "FAIL set-up: $needed is missing"
    echo "0 passed, 1 failed"
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tvpw.XXXXXX")"
cleanup() {
  if declare -F wine_prefix_stop >/dev/null; then wine_prefix_stop; fi
  if [ "${TESSVIK_KEEP_WORK:-0}" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

unset WINE_ANCHOR_PID
# shellcheck source=../wine_prefix.sh
if ! source "$here/../wine_prefix.sh" "$work/prefix"; then
  echo "FAIL set-up: the Wine prefix (line above)"
  echo "0 passed, 1 failed"
  exit 1
fi
timeout --kill-after=10 900 python3 "$here/windows_tests.py" "$exe" "$printer_bin" "$work"
