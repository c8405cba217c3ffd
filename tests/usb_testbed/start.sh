# Sourced: starts the USB test bed (testbed.py) with its control socket at $1
# and sets USB_TESTBED_DIR and USB_TESTBED_PRELOAD for the programs to run in
# it (as UMOCKDEV_DIR and LD_PRELOAD); usb_testbed_stop ends it.
#
#   source tests/usb_testbed/start.sh SOCKET || exit 2
usb_testbed_socket=$1
usb_testbed_out=$(mktemp /tmp/tvu-bed.XXXXXX)
# Debian's Python: the test bed needs its GObject bindings (python3-gi).
umockdev-wrapper /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/testbed.py" "$usb_testbed_socket" \
    >"$usb_testbed_out" 2>&1 &
usb_testbed_pid=$!
USB_TESTBED_PRELOAD=libumockdev-preload.so.0
USB_TESTBED_DIR=
for _ in $(seq 100); do
    USB_TESTBED_DIR=$(head -n 1 "$usb_testbed_out")
    [ -n "$USB_TESTBED_DIR" ] && [ -S "$usb_testbed_socket" ] && break
    kill -0 "$usb_testbed_pid" 2>/dev/null || break
    sleep 0.1
done
usb_testbed_stop() {
    if ! kill "$usb_testbed_pid" 2>/dev/null; then
        echo "the USB test bed ended early:" >&2
        tail -n 20 "$usb_testbed_out" >&2
    fi
    wait "$usb_testbed_pid" 2>/dev/null || true
    if [ -n "$USB_TESTBED_DIR" ]; then rm -rf "$USB_TESTBED_DIR"; fi
    rm -f "$usb_testbed_out" "$usb_testbed_socket"
}
if [ -z "$USB_TESTBED_DIR" ] || [ ! -d "$USB_TESTBED_DIR" ]; then
    echo "the USB test bed did not start:" >&2
    cat "$usb_testbed_out" >&2
    usb_testbed_stop
    false
fi
