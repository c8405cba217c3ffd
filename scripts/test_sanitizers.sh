#!/usr/bin/env bash
# The unit suite under AddressSanitizer + UndefinedBehaviorSanitizer, the
# unit suite's concurrency cases under ThreadSanitizer, and each fuzz target
# for a fixed number of runs from its seed corpus. Ends with one line adding
# up the three parts.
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
  build build/asan address,undefined -- unit_tests &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 build/asan/tests/unit/unit_tests --gtest_brief=1
}

tsan() {
  build build/tsan thread -- unit_tests &&
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      build/tsan/tests/unit/unit_tests --gtest_brief=1
}

fuzz() {
  build build/fuzz address,undefined -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTESSVIK_FUZZ=ON \
    -- fuzz_usb_lookup fuzz_identity_replies fuzz_escpos || return 1
  local target work
  for target in usb_lookup identity_replies escpos; do
    work=$(mktemp -d)
    build/fuzz/tests/fuzz/fuzz_$target -runs="$runs" -seed=1 -max_len=2048 "$work" tests/fuzz/corpus/$target \
      2>&1 | tail -n 3 || { rm -rf "$work"; return 1; }
    rm -rf "$work"
  done
}

part "unit suite, ASan+UBSan" asan
part "unit suite with its threaded cases, TSan" tsan
part "fuzzers, $runs runs each" fuzz
echo "Sanitizers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
