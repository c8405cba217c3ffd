#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the three builds, then
# the unit suite (fake platform), the JVM suite (libTessvik.so in a real JVM
# against virtual printers on ptys), the Windows suite (Tessvik.dll under
# Wine), tessvik-probe.exe under Wine (the host probe runs in ctest), the
# release suite (version resources, archives, reproducible bytes) and the
# launcher tests. Ends with one line adding up all suites.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
logdir=$(mktemp -d "${TMPDIR:-/tmp}/tessvik-tests.XXXXXX")

bash scripts/install_deps.sh || exit 1
bash scripts/build_all.sh || exit 1

passed=0 failed=0 broken=()

# run_suite NAME COMMAND...: runs a suite, adds up the counts of its closing
# line ("N passed, M failed" or ctest's summary).
run_suite() {
  local name=$1; shift
  echo
  echo "== $name"
  "$@" 2>&1 | tee "$logdir/$name.log"
  local status=${PIPESTATUS[0]}
  local line p f
  line=$(grep -E '[0-9]+ passed, [0-9]+ failed' "$logdir/$name.log" | tail -n 1)
  if [ -n "$line" ]; then
    p=$(sed -E 's/^(.*[^0-9])?([0-9]+) passed.*/\2/' <<<"$line")
    f=$(sed -E 's/.*passed, ([0-9]+) failed.*/\1/' <<<"$line")
  else
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$logdir/$name.log" | tail -n 1)
    f=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
    p=$(( $(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line") - f ))
  fi
  passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0}))
  if [ "$status" -ne 0 ]; then broken+=("$name"); fi
}

run_suite unit ctest --test-dir build/host --output-on-failure
[ -f tests/jvm/run.sh ] && run_suite jvm bash tests/jvm/run.sh "$root/build/host"
[ -f tests/stress/run.sh ] && run_suite stress bash tests/stress/run.sh "$root/build/host"
[ -f tests/windows/run_tests.sh ] && run_suite windows bash tests/windows/run_tests.sh "$root/build/win64" "$root/build/host"
[ -f tests/windows/probe/run_tests.sh ] && run_suite probe-windows bash tests/windows/probe/run_tests.sh "$root/build/win64" "$root/build/host"
[ -f tests/release/run.sh ] && run_suite release bash tests/release/run.sh
[ -f tests/windows/launcher/run_tests.sh ] && run_suite launcher bash tests/windows/launcher/run_tests.sh "$root/build/win32/launcher/Pellorin.exe"
run_suite sanitizers bash scripts/test_sanitizers.sh

echo
if [ ${#broken[@]} -gt 0 ]; then
  echo "failing suites: ${broken[*]} (logs in $logdir)"
  [ "$failed" -eq 0 ] && failed=1
fi
echo "Total: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
