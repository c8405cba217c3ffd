#!/usr/bin/env bash
# Makes the release of the committed version in dist/ (or OUT_DIR):
#   tessvik-<version>-windows-x64.zip and tessvik-<version>-linux-x86_64.tar.gz,
#     each unpacking into one folder of that name with its SHA256SUMS,
#   tessvik-<version>-windows-x64.msi, the Windows Installer package,
#   tessvik_<version>_amd64.deb, the Debian package,
#   tessvik-<version>-symbols.tar.gz, the debug information of every shipped
#     binary (they ship without it, each linked to its debug file),
#   SHA256SUMS of these five.
# Packages of other versions in dist/ are removed first.
# Builds the three presets first (installing what is missing), so the release
# always holds the binaries of this tree.
#
#   scripts/make_release.sh [--allow-modified] [OUT_DIR]
#
# A tree with changes not committed (tracked or new files, also files marked
# --assume-unchanged or --skip-worktree: scripts/uncommitted_changes.sh) is refused before
# anything is built: its binaries would be stamped with a commit they are not.
# --allow-modified makes such a release for a trial, every stamp of the
# commit then saying "<commit>-modified" (cmake/release_info.cmake).
#
# Signing: with TESSVIK_SIGN_CERT and TESSVIK_SIGN_KEY (PEM or DER files, kept
# outside the repository; TESSVIK_SIGN_KEY_PASS_FILE for an encrypted key,
# TESSVIK_SIGN_TIMESTAMP for a timestamp server) the DLL, both programs and
# then the MSI built from them get an Authenticode signature (see
# packaging/sign.sh). Without them the release is unsigned, and says so.
set -euo pipefail
# OUT_DIR is taken from where the command was given, before the cd below.
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD
allow_modified=0
if [ "${1:-}" = --allow-modified ]; then allow_modified=1; shift; fi
# Any other option, or a second folder, is a mistyped command: never a folder
# named "--help" full of packages.
case ${1:-} in
  -*) echo "usage: scripts/make_release.sh [--allow-modified] [OUT_DIR] (not $1)" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "usage: scripts/make_release.sh [--allow-modified] [OUT_DIR] (one OUT_DIR, not $#)" >&2; exit 2; }
out=${1:-$root/dist}
case $out in /*) ;; *) out=$caller/$out ;; esac

if [ "$allow_modified" -eq 0 ] && git rev-parse --git-dir >/dev/null 2>&1; then
  # Also the files git status is told to pass over (--assume-unchanged,
  # --skip-worktree): their binaries would claim the commit all the same.
  if ! changes=$(bash scripts/uncommitted_changes.sh); then
    echo "make_release.sh: git cannot tell whether the tree has changes not committed (scripts/uncommitted_changes.sh failed)" >&2
    exit 1
  fi
  if [ -n "$changes" ]; then
    hidden=$(grep -c '(hidden from git status' <<<"$changes" || true)
    echo "make_release.sh: the tree has $(wc -l <<<"$changes") changed or new file(s) not committed (git status$([ "$hidden" -eq 0 ] || echo "; $hidden marked --assume-unchanged or --skip-worktree, e.g. $(grep -m1 '(hidden from git status' <<<"$changes" | cut -c4- | sed 's/ (hidden.*//')")): commit them, or give --allow-modified for a trial release stamped <commit>-modified" >&2
    exit 1
  fi
fi

# A broken signing set-up stops the release before the build, not after it.
signing=1
bash packaging/sign.sh check || { status=$?; [ "$status" -eq 4 ] || exit 1; signing=0; }

# The output folder is emptied of earlier packages only after the build: a
# folder that cannot take the new ones must stop the release now, before
# anything there is removed.
packages=(tessvik-*-windows-x64.zip tessvik-*-windows-x64.msi tessvik-*-linux-x86_64.tar.gz
          tessvik_*_amd64.deb tessvik-*-symbols.tar.gz SHA256SUMS)
if [ -L "$out" ] && [ ! -e "$out" ]; then
  echo "make_release.sh: the output folder $out is a link to $(readlink "$out"), which does not exist: make that folder, or give another" >&2
  exit 1
elif [ -e "$out" ] && [ ! -d "$out" ]; then
  echo "make_release.sh: the output folder $out is not a folder: remove it, or give another" >&2
  exit 1
elif [ -d "$out" ]; then
  for name in "${packages[@]}"; do
    for entry in "$out"/$name; do
      if [ -d "$entry" ] && [ ! -L "$entry" ]; then
        echo "make_release.sh: $entry is a folder, named like a package, that would be removed for this release: move it away and run again" >&2
        exit 1
      fi
    done
  done
  [ -w "$out" ] || { echo "make_release.sh: cannot write to the output folder $out" >&2; exit 1; }
fi

