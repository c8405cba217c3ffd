#!/usr/bin/env bash
# Source this file to get a private Wine prefix for one test run.
#
#   source tests/windows/wine_prefix.sh [PREFIX_DIR] || { echo "FAIL ..."; exit 1; }
#
# Sets WINEPREFIX, WINEDEBUG and WINE_SERVER_LOG, makes the prefix on first use
# (about 15 s) and starts a wineserver whose output goes to a log file.
# Before the wineserver starts, one pty is opened and kept open for the life
# of the run: the wineserver takes the first tty it opens as its controlling
# terminal and floods its stderr whenever that tty hangs up, so it must not be
# one of the test printers (which are unplugged on purpose).
# Sourcing returns non-zero, after one line on stderr saying which step failed,
# when the prefix, the anchor or the wineserver could not be set up: a suite
# must not run without them.
# Call wine_prefix_stop at the end: it ends the wineserver and its processes.

WINEPREFIX="${1:-${WINEPREFIX:-${TMPDIR:-/tmp}/tessvik-wine-$$}}"
export WINEPREFIX
export WINEDEBUG=-all
# This machine runs 64-bit Wine only through the wine64 loader.
export WINELOADER=/usr/lib/wine/wine64
WINE64=/usr/lib/wine/wine64
export WINEDLLOVERRIDES="mscoree=;mshtml="   # no Mono/Gecko install dialogs
WINE_SERVER_LOG="$WINEPREFIX/wineserver.log"
export WINE_SERVER_LOG

wine_prefix_stop() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  if [ -n "${WINE_ANCHOR_PID:-}" ]; then
    kill "$WINE_ANCHOR_PID" 2>/dev/null || true
    wait "$WINE_ANCHOR_PID" 2>/dev/null || true
    unset WINE_ANCHOR_PID
  fi
}

wine_prefix_failed() {
  echo "wine_prefix.sh: set-up failed: $*" >&2
  return 1
}

wine_prefix_start() {
  local tool anchor
  for tool in "$WINE64" /usr/lib/wine/wineserver; do
    [ -x "$tool" ] || { wine_prefix_failed "$tool is missing (scripts/install_deps.sh installs wine64)"; return 1; }
  done
  command -v python3 >/dev/null ||
    { wine_prefix_failed "python3 is missing (scripts/install_deps.sh installs it)"; return 1; }
  mkdir -p "$WINEPREFIX" || { wine_prefix_failed "cannot make $WINEPREFIX"; return 1; }

  # A pty held open by a sleeping process: the wineserver's controlling tty.
  if [ -z "${WINE_ANCHOR_PID:-}" ]; then
    rm -f "$WINEPREFIX/anchor.pts"
    python3 - "$WINEPREFIX/anchor.pts" <<'PY' &
import os, sys, pty, tty
master, slave = pty.openpty()
tty.setraw(slave)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(os.ttyname(slave))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    os.read(master, 4096)   # drain whatever Wine writes to the anchor
PY
    WINE_ANCHOR_PID=$!
    export WINE_ANCHOR_PID
  fi
  for _ in $(seq 100); do [ -s "$WINEPREFIX/anchor.pts" ] && break; sleep 0.05; done
  anchor="$(cat "$WINEPREFIX/anchor.pts" 2>/dev/null)"
  if [ -z "$anchor" ] || [ ! -c "$anchor" ] || ! kill -0 "$WINE_ANCHOR_PID" 2>/dev/null; then
    wine_prefix_failed "the anchor pty did not open (anchor: '${anchor}')"
    return 1
  fi

  # The registry files are written lazily by the wineserver; the system
  # folder is there as soon as wineboot has made the prefix.
  if [ ! -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]; then
    "$WINE64" wineboot -i >"$WINEPREFIX/wineboot.log" 2>&1 &&
      [ -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ] ||
      { wine_prefix_failed "wineboot made no prefix in $WINEPREFIX (see wineboot.log there)"; return 1; }
  fi
  # Keep the wineserver running for the whole run, its chatter in a log.
  /usr/lib/wine/wineserver -p >>"$WINE_SERVER_LOG" 2>&1 || true

  # COM1 is the anchor: the first tty the wineserver opens. Test printers use
  # other port numbers.
  ln -sfn "$anchor" "$WINEPREFIX/dosdevices/com1" ||
    { wine_prefix_failed "cannot map COM1 to the anchor $anchor"; return 1; }
  "$WINE64" cmd /c "echo anchor> COM1" >/dev/null 2>&1 ||
    { wine_prefix_failed "Wine could not write to COM1, the anchor $anchor"; return 1; }
}

wine_prefix_start
