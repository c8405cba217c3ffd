#!/usr/bin/env bash
# Proof that the simulation is not blind: for each row of mutants.txt, puts
# that one mutation into a scratch copy of the tree, builds the simulation
# there and runs seeds until the promise its row names fails (a mutation
# must break a promise the code as it is keeps), and prints how many seeds
# that took. Rows without a mutation ("-") run the code as it is.
# Not part of the test command (a build for each row).
#
#   tests/sim/mutants.sh [--seeds N] [--only TEXT]
#                      at most N seeds a row (default 1000000); only the rows
#                      that hold TEXT (a file name, a key)
#
# Exit status 1 when a reachable mutation was not found within N seeds.
set -euo pipefail

seeds=1000000
only=
while [ $# -gt 0 ]; do
    case "$1" in
        --seeds) [ $# -ge 2 ] || { echo "usage: $0 [--seeds N] [--only TEXT]" >&2; exit 2; }; seeds=$2; shift 2 ;;
        --only) [ $# -ge 2 ] || { echo "usage: $0 [--seeds N] [--only TEXT]" >&2; exit 2; }; only=$2; shift 2 ;;
        *) echo "usage: $0 [--seeds N] [--only TEXT]" >&2; exit 2 ;;
    esac
done

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
scratch=$(mktemp -d /tmp/tessvik-mutants.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The tree as it is now (tracked files and new ones not ignored), without
# any build folder.
(cd "$root" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$root" && xargs -0 cp --parents -t "$scratch" 2>/dev/null || true)
mkdir -p "$scratch/build"
cmake -S "$scratch" -B "$scratch/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# Replaces the one occurrence of FIND in FILE by REPLACE (both with \n, \t
# and \\ escapes); fails when FIND does not occur exactly once.
mutate() {
    python3 - "$1" "$2" "$3" <<'EOF'
import sys
path, find, replace = sys.argv[1:]
unescape = lambda s: s.encode().decode('unicode_escape')
find, replace = unescape(find), unescape(replace)
text = open(path).read()
if text.count(find) != 1:
    sys.exit("%s: the text to change occurs %d times" % (path, text.count(find)))
open(path, 'w').write(text.replace(find, replace))
EOF
}

status=0
printf '%-34s %-42s %s\n' "file" "expected promise" "result"
while IFS=$'\t' read -r file find replace expect; do
    [ -z "$file" ] || [ "${file:0:1}" = "#" ] && continue
    # Rows that do not hold the text asked for are left out (matched as text).
    [ -z "$only" ] || case "$file"$'\t'"$find"$'\t'"$replace"$'\t'"$expect" in *"$only"*) ;; *) continue ;; esac
    if [ "$file" != "-" ]; then
        cp "$root/$file" "$scratch/$file"
        if ! mutate "$scratch/$file" "$find" "$replace"; then
            printf '%-34s %-42s %s\n' "$file" "$expect" "TABLE OUT OF DATE: the text is not there"
            status=1
            continue
        fi
    fi
    if [ "$expect" = unreachable ]; then
        printf '%-34s %-42s %s\n' "$file" "(none)" "not reachable: the simulation runs on the fake platform, not this backend"
        cp "$root/$file" "$scratch/$file"
        continue
    fi
    if ! cmake --build "$scratch/build" --target sim_search -j4 >"$scratch/build.log" 2>&1; then
        printf '%-34s %-42s %s\n' "$file" "$expect" "does not build (see below)"
        tail -20 "$scratch/build.log"
        status=1
    else
        started=$(date +%s)
        # Only failures of the promise the row names count (a mutation may
        # break others too, and the code as it is breaks the known ones).
        out=$("$scratch/build/tests/sim/sim_search" --seeds "$seeds" --until-failure --expect "$expect" 2>&1 || true)
        took=$(( $(date +%s) - started ))
        line=$(printf '%s\n' "$out" | grep -a -m1 '^FAILED' || true)
        found=$(printf '%s\n' "$line" | awk '{print $2}')
        want=${expect%\$}
        case "$expect" in
            *\$) [ "$found" = "$want" ] || line="" ;;
            *) [ "${found#"$want"}" != "$found" ] || line="" ;;
        esac
        if [ -n "$line" ]; then
            count=$(printf '%s\n' "$line" | sed -n 's/.* after \([0-9]*\) seed(s).*/\1/p')
            replay=$(printf '%s\n' "$line" | sed -n 's/.*replay: \(SEED=[0-9]* KEEP=[0-9,]*\).*/\1/p')
            printf '%-34s %-42s %s\n' "$file" "$expect" "found after $count seed(s), ${took} s ($replay)"
        else
            printf '%-34s %-42s %s\n' "$file" "$expect" "NOT FOUND in $seeds seeds (${took} s)"
            status=1
        fi
    fi
    [ "$file" = "-" ] || cp "$root/$file" "$scratch/$file"
done <"$here/mutants.txt"
exit $status
