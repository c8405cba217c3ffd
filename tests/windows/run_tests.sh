#!/usr/bin/env bash
# The Windows layer: the static check of Tessvik.dll, then dll_tests.exe
# under 64-bit Wine against virtual printers.
#
#   tests/windows/run_tests.sh <win64 build dir> <host build dir> [--only TEXT] [--trace]
#                              [--stress-seconds N] [--stress-seed N] [--soak-seconds N]
#
# The options go to dll_tests.exe. Its case "threads" runs threads through
# the DLL for 5 + N seconds (N = 30 by default); --only threads runs it
# alone. Its last case, "soak", is a shift of --soak-seconds (120) on three
# ports with printers that are pulled, stop and drop their connections.
#
# <win64 build dir> holds port_library/Tessvik.dll and
# tests/windows/dll_tests.exe; <host build dir> holds
# tools/virtual_printer/virtual_printer. Each run makes a fresh Wine prefix
# and printers in a temporary directory and removes them at the end, also
# on failure or interrupt (set TESSVIK_KEEP_WORK=1 to keep the directory).
#
# Ports in the prefix (harness.h uses the same names):
#   COM5, COM12 (opened as \\.\COM12), LPT3   a virtual printer each
#   COM20                                    the soak's printer
#   COM7, LPT9                               mapped to nothing: opens fail
#   COM1                                     wine_prefix.sh's anchor pty
#   USB device paths (dosdevices names: the path in lower case without
#   its leading \\.\) to the printers usb-a, usb-b, usb-c; dll_tests.cpp
#   writes the registry instances (harness.cpp) that lead to these paths
# Network printers net, net-drop, net-cut, net-cut-small, net-gone-once,
# net-gone-always, net-late-gone, net-silent, net-soak on free ports of 127.0.0.1 (their ready lines in
# printer-<name>.out give the names); the drop points and modes are the ones
# harness.h and the cases expect (net-soak's small window shuts soon when it stops
# reading; the soak sets its modes).
#
# Prints the results of both parts and a final "N passed, M failed" line;
# the exit code is 1 when anything failed.
set -u