# Build folders copied with the tree (cp -a of a checkout) belong to the
# other folder, and CMake refuses them with a message that does not say so.
for cache in build/host/CMakeCache.txt build/win64/CMakeCache.txt build/win32/CMakeCache.txt; do
  [ -f "$cache" ] || continue
  made_in=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
  if [ -n "$made_in" ] && [ "$(cd "$made_in" 2>/dev/null && pwd -P)" != "$(pwd -P)" ]; then
    echo "make_release.sh: $(dirname "$cache") was configured for $made_in (a copied checkout?): delete $root/build and run again" >&2
    exit 1
  fi
done

bash scripts/install_deps.sh >/dev/null
bash scripts/build_all.sh >/dev/null

read -r version commit <build/win64/tessvik_version.txt
# The time the packages say they were made: the commit's, so that two builds
# of one commit agree (SOURCE_DATE_EPOCH, when given, wins).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)
fi
export SOURCE_DATE_EPOCH

pack=$root/build/release
rm -rf "$pack"
# The Windows files as shipped: copies of the built ones, signed here when
# the release is, so the build folders keep the reproducible unsigned bytes.
winfiles=$pack/windows-files
mkdir -p "$winfiles"
linfiles=$pack/linux-files
symbols_top=tessvik-$version-symbols
symbols=$pack/symbols/$symbols_top
for binary in build/win64/port_library/Tessvik.dll build/win32/launcher/Pellorin.exe build/win64/probe/tessvik-probe.exe; do
  bash packaging/split_debug.sh "$binary" "$winfiles" "$symbols/windows"
done
for binary in build/host/port_library/libTessvik.so build/host/probe/tessvik-probe \
              build/host/tools/virtual_printer/virtual_printer; do
  bash packaging/split_debug.sh "$binary" "$linfiles" "$symbols/linux"
done
if [ "$signing" -eq 1 ]; then
  bash packaging/sign.sh "$winfiles/Tessvik.dll" "$winfiles/Pellorin.exe" "$winfiles/tessvik-probe.exe"
fi

cmake -S packaging -B "$pack" -DTESSVIK_HOST_BUILD="$root/build/host" \
  -DTESSVIK_WIN64_BUILD="$root/build/win64" -DTESSVIK_WIN32_BUILD="$root/build/win32" \
  -DTESSVIK_WINDOWS_FILES="$winfiles" -DTESSVIK_LINUX_FILES="$linfiles" >/dev/null
(cd "$pack" && cpack -G ZIP -D CPACK_COMPONENTS_ALL=windows >/dev/null &&
               cpack -G TGZ -D CPACK_COMPONENTS_ALL=linux >/dev/null &&
               cpack -G DEB -D CPACK_COMPONENTS_ALL=deb >/dev/null)

# The symbols archive: one folder, the same bytes from the same build (names
# sorted, the commit's time, no owner, no time in the gzip header).
cp "$pack/symbols/SYMBOLS.txt" "$symbols/"
symbols_archive=$pack/packages/$symbols_top.tar.gz
(cd "$pack/symbols" && tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
   --mode=u+rwX,go+rX,go-w -cf - "$symbols_top" | gzip -9n >"$symbols_archive")

# The MSI from the same (signed) files and notes as the zip, then signed itself.
msi=$pack/packages/tessvik-$version-windows-x64.msi
cp "$pack/windows/DEPLOY.txt" "$pack/windows/TROUBLESHOOTING.txt" "$winfiles/"
bash packaging/make_msi.sh "$winfiles" "$version" "${commit:-none}" "$SOURCE_DATE_EPOCH" "$msi"
if [ "$signing" -eq 1 ]; then
  bash packaging/sign.sh "$msi"
fi

# Packages of an earlier version would sit beside the new ones, unlisted in
# SHA256SUMS: only this release's stay. Other files are left alone.
mkdir -p "$out"
for name in "${packages[@]}"; do rm -f "$out"/$name; done
names=()
for file in "$pack"/packages/tessvik-*-windows-x64.zip "$msi" "$pack"/packages/tessvik-*-linux-x86_64.tar.gz \
            "$pack"/packages/tessvik_*_amd64.deb "$symbols_archive"; do
  cp "$file" "$out/"
  names+=("$(basename "$file")")
  echo "$out/$(basename "$file")"
done
(cd "$out" && sha256sum "${names[@]}" >SHA256SUMS)
echo "$out/SHA256SUMS"
if [ "$signing" -eq 0 ]; then
  echo "unsigned release: TESSVIK_SIGN_CERT and TESSVIK_SIGN_KEY are not set, so no file carries a signature"
elif [ -z "${TESSVIK_SIGN_TIMESTAMP:-}" ]; then
  # Without a timestamp Windows takes a signature as valid only while the
  # certificate is: fine for a trial, not for tills that keep the files.
  expiry=$(openssl x509 -in "$TESSVIK_SIGN_CERT" -noout -enddate 2>/dev/null | sed 's/^notAfter=//')
  echo "warning: signed without a timestamp (TESSVIK_SIGN_TIMESTAMP is not set): the signatures end with the certificate${expiry:+, on $expiry}"
fi
