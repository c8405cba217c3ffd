#!/bin/bash
# The JVM suite's seeded rounds (SeededRoundsTest) for longer than the test
# command runs them: seeds from 1000 on, each on a pty and over TCP, for N
# seeds or T minutes, then one line with the count, the time and what the
# rounds found (see docs/performance.md section 14).
#
#   bench/seeded_rounds.sh <host build dir> --rounds N
#   bench/seeded_rounds.sh <host build dir> --minutes T
#
# A failing round names its seed, its printer's log and how to replay it
# (SEED=n:pty|tcp tests/jvm/run.sh ...); the exit status is the suite's.
set -euo pipefail

if [ $# -ne 3 ] || { [ "$2" != --rounds ] && [ "$2" != --minutes ]; }; then
    echo "usage: $0 <host build dir> --rounds N | --minutes T" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case "$3" in
    ''|*[!0-9.]*) echo "$0: $2 takes a number, not '$3'" >&2; exit 2 ;;
esac
if [ "$2" = --rounds ]; then export SEED_ROUNDS=$3; else export SEED_MINUTES=$3; fi
unset SEED

start=$(date +%s)
status=0
"$root/tests/jvm/run.sh" "$build" --select-class tessvik.jvmtests.SeededRoundsTest || status=$?
seconds=$(( $(date +%s) - start ))

log=$build/jvm_tests/junit.log
rounds=$(grep -c -E '^seed [0-9]+ on (pty|tcp);' "$log" || true)
failed=$(grep -c -E '^ *=> .*seed [0-9]+ on (pty|tcp):' "$log" || true)
listed=$(grep -E '^seed [0-9]+ on (pty|tcp);' "$log" | grep -c "listed cases" || true)
echo "seeded rounds: $rounds rounds in ${seconds} s, $failed failed, $listed with a loss the README lists"
echo "known broken (not checked), rounds that hit each:"
sed -n -E 's/^not checked: known broken(, found here)? \(([^;]*);.*\) (seed [0-9]+ on [a-z]+):.*/  \2: \3/p' "$log" \
    | sort -u | sed -E 's/: seed .*//' | sort | uniq -c
exit "$status"
