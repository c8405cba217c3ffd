#!/usr/bin/env bash
# Static checks of Tessvik.dll, read with objdump (no Wine needed):
#   - a PE32+ x86-64 DLL;
#   - exports exactly the twenty natives of jpos.PortComm.USBWinComm, by
#     their plain JNI names, and nothing else (no other name, no entry by
#     ordinal only);
#   - imports only KERNEL32.dll, ADVAPI32.dll, WS2_32.dll (network printers)
#     and msvcrt.dll (the C++ runtime linked in statically; no api-ms-win-crt-*
#     or ucrtbase, no libgcc or libstdc++ or libwinpthread DLL).
#
#   check_dll.sh <Tessvik.dll>
#
# One line per check, then "N passed, M failed"; exit code 1 on a failure.
set -u

dll="${1:?usage: check_dll.sh <Tessvik.dll>}"
objdump="${OBJDUMP:-x86_64-w64-mingw32-objdump}"

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS $1"; }
fail() {
  failed=$((failed + 1)); echo "FAIL $1"
  shift
  for line in "$@"; do printf '    %s\n' "$line"; done
}
finish() { echo "$passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit $?; }

if [ ! -f "$dll" ]; then
  fail "static: $dll exists"
  finish
fi
if ! headers="$("$objdump" -p "$dll" 2>&1)"; then
  fail "static: objdump reads $dll" "$headers"
  finish
fi
file_header="$("$objdump" -f "$dll" 2>&1)"

# --- Machine and kind.
problems=()
grep -q 'file format pei-x86-64' <<<"$headers" || problems+=("not a pei-x86-64 file")
grep -q 'architecture: i386:x86-64' <<<"$file_header" || problems+=("architecture is not x86-64")
grep -qE '^Magic[[:space:]]+020b[[:space:]]+\(PE32\+\)' <<<"$headers" || problems+=("optional header is not PE32+")
awk '/^Characteristics/{f=1;next} f&&/^[^\t]/{exit} f' <<<"$headers" | grep -qx $'\tDLL' ||
  problems+=("the DLL characteristic is not set")
if [ ${#problems[@]} -eq 0 ]; then pass "static: PE32+ x86-64 DLL"; else fail "static: PE32+ x86-64 DLL" "${problems[@]}"; fi

# --- Exports.
natives=(getUSBDevices openUSBDevice openCOMDevice openLPTDevice closeUSBDevice closeCOMDevice
  closeLPTDevice setBaudRate setParity setStopBit setDataBit setFlowControl writeUSBData writeCOMData
  writeLPTData readUSBData readCOMData readLPTData getSerialNo getFirmwareVer)
expected="$(printf 'Java_jpos_PortComm_USBWinComm_%s\n' "${natives[@]}" | LC_ALL=C sort)"
# Names listed after "[Ordinal/Name Pointer] Table", one "[ n] name" a line.
exported="$(awk '/^\[Ordinal\/Name Pointer\] Table/{f=1;next} f&&/^\t\[ *[0-9]+\] /{print $NF;next} f&&NF==0{exit}' \
  <<<"$headers" | LC_ALL=C sort)"
address_entries="$(awk '/^Export Address Table -- Ordinal Base/{f=1;next} f&&/^\t\[ *[0-9]+\] /{n++;next} f&&NF==0{exit} END{print n+0}' \
  <<<"$headers")"
problems=()
while IFS= read -r name; do
  [ -n "$name" ] && ! grep -qxF "$name" <<<"$exported" && problems+=("missing: $name")
done <<<"$expected"
while IFS= read -r name; do
  [ -n "$name" ] && ! grep -qxF "$name" <<<"$expected" && problems+=("exported but not a native: $name")
done <<<"$exported"
[ "$address_entries" -eq 20 ] ||
  problems+=("export address table has $address_entries entries, want 20 (entries without a name?)")
if [ ${#problems[@]} -eq 0 ]; then
  pass "static: exports exactly the twenty natives"
else
  fail "static: exports exactly the twenty natives" "${problems[@]}"
fi

# --- Imports.
imports="$(awk '/DLL Name:/{print $NF}' <<<"$headers" | LC_ALL=C sort -u)"
problems=()
while IFS= read -r name; do
  case "$name" in
    KERNEL32.dll | ADVAPI32.dll | WS2_32.dll | msvcrt.dll) ;;
    "") ;;
    *) problems+=("imports $name") ;;
  esac
done <<<"$imports"
grep -qx 'KERNEL32.dll' <<<"$imports" || problems+=("does not import KERNEL32.dll")
grep -qx 'ADVAPI32.dll' <<<"$imports" || problems+=("does not import ADVAPI32.dll (registry lookup)")
grep -qx 'WS2_32.dll' <<<"$imports" || problems+=("does not import WS2_32.dll (network printers)")
if [ ${#problems[@]} -eq 0 ]; then
  pass "static: imports only KERNEL32.dll, ADVAPI32.dll, WS2_32.dll, msvcrt.dll"
else
  fail "static: imports only KERNEL32.dll, ADVAPI32.dll, WS2_32.dll, msvcrt.dll" "${problems[@]}"
fi

finish
