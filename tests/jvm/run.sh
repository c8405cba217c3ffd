#!/bin/bash
# The JVM suite: libTessvik.so loaded by a real JVM (with -Xcheck:jni) through
# jpos.PortComm.USBWinComm, against virtual printers on ptys. The JVM runs in a
# umockdev test bed (tests/usb_testbed/testbed.py): the USB printers its
# libudev finds are the test bed's, their nodes connected to virtual printers.
#
#   tests/jvm/run.sh <host build dir> [JUnit console selectors...]
#
# The build dir must hold port_library/libTessvik.so and
# tools/virtual_printer/virtual_printer. Without selectors every test class
# runs; e.g. `--select-class tessvik.jvmtests.WriteTest` runs one.
# Fails when a test fails or when the JVM reports any JNI problem.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 <host build dir> [JUnit console selectors...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
junit=/usr/share/java/junit-platform-console-standalone.jar
libdir=$build/port_library
printer=$build/tools/virtual_printer/virtual_printer

for needed in "$libdir/libTessvik.so" "$printer" "$junit"; do
    [ -e "$needed" ] || { echo "run.sh: missing $needed" >&2; exit 2; }
done

out=$build/jvm_tests
rm -rf "$out"
mkdir -p "$out"
javac -Xlint:all -Werror -d "$out/classes" $(find "$root/java" -name '*.java')
javac -Xlint:all,-processing -d "$out/test-classes" -cp "$out/classes:$junit" $(find "$here/src" -name '*.java')
javac -Xlint:all -d "$out/variant-classes" $(find "$here/variant" -name '*.java')

# The JVM runs in a scratch directory, in the USB test bed.
work=$(mktemp -d /tmp/tvj-run.XXXXXX)
# A case runs a child JVM as an unprivileged user: it reads the classes and
# the library from a copy every user may read (the checkout may sit in a
# folder only root may enter).
readable=$(mktemp -d /tmp/tvj-readable.XXXXXX)
cp -r "$out/classes" "$out/test-classes" "$libdir/libTessvik.so" "$readable/"
chmod -R a+rX "$readable"
source "$root/tests/usb_testbed/start.sh" "$work/usb.sock" || exit 2
trap 'usb_testbed_stop; rm -rf "$work" "$readable"' EXIT

if [ $# -eq 0 ]; then set -- --select-package tessvik.jvmtests; fi

# Each test class states its own limit (@Timeout, on a thread of its own);
# set-up and tear-down get this one, and so does a test added without one.
# A native call that blocks then fails its test instead of holding the suite.
time_limits=(--config=junit.jupiter.execution.timeout.default=60s
             --config=junit.jupiter.execution.timeout.thread.mode.default=SEPARATE_THREAD)

log=$out/junit.log
status=0
(
    cd "$work"
    # Name lookups stay on this machine (a test looks up a name that must not resolve).
    LD_PRELOAD=$USB_TESTBED_PRELOAD UMOCKDEV_DIR=$USB_TESTBED_DIR exec bash "$root/tests/loopback_dns.sh" java -Xcheck:jni \
        -Djava.library.path="$libdir" \
        -Dtessvik.libdir="$readable" \
        -Dtessvik.printer="$printer" \
        -Dtessvik.stalledline="$here/stalled_line.py" \
        -Dtessvik.usbbed="$work/usb.sock" \
        -Dtessvik.test.classpath="$readable/test-classes:$readable/classes" \
        -Dtessvik.variant.classpath="$out/variant-classes" \
        -jar "$junit" \
        --class-path "$out/test-classes:$out/classes" \
        --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests \
        "${time_limits[@]}" \
        "$@"
) 2>&1 | tee "$log" || status=$?

if grep -n -E 'WARNING in native method|FATAL ERROR in native method|JNI local refs' "$log"; then
    echo "run.sh: the JVM reported JNI problems (lines above)" >&2
    [ "$status" -ne 0 ] || status=3
fi
# A test JUnit skipped or aborted (an assumption, @Disabled) ran nothing:
# the suite has none the README lets go unrun.
unrun=$(sed -n -E 's/^\[ *([0-9]+) tests (skipped|aborted) *\]$/\1/p' "$log" | awk '{n += $1} END {print n + 0}')
if [ "$unrun" -gt 0 ]; then
    echo "run.sh: $unrun test(s) skipped or aborted: not run" >&2
    [ "$status" -ne 0 ] || status=4
fi
succeeded=$(sed -n -E 's/^\[ *([0-9]+) tests successful *\]$/\1/p' "$log" | tail -n 1)
failures=$(sed -n -E 's/^\[ *([0-9]+) tests failed *\]$/\1/p' "$log" | tail -n 1)
if [ "$status" -ne 0 ] && [ "${failures:-0}" -eq 0 ]; then failures=1; fi
echo "${succeeded:-0} passed, ${failures:-0} failed"
if [ "$status" -eq 0 ]; then
    echo "run.sh: JVM suite passed"
else
    echo "run.sh: JVM suite FAILED (status $status)" >&2
fi
exit "$status"
