#!/bin/bash
# Benchmarks of the port library: write overhead, bulk write, status poll,
# USB lookup and resources over many cycles, each against a floor measured
# in the same run, and resources over 100 000 cycles of the port logic on
# the fake platform (see docs/performance.md).
#
#   bench/run.sh [--soak] [--sim] <host build dir> [<win64 build dir>]
#
# The host build dir must hold port_library/libTessvik.so and
# tools/virtual_printer/virtual_printer. With a win64 build dir holding
# port_library/Tessvik.dll, the lookup is also measured under 64-bit Wine.
# Writes <host build dir>/bench/results.md (the table) and raw samples
# beside it; takes about 8 minutes, Wine included. Counts can be lowered for a
# quick look: BENCH_WRITES, BENCH_POLLS, BENCH_BULK_REPS, BENCH_LOOKUPS,
# BENCH_CYCLES, BENCH_FAKE_CYCLES (a multiple of 1000), BENCH_NET_ROUNDS,
# BENCH_NET_BLOCK, BENCH_PREVIEW_ROUNDS, BENCH_SCANS (the defaults are the
# measured configuration).
# --soak adds item 12, the shift soak of tests/stress (ShiftSoakTest) for an
# hour (BENCH_SOAK_SECONDS, default 3600): an hour more, so only when asked.
# --sim adds item 13, the simulation of tests/sim for a million seeds
# (BENCH_SIM_SEEDS) or an hour, whichever ends first (about 10 minutes here),
# and writes its fault matrix beside the table.
set -euo pipefail

soak=
sim=
while [ "${1:-}" = --soak ] || [ "${1:-}" = --sim ]; do
    case "$1" in
        --soak) soak=${BENCH_SOAK_SECONDS:-3600} ;;
        --sim) sim=${BENCH_SIM_SEEDS:-1000000} ;;
    esac
    shift
done
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 [--soak] [--sim] <host build dir> [<win64 build dir>]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
win_build=""
[ $# -eq 2 ] && win_build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
libdir=$build/port_library
printer=$build/tools/virtual_printer/virtual_printer
jdk=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}

for needed in "$libdir/libTessvik.so" "$printer" "$jdk/include/jni.h"; do
    [ -e "$needed" ] || { echo "run.sh: missing $needed" >&2; exit 2; }
done

out=$build/bench
results=$out/results
rm -rf "$out"
mkdir -p "$out/classes" "$results"

# The bench's own natives (floor sequences, counters).
cc -std=c11 -O2 -Wall -Wextra -shared -fPIC -I"$jdk/include" -I"$jdk/include/linux" \
    -o "$out/libtessvik_bench.so" "$here/native/bench_native.c" -ludev
javac -Xlint:all -Werror -d "$out/classes" \
    $(find "$root/java/jpos" -name '*.java') $(find "$here/src" -name '*.java')

# The JVM runs in a scratch directory.
work=$(mktemp -d /tmp/tvb-run.XXXXXX)
cleanup() {
    if [ -n "${wine_started:-}" ]; then wine_prefix_stop; fi
    if [ -n "${usb_testbed_pid:-}" ]; then usb_testbed_stop; fi
    rm -rf "$work"
}
trap cleanup EXIT

bench_java() {
    (
        cd "$work"
        exec "$jdk/bin/java" "$@" \
            -Djava.library.path="$libdir:$out" \
            -Dtessvik.printer="$printer" \
            -Dbench.dir="$results" \
            -Dbench.writes="${BENCH_WRITES:-200}" \
            -Dbench.polls="${BENCH_POLLS:-200}" \
            -Dbench.bulkReps="${BENCH_BULK_REPS:-15}" \
            -Dbench.lookups="${BENCH_LOOKUPS:-30}" \
            -Dbench.cycles="${BENCH_CYCLES:-300}" \
            -Dbench.netRounds="${BENCH_NET_ROUNDS:-6}" \
            -Dbench.netBlock="${BENCH_NET_BLOCK:-10}" \
            -cp "$out/classes" tessvik.bench.PortBench "${mode}"
    )
}

started=$(date +%s)
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)

# Items 1-3 and 7 (host): timing, without -Xcheck:jni (its checks cost time).
mode=timing bench_java 2>&1 | tee "$out/timing.log"

# Item 4 (host): the USB lookup, in a umockdev test bed (tests/usb_testbed)
# that the library's libudev and the floor's enumerate alike.
source "$root/tests/usb_testbed/start.sh" "$work/usb.sock" || exit 1
mode=lookup LD_PRELOAD=$USB_TESTBED_PRELOAD UMOCKDEV_DIR=$USB_TESTBED_DIR \
    bench_java -Dbench.usbbed="$work/usb.sock" 2>&1 | tee "$out/lookup.log"
