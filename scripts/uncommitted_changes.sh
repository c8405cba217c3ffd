#!/usr/bin/env bash
# Lists what in a checkout is not the commit it names, one line a file:
# what `git status --porcelain` shows (tracked and new files), and the files
# git status is told not to look at (`git update-index --assume-unchanged`
# or `--skip-worktree`) whose content is not the committed one, or which are
# missing. Prints nothing for a tree that is its commit.
#
#   scripts/uncommitted_changes.sh [DIR]
#
# Used by make_release.sh (refuses such a tree) and cmake/release_info.cmake
# (stamps its binaries <commit>-modified). Exit status 1 when git cannot tell.
set -uo pipefail
cd "${1:-.}" || exit 1
git status --porcelain --untracked-files=normal || exit 1
# ls-files -v tags an assume-unchanged file with a lower-case letter and a
# skip-worktree one with S; git status trusts those flags and never reads
# the file, so its content is compared here with the committed blob.
hidden() {
  local entry tag path committed current
  while IFS= read -r -d '' entry; do
    tag=${entry%% *} path=${entry#* }
    case $tag in [a-z] | S) ;; *) continue ;; esac
    committed=$(git rev-parse -q --verify "HEAD:$path" 2>/dev/null) || committed=none
    if [ -L "$path" ]; then
      current=$(printf '%s' "$(readlink -- "$path")" | git hash-object --stdin)
    elif [ -f "$path" ]; then
      current=$(git hash-object --path="$path" -- "$path")
    else
      echo " D $path (hidden from git status by $([ "$tag" = S ] && echo skip-worktree || echo assume-unchanged))"
      continue
    fi
    [ "$current" = "$committed" ] ||
      echo " M $path (hidden from git status by $([ "$tag" = S ] && echo skip-worktree || echo assume-unchanged))"
  done
}
git ls-files -v -z | hidden
