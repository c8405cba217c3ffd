#!/usr/bin/env bash
# The release suite: what a deployer relies on.
#   1. Each Windows binary's version resource and manifest, read back under
#      Wine through GetFileVersionInfoW/VerQueryValueW and FindResourceW,
#      against the version and commit the build was given.
#   2. The release archives made by scripts/make_release.sh: one top folder
#      each, their file lists, every line of SHA256SUMS, the deployment texts.
#      The Debian package: its paths and modes, control fields, lintian; then
#      installed into a clean Debian root (tests/release/pristine_root.sh), the
#      unchanged host class loads the library with no -Djava.library.path, and
#      removing it leaves no file behind (skipped, in one line, where this
#      machine cannot make a clean root).
#   3. Reproducible bytes: the win64 and win32 presets built a second time from
#      a copy of the tree in another folder give the same shipped files.
#
#   tests/release/run.sh
#
# Brings build/host, build/win64 and build/win32 up to date first.
# Ends with "N passed, M failed".
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cd "$root"

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "PASS $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }
check() { local name=$1; shift; if "$@"; then pass "$name"; else fail "$name"; fi; }
finish() { echo "$passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit $?; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tessvik-release.XXXXXX")"
prefix_started=0
cleanup() {
  [ "$prefix_started" -eq 0 ] || wine_prefix_stop
  rm -rf "$work"
}
trap cleanup EXIT

# The builds must be of this tree (a no-op when they are).
bash scripts/build_all.sh >"$work/build.log" 2>&1 || { fail "set-up: scripts/build_all.sh"; tail -n 20 "$work/build.log"; finish; }

# The shipped Windows binaries: build folder, path in it, manifest or not.
shipped=(
  "win64 port_library/Tessvik.dll -"
  "win32 launcher/Pellorin.exe manifest"
)
# The field tool ships whenever it is part of the tree.
[ -f probe/CMakeLists.txt ] && shipped+=("win64 probe/tessvik-probe.exe manifest")
read -r version commit < build/win64/tessvik_version.txt || { fail "set-up: build/win64/tessvik_version.txt"; finish; }
echo "== version $version, commit ${commit:-none}"

# --- 1. Version resources and manifests through Windows' API.
echo "== version resources under Wine"
checker=build/win64/tests/windows/version_check.exe
[ -f "$checker" ] || { fail "set-up: $checker is not built"; finish; }
unset WINE_ANCHOR_PID
prefix_started=1
if ! source "$root/tests/windows/wine_prefix.sh" "$work/prefix"; then
  fail "set-up: the Wine prefix (line above)"
  finish
fi
args=()
for entry in "${shipped[@]}"; do
  read -r build path manifest <<<"$entry"
  args+=("Z:${root//\//\\}\\build\\$build\\${path//\//\\}" "$(basename "$path")" "$manifest")
done
timeout 300 "$WINE64" "$checker" "$version" "${commit:--}" "${args[@]}" 2>"$work/version_check.err" |
  tr -d '\r' | tee "$work/version_check.out"
status=${PIPESTATUS[0]}
summary="$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/version_check.out" | tail -n 1)"
if [ -z "$summary" ]; then
  fail "version_check.exe ended without a summary (status $status)"
