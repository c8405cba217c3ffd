#!/usr/bin/env bash
# Source this file to get a private Wine prefix for one test run.
#
#   source tests/windows/wine_prefix.sh [PREFIX_DIR]
#
# Sets WINEPREFIX, WINEDEBUG and WINE_SERVER_LOG, makes the prefix on first use
# (about 15 s) and starts a wineserver whose output goes to a log file.
# Before the wineserver starts, one pty is opened and kept open for the life
# of the run: the wineserver takes the first tty it opens as its controlling
# terminal and floods its stderr whenever that tty hangs up, so it must not be
# one of the test printers (which are unplugged on purpose).
# Call wine_prefix_stop at the end: it ends the wineserver and its processes.

WINEPREFIX="${1:-${WINEPREFIX:-${TMPDIR:-/tmp}/tessvik-wine-$$}}"
export WINEPREFIX
export WINEDEBUG=-all
# This machine runs 64-bit Wine only through the wine64 loader.
export WINELOADER=/usr/lib/wine/wine64
WINE64=/usr/lib/wine/wine64
export WINEDLLOVERRIDES="mscoree=;mshtml="   # no Mono/Gecko install dialogs
mkdir -p "$WINEPREFIX"
WINE_SERVER_LOG="$WINEPREFIX/wineserver.log"
export WINE_SERVER_LOG

# A pty held open by a sleeping process: the wineserver's controlling tty.
if [ -z "${WINE_ANCHOR_PID:-}" ]; then
  python3 - "$WINEPREFIX/anchor.pts" <<'PY' &
import os, sys, pty, tty
master, slave = pty.openpty()
tty.setraw(slave)
open(sys.argv[1], "w").write(os.ttyname(slave))
while True:
    os.read(master, 4096)   # drain whatever Wine writes to the anchor
PY
  WINE_ANCHOR_PID=$!
  export WINE_ANCHOR_PID
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot -i >"$WINEPREFIX/wineboot.log" 2>&1 || true
fi
# Keep the wineserver running for the whole run, its chatter in a log.
/usr/lib/wine/wineserver -p >>"$WINE_SERVER_LOG" 2>&1 || true

# COM1 is the anchor: the first tty the wineserver opens. Test printers use
# other port numbers.
for _ in $(seq 50); do [ -s "$WINEPREFIX/anchor.pts" ] && break; sleep 0.1; done
ln -sfn "$(cat "$WINEPREFIX/anchor.pts")" "$WINEPREFIX/dosdevices/com1"
/usr/lib/wine/wine64 cmd /c "echo anchor> COM1" >/dev/null 2>&1 || true

wine_prefix_stop() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  if [ -n "${WINE_ANCHOR_PID:-}" ]; then
    kill "$WINE_ANCHOR_PID" 2>/dev/null || true
    unset WINE_ANCHOR_PID
  fi
}
