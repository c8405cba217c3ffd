#!/bin/bash
# Stress suites: libTessvik.so in a JVM under -Xcheck:jni, many host threads
# against one virtual printer on a pty (mixed load for a minute; unplug and
# replug during a stream of writes and polls) and a compressed shift on
# three ports at once with misbehaving printers and tessvik-probe beside it
# (ShiftSoakTest, about 10 minutes, in the USB test bed of tests/usb_testbed).
#
#   tests/stress/run.sh <host build dir> [suite class ...]
#
# The build dir must hold port_library/libTessvik.so and
# tools/virtual_printer/virtual_printer. Each suite runs in a JVM of its own
# (the library's state is per process) and fails when its test fails, when
# the JVM reports any JNI problem, or when it overruns its time limit.
# STRESS_SECONDS shortens or lengthens the mixed-load run (default 60);
# SOAK_SECONDS the shift (default 600, at least four of its minutes;
# bench/run.sh --soak runs an hour), SOAK_MINUTE_SECONDS its "minute"
# (default 60; e.g. SOAK_SECONDS=120 SOAK_MINUTE_SECONDS=30 for a quick look);
# STRESS_SEED repeats a run (the seed is printed at its start).
# Ends with "N passed, M failed".
set -uo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 <host build dir> [suite class ...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd) || exit 2
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
junit=/usr/share/java/junit-platform-console-standalone.jar
libdir=$build/port_library
printer=$build/tools/virtual_printer/virtual_printer

for needed in "$libdir/libTessvik.so" "$printer" "$junit"; do
    [ -e "$needed" ] || { echo "run.sh: missing $needed" >&2; exit 2; }
done

suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(MixedLoadStressTest UnplugReplugStressTest ShiftSoakTest)
soak_seconds=${SOAK_SECONDS:-600}
probe=$build/probe/tessvik-probe

out=$build/stress_tests
rm -rf "$out"
mkdir -p "$out"
# The printer fixture and byte helpers of the JVM suite are taken from its
# sources, compiled on demand through the source path.
if ! javac -Xlint:all -Werror -d "$out/classes" $(find "$root/java/jpos" -name '*.java') ||
   ! javac -Xlint:all,-processing -d "$out/test-classes" -cp "$out/classes:$junit" \
        -sourcepath "$here/src:$root/tests/jvm/src" $(find "$here/src" -name '*.java'); then
    echo "run.sh: compiling the suites failed" >&2
    echo "0 passed, ${#suites[@]} failed"
    exit 1
fi

work=$(mktemp -d /tmp/tvs-run.XXXXXX)
bed_started=
cleanup() {
    if [ -n "$bed_started" ]; then usb_testbed_stop; fi
    rm -rf "$work"
}
trap cleanup EXIT

props=()
[ -n "${STRESS_SECONDS:-}" ] && props+=("-Dstress.seconds=$STRESS_SECONDS")
[ -n "${STRESS_SEED:-}" ] && props+=("-Dstress.seed=$STRESS_SEED")
[ -n "${SOAK_MINUTE_SECONDS:-}" ] && props+=("-Dsoak.minute.seconds=$SOAK_MINUTE_SECONDS")

passed=0
failed=0
for suite in "${suites[@]}"; do
    log=$out/$suite.log
    echo "=== $suite"
    # The suites have watchdogs of their own for their workers. Each test, its
    # set-up and its tear-down get a JUnit time limit besides (on a thread of
    # their own, so a native call that blocks fails the test by name); the
    # outer limit, a minute longer, only catches a JVM that cannot even report.
    limit=$(( ${STRESS_SECONDS:-60} + 240 ))
    bed=()
    if [ "$suite" = ShiftSoakTest ]; then
        limit=$((soak_seconds + 600))
        if [ -z "$bed_started" ]; then
            source "$root/tests/usb_testbed/start.sh" "$work/usb.sock" || exit 2
            bed_started=1
        fi
        bed=(env LD_PRELOAD="$USB_TESTBED_PRELOAD" UMOCKDEV_DIR="$USB_TESTBED_DIR")
        # A heap of fixed size, touched at the start: the resident memory
        # it measures is then the rest of the process, the library's part.
        jvm_options=(-Xms128m -Xmx128m -XX:+AlwaysPreTouch)
    else
        jvm_options=()
    fi
    (
        cd "$work"
        exec "${bed[@]}" timeout --kill-after=10 "$limit" java -Xcheck:jni "${jvm_options[@]}" \
            -Djava.library.path="$libdir" \
            -Dtessvik.printer="$printer" \
            -Dtessvik.probe="$probe" \
            -Dtessvik.usbbed="$work/usb.sock" \
            -Dsoak.seconds="$soak_seconds" \
            "${props[@]}" \
            -jar "$junit" \
            --class-path "$out/test-classes:$out/classes" \
            --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests \
            --config=junit.jupiter.execution.timeout.default=$((limit - 60))s \
            --config=junit.jupiter.execution.timeout.thread.mode.default=SEPARATE_THREAD \
            --select-class "tessvik.jvmtests.$suite"
    ) 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    if grep -n -E 'WARNING in native method|FATAL ERROR in native method|JNI local refs' "$log"; then
        echo "run.sh: $suite: the JVM reported JNI problems (lines above)" >&2
        [ "$status" -ne 0 ] || status=3
    fi
    # A test JUnit skipped or aborted ran nothing: none may go unrun here.
    if grep -q -E '^\[ *[1-9][0-9]* tests (skipped|aborted) *\]$' "$log"; then
        echo "run.sh: $suite: a test was skipped or aborted: not run" >&2
        [ "$status" -ne 0 ] || status=4
    fi
    if [ "$status" -eq 0 ]; then
        echo "=== $suite passed"
        passed=$((passed + 1))
    else
        echo "=== $suite FAILED (status $status, log $log)" >&2
        failed=$((failed + 1))
    fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