else
  passed=$((passed + ${summary%% passed*}))
  f=${summary#*, }; failed=$((failed + ${f%% failed}))
  [ "$status" -eq 0 ] || [ "${f%% failed}" -ne 0 ] || fail "version_check.exe exited with $status"
fi
wine_prefix_stop
prefix_started=0

# --- 2. The archives.
echo "== release archives"
dist="$work/dist"
if ! bash scripts/make_release.sh "$dist" >"$work/release.log" 2>&1; then
  fail "scripts/make_release.sh"
  sed 's/^/    /' "$work/release.log" | tail -n 20
  finish
fi
zip="$dist/tessvik-$version-windows-x64.zip"
tgz="$dist/tessvik-$version-linux-x86_64.tar.gz"
deb="$dist/tessvik_${version}_amd64.deb"
# check_archive ARCHIVE TOP EXPECTED-FILES...: unpacked, it holds one folder
# TOP with exactly these files, and every one of them but SHA256SUMS has a line
# there that verifies (sha256sum -c run in that folder).
check_archive() {
  local archive=$1 top=$2; shift 2
  local name; name="$(basename "$archive")"
  local into="$work/unpacked/$name"
  if [ ! -f "$archive" ]; then fail "$name was made"; return; fi
  mkdir -p "$into"
  (cd "$into" && cmake -E tar xf "$archive") || { fail "$name unpacks"; return; }
  local entries; entries="$(ls -A "$into" | tr '\n' ' ')"
  check "$name unpacks into the one folder $top (got: $entries)" test "$entries" = "$top "
  into="$into/$top"
  local got expected
  got="$(cd "$into" 2>/dev/null && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')"
  expected="$(printf '%s\n' "$@" | sort | tr '\n' ' ')"
  check "$name holds exactly: $expected(got: $got)" test "$got" = "$expected"
  check "$name: every line of SHA256SUMS verifies" \
    bash -c 'cd "$1" && sha256sum --strict -c SHA256SUMS >/dev/null' _ "$into"
  local listed
  listed="$(awk '{print $2}' "$into/SHA256SUMS" 2>/dev/null | sort | tr '\n' ' ')"
  expected="$(printf '%s\n' "$@" | grep -vx SHA256SUMS | sort | tr '\n' ' ')"
  check "$name: SHA256SUMS lists every other file ($listed)" test "$listed" = "$expected"
}
probe_files=()
[ -f probe/CMakeLists.txt ] && probe_files=(tessvik-probe)
wintop="tessvik-$version-windows-x64" lintop="tessvik-$version-linux-x86_64"
check_archive "$zip" "$wintop" Tessvik.dll Pellorin.exe "${probe_files[@]/%/.exe}" DEPLOY.txt SHA256SUMS
check_archive "$tgz" "$lintop" libTessvik.so "${probe_files[@]}" virtual_printer DEPLOY.txt SHA256SUMS
deploy="$work/unpacked/$(basename "$zip")/$wintop/DEPLOY.txt"
check "DEPLOY.txt names the version, the 64-bit JVM and how to check a file" \
  bash -c 'grep -q "Tessvik $2 " "$1" && grep -q "64-bit Java VM" "$1" && grep -q "certutil -hashfile" "$1" && grep -q SHA256SUMS "$1"' \
  _ "$deploy" "$version"
deploy="$work/unpacked/$(basename "$tgz")/$lintop/DEPLOY.txt"
check "the Linux DEPLOY.txt names the version, the library folder, sha256sum -c; LF line ends" \
  bash -c 'grep -q "Tessvik $2 " "$1" && grep -q /usr/lib/x86_64-linux-gnu/jni "$1" && grep -q "sha256sum -c SHA256SUMS" "$1" && ! grep -q $'"'"'\r'"'"' "$1"' \
  _ "$deploy" "$version"
for entry in "${shipped[@]}"; do
  read -r build path _ <<<"$entry"
  file="$(basename "$path")"
  check "the archive's $file is the one built" \
    cmp -s "build/$build/$path" "$work/unpacked/$(basename "$zip")/$wintop/$file"
done
for path in port_library/libTessvik.so "${probe_files[@]/#/probe/}"; do
  check "the Linux archive's $(basename "$path") is the one built" \
    cmp -s "build/host/$path" "$work/unpacked/$(basename "$tgz")/$lintop/$(basename "$path")"
done

# --- The Debian package.
echo "== the Debian package"
if [ ! -f "$deb" ]; then
  fail "$(basename "$deb") was made"
else
  # Exact paths, modes and owners (directories too).
  want="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
${probe_files:+-rwxr-xr-x root/root ./usr/bin/tessvik-probe
}drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/x86_64-linux-gnu/
drwxr-xr-x root/root ./usr/lib/x86_64-linux-gnu/jni/
-rw-r--r-- root/root ./usr/lib/x86_64-linux-gnu/jni/libTessvik.so
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/tessvik/
-rw-r--r-- root/root ./usr/share/doc/tessvik/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tessvik/copyright"
  got="$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort -k3)"
  check "the .deb holds exactly these paths and modes (got: $(echo $got))" test "$got" = "$want"
  control="$(dpkg-deb -f "$deb" Package Version Architecture Depends Maintainer Section Description)"
  echo "$control" | sed 's/^/    /' | head -n 7
  check "the .deb's Version is the build's version ($version)" test "$(dpkg-deb -f "$deb" Version)" = "$version"
  check "the .deb's Package is tessvik, Architecture amd64" \
    test "$(dpkg-deb -f "$deb" Package Architecture | tr '\n' ' ')" = "Package: tessvik Architecture: amd64 "
  check "the .deb's Depends has libudev1, libstdc++6, libc6 (computed)" bash -c \
    'd=$(dpkg-deb -f "$1" Depends); for p in libudev1 libstdc++6 libc6; do [[ "$d" == *"$p "* || "$d" == *"$p,"* || "$d" == *"$p" ]] || exit 1; done' _ "$deb"
  mkdir -p "$work/deb" && dpkg-deb -x "$deb" "$work/deb"
  check "the .deb's binaries are stripped" bash -c \
    '! file -L "$@" | grep -q "not stripped"' _ "$work/deb/usr/lib/x86_64-linux-gnu/jni/libTessvik.so" ${probe_files:+"$work/deb/usr/bin/tessvik-probe"}
  if command -v lintian >/dev/null; then
    lintian "$deb" >"$work/lintian.out" 2>&1
    sed 's/^/    /' "$work/lintian.out"
    check "lintian reports no error" bash -c '! grep -q "^E:" "$1"' _ "$work/lintian.out"
  else
    fail "lintian is not installed (scripts/install_deps.sh)"
  fi
  bash "$here/pristine_check.sh" "$deb" "$work/pristine" >"$work/pristine.out" 2>&1
  status=$?
  sed 's/^/    /' "$work/pristine.out"
  case $status in
    0) pass "in a clean Debian root: dpkg -i, the host class loads the library without -Djava.library.path, dpkg -r leaves nothing" ;;
    3) echo "SKIP the clean-root install check (see the line above)" ;;
    *) fail "in a clean Debian root: dpkg -i, the host class loads the library, dpkg -r leaves nothing" ;;
  esac
