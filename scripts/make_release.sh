#!/usr/bin/env bash
# Makes the release of the committed version in dist/ (or OUT_DIR):
#   tessvik-<version>-windows-x64.zip and tessvik-<version>-linux-x86_64.tar.gz,
#     each unpacking into one folder of that name with its SHA256SUMS,
#   tessvik-<version>-windows-x64.msi, the Windows Installer package,
#   tessvik_<version>_amd64.deb, the Debian package,
#   SHA256SUMS of these four.
# Packages of other versions in dist/ are removed first.
# Builds the three presets first (installing what is missing), so the release
# always holds the binaries of this tree.
#
#   scripts/make_release.sh [OUT_DIR]
#
# Signing: with TESSVIK_SIGN_CERT and TESSVIK_SIGN_KEY (PEM or DER files, kept
# outside the repository; TESSVIK_SIGN_KEY_PASS_FILE for an encrypted key,
# TESSVIK_SIGN_TIMESTAMP for a timestamp server) the DLL, both programs and
# then the MSI built from them get an Authenticode signature (see
# packaging/sign.sh). Without them the release is unsigned, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/dist}

# A broken signing set-up stops the release before the build, not after it.
signing=1
bash packaging/sign.sh check || { status=$?; [ "$status" -eq 4 ] || exit 1; signing=0; }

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
cp build/win64/port_library/Tessvik.dll build/win32/launcher/Pellorin.exe build/win64/probe/tessvik-probe.exe "$winfiles/"
if [ "$signing" -eq 1 ]; then
  bash packaging/sign.sh "$winfiles/Tessvik.dll" "$winfiles/Pellorin.exe" "$winfiles/tessvik-probe.exe"
fi

cmake -S packaging -B "$pack" -DTESSVIK_HOST_BUILD="$root/build/host" \
  -DTESSVIK_WIN64_BUILD="$root/build/win64" -DTESSVIK_WIN32_BUILD="$root/build/win32" \
  -DTESSVIK_WINDOWS_FILES="$winfiles" >/dev/null
(cd "$pack" && cpack -G ZIP -D CPACK_COMPONENTS_ALL=windows >/dev/null &&
               cpack -G TGZ -D CPACK_COMPONENTS_ALL=linux >/dev/null &&
               cpack -G DEB -D CPACK_COMPONENTS_ALL=deb >/dev/null)

# The MSI from the same (signed) files and deployment notes as the zip, then
# signed itself.
msi=$pack/packages/tessvik-$version-windows-x64.msi
cp "$pack/windows/DEPLOY.txt" "$winfiles/"
bash packaging/make_msi.sh "$winfiles" "$version" "${commit:-none}" "$SOURCE_DATE_EPOCH" "$msi"
if [ "$signing" -eq 1 ]; then
  bash packaging/sign.sh "$msi"
fi

# Packages of an earlier version would sit beside the new ones, unlisted in
# SHA256SUMS: only this release's stay. Other files are left alone.
mkdir -p "$out"
rm -f "$out"/tessvik-*-windows-x64.zip "$out"/tessvik-*-windows-x64.msi "$out"/tessvik-*-linux-x86_64.tar.gz \
      "$out"/tessvik_*_amd64.deb "$out"/SHA256SUMS
names=()
for file in "$pack"/packages/tessvik-*-windows-x64.zip "$msi" "$pack"/packages/tessvik-*-linux-x86_64.tar.gz \
            "$pack"/packages/tessvik_*_amd64.deb; do
  cp "$file" "$out/"
  names+=("$(basename "$file")")
  echo "$out/$(basename "$file")"
done
(cd "$out" && sha256sum "${names[@]}" >SHA256SUMS)
echo "$out/SHA256SUMS"
if [ "$signing" -eq 0 ]; then
  echo "unsigned release: TESSVIK_SIGN_CERT and TESSVIK_SIGN_KEY are not set, so no file carries a signature"
fi
