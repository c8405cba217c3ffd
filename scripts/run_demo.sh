#!/bin/bash
# Runs the demo host against a simulated printer on a pty, then the same
# receipt to a simulated network printer on 127.0.0.1 over TCP, then
# tessvik-probe info against the serial printer.
#
#   scripts/run_demo.sh <host build dir> [scenario]
#
# scenario: well (default), drawer-open, offline, cover-open, paper-near-end, paper-out.
# Needs <build>/port_library/libTessvik.so, <build>/probe/tessvik-probe and
# <build>/tools/virtual_printer/virtual_printer
# (cmake -S . -B <build> && cmake --build <build> -j2).
# Shows the receipt as the printer would print it (its text preview) and leaves the
# previews and the received bytes in <build>/demo-preview.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 <host build dir> [scenario]" >&2; exit 2; }
build=$(cd "$1" && pwd)
scenario=${2:-well}
root=$(cd "$(dirname "$0")/.." && pwd)
printer=$build/tools/virtual_printer/virtual_printer
preview=$build/demo-preview
rm -rf "$preview"
mkdir -p "$preview"

# Short: the library refuses serial names longer than 31 characters.
work=$(mktemp -d /tmp/tvdemo.XXXXXX)
pid=
net_pid=
cleanup() {
    for p in $pid $net_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# wait_ready FILE: the printer writing to FILE has said "ready", or the demo stops here.
wait_ready() {
    for _ in $(seq 100); do grep -q ready "$1" 2>/dev/null && break; sleep 0.05; done
    if ! grep -q ready "$1" 2>/dev/null; then
        echo "run_demo.sh: the virtual printer did not start: $(cat "$1" 2>/dev/null)" >&2
        exit 1
    fi
    printf '%s\n' "$(cat "$1")"
}

javac -d "$work/classes" "$root/java/jpos/PortComm/USBWinComm.java" "$root/java/demo/"*.java

# The printer: a pty behind $work/printer, every byte it receives kept in $preview/received.bin,
# a text and a picture preview of each receipt in $preview.
"$printer" --link "$work/printer" --record "$preview/received.bin" --log "$work/printer.log" \
    --scenario "$scenario" --preview-dir "$preview" > "$work/ready" &
pid=$!
wait_ready "$work/ready"

java -Xcheck:jni -Djava.library.path="$build/port_library" -cp "$work/classes" \
    demo.PrinterDemo "$work/printer"

# The receipt ends at its cut; its preview is written off the printer's answer path.
for _ in $(seq 100); do [ -e "$preview/receipt-1.txt" ] && break; sleep 0.05; done
if [ ! -e "$preview/receipt-1.txt" ]; then
    echo "no receipt preview appeared in $preview; the printer's log:" >&2
    cat "$work/printer.log" >&2
    exit 1
fi
echo "--- the printer received $(stat -c %s "$preview/received.bin") bytes and would have printed:"
awk '{ print ($0 == "" ? "  |" : "  | " $0) }' "$preview/receipt-1.txt"
echo "--- its picture: $preview/receipt-1.png ($(file -b "$preview/receipt-1.png" | cut -d, -f2 | tr -d ' ') dots)"
echo "    (again from the recorded bytes: $printer render $preview/received.bin --png receipt.png)"

# The network run: the same host and receipt, the printer on a free port of
# 127.0.0.1, named tcp:127.0.0.1:PORT.
echo
"$printer" --tcp 0 --record "$work/net-received" --log "$work/net-printer.log" \
    --scenario "$scenario" > "$work/net-ready" &
net_pid=$!
wait_ready "$work/net-ready"
name=$(grep -o 'tcp:127\.0\.0\.1:[0-9]*' "$work/net-ready")

java -Xcheck:jni -Djava.library.path="$build/port_library" -cp "$work/classes" \
    demo.PrinterDemo "$name"

# Over the network the library asks for the status once more after the job
# (its answer confirms that the printer has every byte), so the network
# printer holds the serial printer's bytes followed by that request.
serial_size=$(stat -c %s "$preview/received.bin")
confirmation=$(tail -c +$((serial_size + 1)) "$work/net-received" | od -An -tx1 | tr -d ' \n')
if cmp -s -n "$serial_size" "$preview/received.bin" "$work/net-received" &&
   [ "$confirmation" = 100401100402100403100404 ]; then
    echo "--- the network printer received the same $serial_size bytes as the serial one," \
         "then the status request that confirmed delivery"
else
    echo "--- the network printer's bytes differ from the serial printer's" >&2
    exit 1
fi

# The field tool against the same serial printer: what a person at the till
# would see when a receipt does not print.
echo
echo "--- tessvik-probe info $work/printer"
status=0
"$build/probe/tessvik-probe" info "$work/printer" || status=$?
[ "$status" -eq 0 ] || echo "(tessvik-probe exit code $status: the printer reports a problem, see the line above)"