if [ $# -lt 2 ]; then
  echo "usage: $0 <win64 build dir> <host build dir> [--only TEXT] [--trace] [--stress-seconds N] [--stress-seed N] [--soak-seconds N]" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
win_build="$(cd "$1" && pwd)" || exit 2
host_build="$(cd "$2" && pwd)" || exit 2
shift 2

dll="$win_build/port_library/Tessvik.dll"
exe="$win_build/tests/windows/dll_tests.exe"
printer_bin="$host_build/tools/virtual_printer/virtual_printer"
printers=(com5 com12 lpt3 com20 usb-a usb-b usb-c)
# A USB printer's dosdevices name is the device path its registry instance
# (written by harness.cpp) leads to: usb-a's from its SymbolicName, the
# others built from the instance name.
usb_class='{a5dcbf10-6530-11d2-901f-00c04fb951ed}'
declare -A device_names=(
  [usb-a]="usb#vid_0471&pid_0055#a0001#$usb_class"
  [usb-b]="usb#vid_0471&pid_0055#5&2c0e3e4&0&2#$usb_class"
  [usb-c]="usb#vid_0471&pid_0056#6&1f0a&0&3#$usb_class"
)
missing_ports=(com7 lpt9)

work="$(mktemp -d "${TMPDIR:-/tmp}/tessvik-windows.XXXXXX")"
printer_dir="$work/printers"
mkdir -p "$printer_dir"

total_passed=0
total_failed=0
printer_pids=()
prefix_started=0

cleanup() {
  local pid
  for pid in "${printer_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${printer_pids[@]}"; do wait "$pid" 2>/dev/null; done
  printer_pids=()
  if [ "$prefix_started" -eq 1 ]; then
    wine_prefix_stop
    prefix_started=0
  fi
  if [ "${TESSVIK_KEEP_WORK:-0}" = 1 ]; then
    echo "work directory kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
interrupted() {
  echo "FAIL interrupted"
  echo "$total_passed passed, $((total_failed + 1)) failed"
  exit 130
}
trap interrupted INT TERM

# Adds the counts of a part's "N passed, M failed" line; a part that ended
# without one, or that ran nothing (0 passed, 0 failed), counts as one failure.
add_counts() {
  local name="$1" output="$2" status="$3" summary
  summary="$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$output" | tail -n 1)"
  if [ -z "$summary" ]; then
    echo "FAIL $name ended without a summary (exit code $status)"
    total_failed=$((total_failed + 1))
    return
  fi
  total_passed=$((total_passed + ${summary%% passed*}))
  local failed="${summary#*, }"
  failed="${failed%% failed}"
  if [ "${summary%% passed*}" -eq 0 ] && [ "$failed" -eq 0 ]; then
    echo "FAIL $name ran no case"
    total_failed=$((total_failed + 1))
    return
  fi
  total_failed=$((total_failed + failed))
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    echo "FAIL $name exited with $status"
    total_failed=$((total_failed + 1))
  fi
}

finish() {
  echo "$total_passed passed, $total_failed failed"
  [ "$total_failed" -eq 0 ]
  exit $?
}

# A Linux path as Wine's Z: drive sees it.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# --- 1. The DLL as a file.
bash "$here/check_dll.sh" "$dll" | tee "$work/static.out"
add_counts "static check" "$work/static.out" "${PIPESTATUS[0]}"

for needed in "$exe" "$printer_bin"; do
  if [ ! -x "$needed" ] && [ ! -f "$needed" ]; then
    echo "FAIL missing $needed"
    total_failed=$((total_failed + 1))
  fi
done
[ "$total_failed" -eq 0 ] || [ -f "$exe" -a -f "$printer_bin" ] || finish

# --- 2. Wine prefix, printers, ports.
# An anchor inherited from a caller's prefix is not ours: make our own.
unset WINE_ANCHOR_PID
# shellcheck source=wine_prefix.sh
prefix_started=1
if ! source "$here/wine_prefix.sh" "$work/prefix"; then
  echo "FAIL set-up: the Wine prefix (line above)"
  total_failed=$((total_failed + 1))
  finish
fi

# The files of the printer behind port <name> are printer-<name>.*: a file
# named com5.rec would be the COM5 device itself to Windows.
declare -A network_printers=([net]="" [net-drop]="--tcp-drop 64" [net-cut]="--tcp-drop 1048618"
                             [net-cut-small]="--tcp-drop 2042" [net-gone-once]="--tcp-vanish once"
                             [net-gone-always]="--tcp-vanish always" [net-late-gone]="--tcp-vanish once"
                             [net-silent]="--status -,-,-,-" [net-soak]="--tcp-small-window")
for name in "${printers[@]}" "${!network_printers[@]}"; do
  stem="$printer_dir/printer-$name"
  if [ -n "${network_printers[$name]+set}" ]; then
    # shellcheck disable=SC2086
    line=(--tcp 0 ${network_printers[$name]})
  else
    line=(--link "$stem")
  fi
  "$printer_bin" "${line[@]}" --record "$stem.rec" --control "$stem.ctl" --log "$stem.log" >"$stem.out" 2>&1 &
  printer_pids+=($!)
done
for name in "${printers[@]}" "${!network_printers[@]}"; do
  stem="$printer_dir/printer-$name"
  for _ in $(seq 100); do
    grep -q '^virtual_printer: ready ' "$stem.out" 2>/dev/null && break
    sleep 0.05
  done
  if ! grep -q '^virtual_printer: ready ' "$stem.out" 2>/dev/null; then
    echo "FAIL printer $name did not start:"
    sed 's/^/    /' "$stem.out"
    total_failed=$((total_failed + 1))
    finish
  fi
  [ -z "${network_printers[$name]+set}" ] || continue
  # The port points at the printer's link, which follows it through
  # unplugging and plugging in again.
  ln -sfn "$stem" "$WINEPREFIX/dosdevices/${device_names[$name]:-$name}"
done
for name in "${missing_ports[@]}"; do
  ln -sfn "$work/absent/$name" "$WINEPREFIX/dosdevices/$name"
done

# --- 3. The DLL at work.
# Name lookups stay on this machine (a case looks up a name that must not resolve).
timeout --kill-after=10 1500 bash "$here/../loopback_dns.sh" "$WINE64" "$exe" "$(winpath "$dll")" "$(winpath "$printer_dir")" "$@" \
  2>"$work/dll_tests.stderr" | tr -d '\r' | tee "$work/dll_tests.out"
status="${PIPESTATUS[0]}"
add_counts "dll_tests.exe" "$work/dll_tests.out" "$status"
if [ "$status" -ne 0 ] && [ -s "$work/dll_tests.stderr" ]; then
  echo "dll_tests.exe standard error (last lines):"
  tail -n 20 "$work/dll_tests.stderr" | sed 's/^/    /'
fi

finish
