#!/usr/bin/env bash
# The unit suite and 10,000 seeds of the simulation (tests/sim) under
# AddressSanitizer + UndefinedBehaviorSanitizer, the
# unit suite's concurrency cases under ThreadSanitizer, and each fuzz target
# for a fixed number of runs from its seed corpus, with the coverage each
# reached. Ends with one line adding up the three parts.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${FUZZ_RUNS:-20000}
passed=0 failed=0

part() {  # part NAME COMMAND...
  echo "== $1"; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED"; fi
}

build() {  # build DIR SANITIZERS [extra cmake args...] -- TARGETS...
  local dir=$1 sanitize=$2; shift 2
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift
  targets=("$@")
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSVIK_SANITIZE="$sanitize" "${args[@]}" >/dev/null &&
    cmake --build "$dir" --target "${targets[@]}" -j2 >/dev/null
}

asan() {
  build build/asan address,undefined -- unit_tests sim_search &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 build/asan/tests/unit/unit_tests --gtest_brief=1 &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      build/asan/tests/sim/sim_search --seeds 10000 --known tests/sim/known_broken.txt | tail -n 1
}

tsan() {
  build build/tsan thread -- unit_tests &&
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      build/tsan/tests/unit/unit_tests --gtest_brief=1
}

# Each target from its committed corpus, in a scratch corpus so the tree is not
# touched; prints the coverage the run reached (edges, features), so a run that
# only mutates blind shows as a low figure. FUZZ_TARGETS picks some of them;
# FUZZ_KEEP=DIR keeps each target's grown corpus in DIR/<target> (to merge the
# inputs that add coverage into tests/fuzz/corpus, see tests/fuzz/README.md).
# fuzz_probe_args (tessvik-probe's command line) runs for a time rather than a
# number of runs: FUZZ_PROBE_ARGS_SECONDS, 120 unless FUZZ_RUNS is given.
fuzz_targets=${FUZZ_TARGETS:-usb_lookup identity_replies escpos probe_args}
fuzz() {
  local target work log line limit targets=()
  for target in $fuzz_targets; do targets+=("fuzz_$target"); done
  build build/fuzz address,undefined -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTESSVIK_FUZZ=ON \
    -- "${targets[@]}" || return 1
  for target in $fuzz_targets; do
    if [ -n "${FUZZ_KEEP:-}" ]; then work=$FUZZ_KEEP/$target; mkdir -p "$work"; else work=$(mktemp -d); fi
    log=$(mktemp)
    limit=(-runs="$runs")
    if [ "$target" = probe_args ] && [ -z "${FUZZ_RUNS:-}" ]; then
      limit=(-runs=-1 -max_total_time="${FUZZ_PROBE_ARGS_SECONDS:-120}")
    fi
    if ! build/fuzz/tests/fuzz/fuzz_$target "${limit[@]}" -seed=1 -max_len=2048 -print_final_stats=1 \
        -artifact_prefix=build/fuzz/ \
        "$work" tests/fuzz/corpus/$target >"$log" 2>&1; then
      tail -n 40 "$log"; rm -f "$log"; [ -n "${FUZZ_KEEP:-}" ] || rm -rf "$work"; return 1
    fi
    line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)
    # "#20000 DONE cov: 1502 ft: 6613 corp: 999/165Kb ... exec/s: 612"
    echo "fuzz_$target: $(sed -E 's/^#([0-9]+).*cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*exec\/s: ([0-9]+).*/\1 runs, \2 edges, \3 features, corpus \4 inputs, \5 runs\/s/' <<<"$line")"
    rm -f "$log"
    [ -n "${FUZZ_KEEP:-}" ] || rm -rf "$work"
  done
}

# "scripts/test_sanitizers.sh fuzz" runs the fuzzers alone.
if [ "${1:-}" != fuzz ]; then
  part "unit suite, ASan+UBSan" asan
  part "unit suite with its threaded cases, TSan" tsan
fi
part "fuzzers, $runs runs each (probe_args: ${FUZZ_PROBE_ARGS_SECONDS:-120} s)" fuzz
echo "Sanitizers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
