#!/usr/bin/env bash
# Writes tessvik-probe's manual page from the program's own --help and
# --version texts (help2man), each command's --help under COMMANDS, so the
# page says exactly what the program says and never drifts from it; then the
# sections a manual page has beyond --help (EXAMPLES, EXIT STATUS, FILES,
# SEE ALSO) from tessvik-probe.h2m.
#
#   packaging/probe_manpage.sh PATH/TO/tessvik-probe OUT.1
#
# The page's date is SOURCE_DATE_EPOCH's when set (help2man honours it).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 TESSVIK_PROBE OUT.1" >&2; exit 2; }
probe=$1 out=$2
command -v help2man >/dev/null || { echo "probe_manpage.sh: help2man is missing (scripts/install_deps.sh installs it)" >&2; exit 1; }

include="$(mktemp "${TMPDIR:-/tmp}/tessvik-man.XXXXXX")"
trap 'rm -f "$include"' EXIT
# The command names as the main help lists them, in its order.
commands=$("$probe" --help | awk '/^Subcommands:/{on=1; next} on && /^  [a-z]/{print $1} on && /^$/{exit}')
[ -n "$commands" ] || { echo "probe_manpage.sh: no commands in '$probe --help'" >&2; exit 1; }
# The closing lines every command's help repeats are on the page once already.
common="$(mktemp "${TMPDIR:-/tmp}/tessvik-man.XXXXXX")"
trap 'rm -f "$include" "$common"' EXIT
"$probe" --help | awk '/^Subcommands:/{on=1; next} on && /^$/{tail=1; next} tail && NF' >"$common"
{
  echo "[COMMANDS]"
  for command in $commands; do
    echo ".SS $command"
    echo ".nf"
    # As roff text: backslashes escaped, no line taken for a request.
    "$probe" "$command" --help | grep -vxF -f "$common" | sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
    echo ".fi"
  done
  # Examples, exit status, the device nodes and their groups: written for
  # the page, in tessvik-probe.h2m.
  cat "$(dirname "${BASH_SOURCE[0]}")/tessvik-probe.h2m"
} >"$include"
# help2man runs the program through a shell, unquoted: from its own folder,
# a build folder whose path holds a space still works.
out_path=$(realpath -m -- "$out")
(cd "$(dirname -- "$probe")" &&
 help2man --no-info --section 1 --source "Tessvik project" \
  --name "find, check and test an ESC/POS receipt printer as the point-of-sale host sees it" \
  --include "$include" --output "$out_path" "./$(basename -- "$probe")")
