#!/usr/bin/env bash
# Makes the release archives of the committed version in dist/ (or OUT_DIR):
#   tessvik-<version>-windows-x64.zip and tessvik-<version>-linux-x86_64.tar.gz,
# each unpacking into one folder of that name with its SHA256SUMS, and the
# Debian package tessvik_<version>_amd64.deb. Builds the three presets first (installing what is
# missing), so the archives always hold the binaries of this tree.
#
#   scripts/make_release.sh [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/dist}

bash scripts/install_deps.sh >/dev/null
bash scripts/build_all.sh >/dev/null

pack=$root/build/release
rm -rf "$pack"
cmake -S packaging -B "$pack" -DTESSVIK_HOST_BUILD="$root/build/host" \
  -DTESSVIK_WIN64_BUILD="$root/build/win64" -DTESSVIK_WIN32_BUILD="$root/build/win32" >/dev/null
(cd "$pack" && cpack -G ZIP -D CPACK_COMPONENTS_ALL=windows >/dev/null &&
               cpack -G TGZ -D CPACK_COMPONENTS_ALL=linux >/dev/null &&
               cpack -G DEB -D CPACK_COMPONENTS_ALL=deb >/dev/null)
mkdir -p "$out"
for archive in "$pack"/packages/tessvik-*-windows-x64.zip "$pack"/packages/tessvik-*-linux-x86_64.tar.gz \
               "$pack"/packages/tessvik_*_amd64.deb; do
  cp "$archive" "$out/"
  echo "$out/$(basename "$archive")"
done
