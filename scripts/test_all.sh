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

passed=0 failed=0 not_run=0 broken=() not_run_lines=()

# run_suite NAME COMMAND...: runs a suite, adds up the counts of its closing
# line ("N passed, M failed", with ", K not run" after it where cases cannot
# run on this machine; or ctest's summary). A suite that ran no test fails,
# and so does a ctest test that did not run: ctest has no case the README
# lets go unrun. Cases a runner reports not run are named at the end.
run_suite() {
  local name=$1; shift
  echo
  echo "== $name"
  "$@" 2>&1 | tee "$logdir/$name.log"
  local status=${PIPESTATUS[0]}
  local line p f n=0
  line=$(grep -E '[0-9]+ passed, [0-9]+ failed' "$logdir/$name.log" | tail -n 1)
  if [ -n "$line" ]; then
    p=$(sed -E 's/^(.*[^0-9])?([0-9]+) passed.*/\2/' <<<"$line")
    f=$(sed -E 's/.*passed, ([0-9]+) failed.*/\1/' <<<"$line")
    if [[ $line =~ ([0-9]+)\ not\ run ]]; then n=${BASH_REMATCH[1]}; fi
  else
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$logdir/$name.log" | tail -n 1)
    f=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
    p=$(( $(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line") - f ))
    # Tests ctest lists under "did not run" (skipped, disabled) passed nothing.
    local unrun
    unrun=$(sed -n '/The following tests did not run:/,/^$/p' "$logdir/$name.log" | grep -cE '^[[:space:]]+[0-9]+ - ')
    if [ "$unrun" -gt 0 ]; then
      echo "run_suite: $name: $unrun test(s) did not run (listed above)"
      p=$((p - unrun)); f=$((f + unrun))
    fi
    # ctest shows a passing test's output only in its log: the cases a
    # test's runner reported not run (the host probe's) are found there.
    n=$(grep -c '^NOT RUN' "$root/build/host/Testing/Temporary/LastTest.log" 2>/dev/null) || n=0
    grep -h '^NOT RUN' "$root/build/host/Testing/Temporary/LastTest.log" 2>/dev/null >>"$logdir/$name.log"
  fi
  if [ "${p:-0}" -eq 0 ] && [ "${f:-0}" -eq 0 ]; then
    echo "run_suite: $name ran no test"
    f=1
  fi
  passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0})); not_run=$((not_run + n))
  if [ "$n" -gt 0 ]; then not_run_lines+=("$name: $(grep -E '^NOT RUN' "$logdir/$name.log" | sed 's/^NOT RUN:\? //' | paste -sd ';' -)"); fi
  if [ "$status" -ne 0 ] || [ "${f:-0}" -gt 0 ]; then broken+=("$name"); fi
}

run_suite unit ctest --test-dir build/host --output-on-failure --no-tests=error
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
if [ ${#not_run_lines[@]} -gt 0 ]; then
  echo "not run on this machine (tests/README.md, Running the suites, says where they cannot run):"
  printf '  %s\n' "${not_run_lines[@]}"
fi
if [ "$not_run" -gt 0 ]; then
  echo "Total: $passed passed, $failed failed, $not_run not run"
else
  echo "Total: $passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
