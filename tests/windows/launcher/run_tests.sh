#!/usr/bin/env bash
# Tests of the launcher, Pellorin.exe.
#
#   tests/windows/launcher/run_tests.sh path/to/Pellorin.exe
#
# 1. Static checks of the executable: 32-bit PE (PE32, i386), Windows GUI
#    subsystem, imports only from an allow-list of system DLLs, and opens the
#    jar through ShellExecuteW.
# 2. Runs under Wine in a folder holding Korvanel.jar, with a .jar file
#    association that starts recorder.exe (recorder.c): the recorder must be
#    started once, with the jar and exactly the one parameter "setup", whatever
#    arguments the launcher itself was given.
# 3. A run in a folder without Korvanel.jar: the launcher ends by itself at
#    once, creates no window and starts nothing.
#
# How 32-bit Windows programs are run is found out first (override with
# LAUNCHER_WINE_MODE=native32|qemu|wine64|skip):
#   native32  /usr/lib/wine/wine, where the kernel runs 32-bit Linux programs;
#   qemu      the same 32-bit Wine loader run by qemu-i386 (package qemu-user),
#             where the kernel does not (a program start takes about a minute
#             on a quiet machine, several under load);
#   wine64    neither works: a 64-bit build of the same launcher sources is run
#             under wine64 instead. The shipped 32-bit exe is then not run; the
#             output says so.
#   skip      nothing can run Windows programs: the run tests are not run
#             (tests/README.md names where: Running the suites).
# Exits non-zero if a test failed; the last line is "N passed, M failed",
# with ", K not run" after it when the run tests could not run here.

set -u

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 path/to/Pellorin.exe" >&2
  exit 2
fi
EXE="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"