usb_testbed_stop
usb_testbed_pid=

# Item 5: resources, with -Xcheck:jni (its warnings are counted), and with
# the interpreter only and the serial collector: no compiler threads and
# fewer GC threads allocating C heap beside the library.
mode=resources bench_java -Xcheck:jni -Xint -XX:+UseSerialGC 2>&1 | tee "$out/resources.log"
jni_warnings=$(grep -c -E 'WARNING in native method|FATAL ERROR in native method|WARNING: JNI local refs' "$out/resources.log" || true)
printf '5\t-Xcheck:jni warnings over the resource run\t%s\t0\t%s\n' "$jni_warnings" \
    "$([ "$jni_warnings" -eq 0 ] && echo met || echo MISSED)" >>"$results/results.tsv"

# Item 6: resources over many cycles of the port logic linked with the fake
# platform (virtual clock: no waits), built from the sources of tessvik_logic
# as port_library/CMakeLists.txt lists them. It exits 1 when not flat; the
# table says so, the run goes on.
mapfile -t logic_sources < <(sed -n '/^add_library(tessvik_logic/,/)/s/^ *\([A-Za-z0-9_\/]*\.cpp\) *$/\1/p' \
    "$root/port_library/CMakeLists.txt")
[ ${#logic_sources[@]} -gt 0 ] || { echo "run.sh: no tessvik_logic sources found" >&2; exit 2; }
g++ -std=c++17 -O2 -Wall -Wextra -Wpedantic -I"$root/port_library" -I"$root/tests/unit" \
    -o "$out/fake_cycles" "$here/fake_cycles.cpp" "$root"/tests/unit/fake_*.cpp \
    "${logic_sources[@]/#/$root/port_library/}"
fake_status=0
"$out/fake_cycles" --cycles "${BENCH_FAKE_CYCLES:-100000}" --csv "$results/fake_cycles.csv" \
    | tee "$out/fake_cycles.log" || fake_status=$?
grep -P '^6\t' "$out/fake_cycles.log" >>"$results/results.tsv" || {
    printf '6\tfake platform cycles\tfailed, exit status %s (see %s)\tflat\tnot measured\n' \
        "$fake_status" "$out/fake_cycles.log" >>"$results/results.tsv"
}

# Item 4 under Wine: Tessvik.dll driven by lookup_bench.exe.
if [ -n "$win_build" ] && [ -f "$win_build/port_library/Tessvik.dll" ]; then
    echo "4. getUSBDevices under Wine"
    x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -static -static-libgcc -static-libstdc++ \
        -I"$root/cmake/windows_include" -I"$jdk/include" -I"$root/tests/windows" \
        -o "$out/lookup_bench.exe" "$here/windows/lookup_bench.cpp" "$root/tests/windows/mini_jni.cpp"
    # shellcheck source=../tests/windows/wine_prefix.sh
    source "$root/tests/windows/wine_prefix.sh" "$work/prefix" || exit 1
    wine_started=1
    timeout --kill-after=10 240 "$WINE64" "$out/lookup_bench.exe" \
        "Z:${win_build//\//\\}\\port_library\\Tessvik.dll" "${BENCH_LOOKUPS:-30}" \
        2>"$out/wine.stderr" | tr -d '\r' | tee "$out/wine.log"
    grep -P '^4w\t' "$out/wine.log" >>"$results/results.tsv" || {
        printf '4w\tWine lookup\tfailed (see %s)\t<= 50 ms\tnot measured\n' "$out/wine.log" >>"$results/results.tsv"
    }
else
    printf '4w\tWine: getUSBDevices, product ID never installed\tnot measured (no win64 build given)\t<= 50 ms\tnot measured\n' \
        >>"$results/results.tsv"
fi

# Item 8: the virtual printer's previews: rendering a 1 MiB job, and the status
# answer time with and without --preview-dir.
echo "8. virtual printer previews"
preview_status=0
cmake --build "$build" --target preview_bench -j2 >/dev/null &&
    "$build/tools/virtual_printer/preview_bench" "$printer" "${BENCH_PREVIEW_ROUNDS:-300}" \
        | tee "$out/preview_bench.log" || preview_status=$?
grep -P '^8[a-d]\t' "$out/preview_bench.log" >>"$results/results.tsv" || {
    printf '8\tvirtual printer previews\tfailed, exit status %s (see %s)\t<= 500 ms\tnot measured\n' \
        "$preview_status" "$out/preview_bench.log" >>"$results/results.tsv"
}

# Item 9: tessvik-probe scan of up to 16 ports side by side beside one silent
# port's scan, and info beside the library's open, identity and poll.
if [ -x "$build/probe/tessvik-probe" ]; then
    echo "9. tessvik-probe scan and info"
    python3 "$here/probe_scan.py" "$build" "${BENCH_SCANS:-5}" | tee "$out/probe_scan.log" >>"$results/results.tsv" || {
        printf '9\ttessvik-probe scan\tfailed (see %s)\t<= 1.5 x one silent port\tnot measured\n' "$out/probe_scan.log" \
            >>"$results/results.tsv"
    }
    python3 "$here/probe_watch_memory.py" "$build" "${BENCH_WATCH_CHANGES:-400}" | tee "$out/probe_watch_memory.log" \
        >>"$results/results.tsv" || {
        printf '9\ttessvik-probe watch memory\tfailed (see %s)\tflat\tnot measured\n' "$out/probe_watch_memory.log" \
            >>"$results/results.tsv"
    }
else
    printf '9\ttessvik-probe scan\tnot measured (no probe in the host build)\t<= 1.5 x one silent port\tnot measured\n' \
        >>"$results/results.tsv"
fi

# Item 12 (--soak): the shift soak, every call against its bound and the
# process's resources at the start and the end; its table goes below ours.
if [ -n "$soak" ]; then
    echo "12. the shift soak, $soak s"
    soak_status=0
    SOAK_SECONDS=$soak bash "$root/tests/stress/run.sh" "$build" ShiftSoakTest >"$out/soak.log" 2>&1 || soak_status=$?
    printf '12\tshift soak, %s s: three ports, printers pulled and stopped, the probe beside\t%s\tevery call within its bound, nothing growing\t%s\n' \
        "$soak" "$([ "$soak_status" -eq 0 ] && echo "passed" || echo "failed, exit status $soak_status (see $out/soak.log)")" \
        "$([ "$soak_status" -eq 0 ] && echo met || echo MISSED)" >>"$results/results.tsv"
else
    printf '12\tshift soak, an hour\tnot measured (bench/run.sh --soak)\tevery call within its bound, nothing growing\tnot measured\n' \
        >>"$results/results.tsv"
fi

# Item 13 (--sim): the simulation's seeds, every failure not known broken
# counted (none is the target), and its fault matrix.
if [ -n "$sim" ]; then
    echo "13. the simulation, $sim seeds or an hour"
    sim_status=0
    "$build/tests/sim/sim_search" --seeds "$sim" --seconds 3600 --known "$root/tests/sim/known_broken.txt" \
        --matrix "$out/fault-matrix.md" >"$out/sim.log" 2>&1 || sim_status=$?
    sim_line=$(grep -a 'seed(s) from' "$out/sim.log" | tail -1)
    printf '13\tsimulation: seeds and time\t%s\tno failure beside the known broken\t%s\n' \
        "${sim_line:-no summary (see $out/sim.log)}" "$([ "$sim_status" -eq 0 ] && echo met || echo MISSED)" \
        >>"$results/results.tsv"
else
    printf '13\tsimulation, a million seeds\tnot measured (bench/run.sh --sim)\tno failure beside the known broken\tnot measured\n' \
        >>"$results/results.tsv"
fi

# The table.
{
    echo "# Benchmark results"
    echo
    echo "- command: \`bench/run.sh $*\`"
    echo "- finished: $(date -u '+%Y-%m-%d %H:%M UTC'), run time $(( $(date +%s) - started )) s"
    echo "- machine: nproc $(nproc), kernel $(uname -r), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')," \
        "load average at start $load_at_start, at end $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "- JVM: $("$jdk/bin/java" -version 2>&1 | sed -n 2p)"
    echo "- host build type: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null)"
    echo
    echo "| item | figure | measured | target | verdict |"
    echo "|---|---|---|---|---|"
    sed 's/|/\\|/g; s/\t/ | /g; s/^/| /; s/$/ |/' "$results/results.tsv"
    echo
    echo "Raw samples: $results/*.csv; logs: $out/*.log"
    if [ -n "$soak" ]; then
        echo
        echo "Item 12, the soak's worst times and resources:"
        echo
        echo '```'
        sed -n '/^soak: /,/^soak: resources/p' "$out/soak.log" | grep -v '^soak: minute'
        echo '```'
    fi
} >"$out/results.md"
echo
cat "$out/results.md"
