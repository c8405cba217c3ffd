#!/usr/bin/env bash
# Adds to tests/fuzz/corpus/<target> the inputs of a grown corpus (a long
# run's, kept with FUZZ_KEEP) that reach an edge the committed corpus does not
# reach, at most 512 bytes each. Prints how many it added; commit them.
#
#   tests/fuzz/grow_corpus.sh <fuzz build dir> <target> <grown corpus dir>
#
# e.g. tests/fuzz/grow_corpus.sh build/fuzz escpos /tmp/grown/escpos
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 <fuzz build dir> <target> <grown corpus dir>" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
fuzzer=$(cd "$1" && pwd)/tests/fuzz/fuzz_$2
corpus=$root/tests/fuzz/corpus/$2
grown=$(cd "$3" && pwd)
[ -x "$fuzzer" ] && [ -d "$corpus" ] || { echo "$0: no $fuzzer or no $corpus" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/first"
cp "$corpus"/* "$work/first/"
# The merge runs the committed inputs (its initial corpus, the first folder)
# first, then the grown ones from the smallest up, at the sanitizer run's
# -max_len; its control file lists the inputs by index and each edge once,
# under the first input that reached it ("COV <index> <edges...>").
"$fuzzer" -merge=1 -max_len=2048 -merge_control_file="$work/control" "$work/first" "$grown" \
  >"$work/log" 2>&1 || { tail -n 20 "$work/log" >&2; exit 1; }
added=0
while read -r file; do
  name=$(basename "$file")
  [ -e "$corpus/$name" ] && continue
  [ "$(stat -c %s "$file")" -le 512 ] || continue
  cp "$file" "$corpus/$name"
  added=$((added + 1))
done < <(awk -v first="$work/first/" '
  NR == 1 { count = $1; next }
  NR == 2 { next }
  NR <= count + 2 { file[NR - 3] = $0; next }
  $1 == "COV" && NF > 2 && index(file[$2], first) != 1 { print file[$2] }' "$work/control")
echo "fuzz_$2: $added inputs added to tests/fuzz/corpus/$2 ($(ls "$corpus" | wc -l) in all)"