passed=0
failed=0
not_run=0
pass() { passed=$((passed + 1)); echo "PASS: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
not_run() { not_run=$((not_run + 1)); echo "NOT RUN: $*"; }
check() {  # check NAME COMMAND...: pass if the command succeeds
  local name="$1"; shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

WORK="$(mktemp -d "${TMPDIR:-/tmp}/launcher-tests.XXXXXX")"
cleanup() {
  if declare -F wine_prefix_stop >/dev/null; then wine_prefix_stop; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# ---------------------------------------------------------------- static ----

OBJDUMP=i686-w64-mingw32-objdump
# System DLLs the launcher may import (lower case). Anything else, such as
# libstdc++-6.dll, libgcc_s_dw2-1.dll or libwinpthread-1.dll, means the
# runtime was not linked statically and the exe would not start on its own.
ALLOWED_DLLS="kernel32.dll user32.dll shell32.dll msvcrt.dll advapi32.dll"

echo "== static checks of $EXE"
if ! command -v "$OBJDUMP" >/dev/null; then
  fail "static: $OBJDUMP not found (package mingw-w64)"
else
  headers="$("$OBJDUMP" -p "$EXE" 2>&1)"
  fileinfo="$(file -b "$EXE")"
  dlls="$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
  unexpected=""
  for dll in $dlls; do
    case " $ALLOWED_DLLS " in *" $dll "*) ;; *) unexpected="$unexpected $dll" ;; esac
  done

  check "static: PE32 (not PE32+), Intel 80386 [$fileinfo]" \
    bash -c '[[ "$1" == PE32\ executable* && "$1" == *"Intel 80386"* ]]' _ "$fileinfo"
  check "static: optional header magic 010b (PE32)" \
    grep -Eq '^Magic[[:space:]]+010b' <<<"$headers"
  check "static: file format pei-i386" grep -q 'file format pei-i386' <<<"$headers"
  check "static: subsystem 2 (Windows GUI, no console)" \
    grep -Eq '^Subsystem[[:space:]]+0*2[[:space:]]' <<<"$headers"
  check "static: imports only system DLLs [$(echo $dlls)]${unexpected:+ unexpected:$unexpected}" \
    test -n "$dlls" -a -z "$unexpected"
  check "static: imports ShellExecuteW" \
    grep -Eq '[[:space:]]ShellExecuteW$' <<<"$headers"
fi

# ------------------------------------------------------- how to run it -----

FORCED="${LAUNCHER_WINE_MODE:-}"
MODE="${FORCED:-auto}"
WINE32=/usr/lib/wine/wine
WINE64_LOADER=/usr/lib/wine/wine64
I386_DLLS=/usr/lib/i386-linux-gnu/wine/i386-windows
why_not_32=""

if [ "$MODE" = auto ]; then
  if "$WINE32" --version >/dev/null 2>&1; then
    MODE=native32
  elif ! [ -e "$WINE32" ]; then
    why_not_32="the 32-bit Wine loader $WINE32 is missing (package wine32:i386)"
  elif ! command -v qemu-i386 >/dev/null; then
    why_not_32="this kernel does not run 32-bit Linux programs ($WINE32: exec format error) and qemu-i386 (package qemu-user) is missing"
  elif ! qemu-i386 "$WINE32" --version >/dev/null 2>&1; then
    why_not_32="this kernel does not run 32-bit Linux programs and 'qemu-i386 $WINE32 --version' failed"
  else
    MODE=qemu
  fi
  if [ "$MODE" = auto ]; then MODE=wine64; fi
fi
if [ "$MODE" = wine64 ] && ! { [ -x "$WINE64_LOADER" ] && command -v x86_64-w64-mingw32-g++-posix >/dev/null; }; then
  why_not_32="${why_not_32:+$why_not_32; }no wine64 or x86_64-w64-mingw32-g++-posix for the 64-bit stand-in"
  MODE=skip
fi

winpath() { printf 'Z:%s' "${1//\//\\}"; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
summary() {
  if [ "$not_run" -gt 0 ]; then echo "$passed passed, $failed failed, $not_run not run"; else echo "$passed passed, $failed failed"; fi
  [ "$failed" -eq 0 ]
}

if [ "$MODE" = skip ]; then
  not_run "run tests: no way to run the launcher under Wine here: ${why_not_32:-LAUNCHER_WINE_MODE=skip}"
  summary; exit
fi

# Picks the runner and the launcher to run for MODE.
LAUNCHER="$EXE"
PROBE="$WORK/probe32.exe"
use_mode() {
  MODE="$1"
  case "$MODE" in
    native32) RUNNER=("$WINE32") ;;
    # Without binfmt support the loader cannot re-exec itself, and it need
    # not: under qemu the address space is the emulator's anyway.
    qemu) RUNNER=(env WINELOADERNOEXEC=1 qemu-i386 "$WINE32") ;;
    wine64)
      RUNNER=("$WINE64_LOADER")
      PROBE="$WORK/recorder.exe"
      LAUNCHER="$WORK/Pellorin64.exe"
      echo "   NOTE: the run tests use a 64-bit build of the same launcher sources, Pellorin64.exe,"
      echo "   made here; the shipped 32-bit $(basename "$EXE") is checked statically only."
      x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -Wall -Wextra -mwindows -municode -static \
        -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -o "$LAUNCHER" \
        "$ROOT/launcher/app_shell.cpp" "$ROOT/launcher/pellorin.cpp" -lshell32 \
        || { fail "build Pellorin64.exe"; summary; exit; }
      ;;
  esac
  echo "== run tests: mode $MODE"
}

# The association target (64-bit: Wine starts it natively whatever the
# launcher is) and a 32-bit build of it that probes the 32-bit runners.
x86_64-w64-mingw32-gcc -O2 -static -o "$WORK/recorder.exe" "$HERE/recorder.c" \
  || { fail "build recorder.exe"; summary; exit; }
i686-w64-mingw32-gcc -O2 -static -o "$WORK/probe32.exe" "$HERE/recorder.c" \
  || { fail "build probe32.exe"; summary; exit; }

# shellcheck source=../wine_prefix.sh
if ! source "$ROOT/tests/windows/wine_prefix.sh" "$WORK/prefix" >/dev/null; then
  fail "set-up: the Wine prefix (line above)"
  summary; exit