fi

# --- 3. Reproducible bytes: a copy of the tree (its git data included, so it
# is the same commit) in another folder, built again.
echo "== a second build in another folder"
copy="$work/elsewhere/src"
mkdir -p "$copy"
if ! { git ls-files -co --exclude-standard -z | grep -zvE '^(build|dist)/' | tar --null -T - -cf - |
       tar -xf - -C "$copy" && cp -a .git "$copy/"; }; then
  fail "set-up: copy the tree to $copy"
  finish
fi
for preset in win64 win32; do
  targets=(Pellorin)
  [ "$preset" = win64 ] && targets=(Tessvik "${probe_files[@]}")
  if ! (cd "$copy" && cmake --preset "$preset" -B "$work/elsewhere/$preset" >/dev/null &&
        cmake --build "$work/elsewhere/$preset" -j2 --target "${targets[@]}" >"$work/build-$preset.log" 2>&1); then
    fail "the second $preset build"
    tail -n 20 "$work/build-$preset.log" | sed 's/^/    /'
  fi
done
differ=()
for entry in "${shipped[@]}"; do
  read -r build path _ <<<"$entry"
  cmp -s "build/$build/$path" "$work/elsewhere/$build/$path" || differ+=("$(basename "$path")")
done
check "two builds in different folders are byte-identical${differ[*]:+; these differ: ${differ[*]}}" \
  test ${#differ[@]} -eq 0

finish