fi

if [ ! -e "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ] && [ -d "$I386_DLLS" ]; then
  # Where the 64-bit wineboot could not run its 32-bit half, the prefix has
  # no 32-bit system files; Wine's 32-bit builtin DLLs are what it would have
  # put there.
  ln -s "$I386_DLLS"/* "$WINEPREFIX/drive_c/windows/syswow64/" 2>/dev/null
fi

# The .jar association, in both registry views (the launcher is 32-bit).
assoc_cmd="\"$(winpath "$WORK/recorder.exe")\" \"%1\" %*"
for view in 64 32; do
  "$WINE64_LOADER" reg add 'HKCR\.jar' /ve /d jarfile /f /reg:$view >/dev/null 2>&1
  "$WINE64_LOADER" reg add 'HKCR\jarfile\shell\open\command' /ve /d "$assoc_cmd" /f /reg:$view >/dev/null 2>&1
done
if ! "$WINE64_LOADER" reg query 'HKCR\jarfile\shell\open\command' 2>/dev/null | grep -qF recorder.exe; then
  fail "set up the .jar association in $WINEPREFIX"
fi

# run_in DIR TIMEOUT PROGRAM ARGS...: runs PROGRAM with the runner from
# folder DIR, its recorder writing to DIR/record.txt; leaves DIR/status (exit
# code, 124 on timeout), DIR/seconds, and DIR/trace.log (its standard error,
# with Wine's traces of process creation, window creation and message boxes,
# each line starting with the Wine process id).
run_in() {
  local dir="$1" limit="$2" t0 t1; shift 2
  t0="$(now)"
  (cd "$dir" && LAUNCHER_RECORD="$(winpath "$dir/record.txt")" WINEDEBUG="-all,+pid,trace+process,trace+msgbox,trace+win" \
    timeout "$limit" "${RUNNER[@]}" "$@") >"$dir/out.log" 2>"$dir/trace.log"
  echo $? >"$dir/status"
  t1="$(now)"
  elapsed "$t0" "$t1" >"$dir/seconds"
}
# fresh_dir NAME [jar]: an empty folder holding a copy of the launcher, and
# Korvanel.jar if asked.
fresh_dir() {
  rm -rf "${WORK:?}/$1"; mkdir -p "$WORK/$1"
  cp "$LAUNCHER" "$WORK/$1/"
  if [ "${2:-}" = jar ]; then echo 'not a real jar' >"$WORK/$1/Korvanel.jar"; fi
  echo "$WORK/$1"
}
# Windows and message boxes that the program itself created, from its trace.
# Those of processes it started are left out: the first GUI program in a
# Wine session starts the desktop process (explorer.exe), which creates many.
own_windows() {
  awk '/:trace:process:NtCreateUserProcess .* pid [0-9a-f]+ tid/ {
         for (i = 1; i < NF; i++) if ($i == "pid") child[$(i + 1)] = 1 }
       /CreateWindowEx|MessageBox/ { split($0, f, ":"); pid[++n] = f[1] }
       END { c = 0; for (i = 1; i <= n; i++) if (!(pid[i] in child)) c++; print c }' "$1"
}
# Whether a run ended by itself with exit code 0. Under qemu the wineserver
# may SIGKILL the emulated loader (137) when it has not left within a second
# of its Windows process ending (slow on a loaded machine): it has ended then,
# and its exit code is lost. A run that does not end is stopped by timeout
# (124).
ended_ok() {
  [ "$1" = 0 ] || { [ "$MODE" = qemu ] && [ "$1" = 137 ]; }
}
status_text() {
  if [ "$1" = 137 ] && [ "$MODE" = qemu ]; then
    echo "status 137: ended, exit code lost to the wineserver's SIGKILL under qemu"
  else
    echo "status $1"
  fi
}
record_of() { tr -d '\r' 2>/dev/null <"$1/record.txt"; }
# Waits up to 20 s for the program a launch started to have written its line.
wait_record() {
  local i
  for i in $(seq 100); do [ -s "$1/record.txt" ] && return 0; sleep 0.2; done
  return 1
}
# Under an emulator a program start takes about a minute: give runs room.
LONG=600

# Wave 1: the probe (a plain 32-bit program: do they run at all, and how long
# does a start take) beside the launcher in a folder without the jar. Run at
# the same time, both see the same load on the machine, so the launcher's
# time is judged against the probe's.
wave1() {
  probe_dir="$(fresh_dir probe)"
  nojar_dir="$(fresh_dir without_jar)"
  run_in "$probe_dir" "$LONG" "$PROBE" probe &
  local p=$!
  run_in "$nojar_dir" "$LONG" "./$(basename "$LAUNCHER")" &
  wait $p $!
}

use_mode "$MODE"
wave1
if [ "$(record_of "$probe_dir")" != probe ] && [ -z "$FORCED" ] && [ "$MODE" != wine64 ]; then
  echo "   a 32-bit program did not run in mode $MODE (status $(cat "$probe_dir/status")):"
  sed 's/^/   | /' "$probe_dir/trace.log" | head -10
  why_not_32="32-bit programs did not run in mode $MODE"
  use_mode wine64
  wave1
fi
[ -n "$why_not_32" ] && echo "   (the 32-bit launcher was not run: $why_not_32)"
if [ "$(record_of "$probe_dir")" != probe ]; then
  fail "run tests: a plain program does not run in mode $MODE (status $(cat "$probe_dir/status"))"
  sed 's/^/   | /' "$probe_dir/trace.log" | head -10
  summary; exit
fi
startup="$(cat "$probe_dir/seconds")"
echo "   a plain program start took ${startup}s with this runner"

# Scenario 3: no jar. "At once": no longer than the plain program started
# beside it, plus a margin. A launcher that shows a message or waits for
# something does not end by itself.
limit="$(awk -v s="$startup" 'BEGIN { printf "%d", s * 1.5 + 15 }')"
status="$(cat "$nojar_dir/status")"
seconds="$(cat "$nojar_dir/seconds")"
check "without jar: launcher ended by itself with exit code 0 ($(status_text "$status"))" ended_ok "$status"
check "without jar: launcher ended at once (${seconds}s, limit ${limit}s)" \
  awk -v t="$seconds" -v l="$limit" 'BEGIN { exit !(t <= l) }'
windows="$(own_windows "$nojar_dir/trace.log")"
check "without jar: no window or message box created ($windows traced)" test "$windows" = 0
sleep 2   # a program it started would have written by now
check "without jar: nothing started (no record)" test ! -e "$nojar_dir/record.txt"

# Scenario 2: the jar is there. Each case: name | the launcher's arguments,
# one per field. The recorder must get the jar and "setup", nothing else.
cases=(
  "no arguments|"
  "other arguments|foo|bar baz|/quiet|setup=no"
)
pids=()
for i in "${!cases[@]}"; do
  dir="$(fresh_dir "with_jar_$i" jar)"
  IFS='|' read -r -a fields <<<"${cases[$i]}"
  run_in "$dir" "$LONG" "./$(basename "$LAUNCHER")" "${fields[@]:1}" &
  pids+=($!)
done
wait "${pids[@]}"
for i in "${!cases[@]}"; do
  dir="$WORK/with_jar_$i"
  name="${cases[$i]%%|*}"
  expected="$(winpath "$dir/Korvanel.jar")"$'\t'"setup"
  wait_record "$dir"
  got="$(record_of "$dir")"
  status="$(cat "$dir/status")"
  check "with jar, $name: launcher ended by itself with exit code 0 ($(status_text "$status"), $(cat "$dir/seconds")s)" \
    ended_ok "$status"
  check "with jar, $name: recorder started once with [jar] [setup] (got: $(printf '%s' "$got" | tr '\t\n' '|;'))" \
    test "$got" = "$expected"
done

summary
