#!/usr/bin/env bash
# The release suite: what a deployer relies on.
#   1. Each Windows binary's version resource and manifest, read back under
#      Wine through GetFileVersionInfoW/VerQueryValueW and FindResourceW,
#      against the version and commit the build was given.
#   2. The release made by scripts/make_release.sh, unsigned: the archives
#      (one top folder each, their file lists, every line of SHA256SUMS, the
#      deployment texts), the release's own SHA256SUMS, the MSI's tables and
#      files. The Debian package: its paths and modes, control fields, its
#      manual page, lintian; then installed into a clean Debian root
#      (tests/release/pristine_root.sh), the unchanged host class loads the
#      library with no -Djava.library.path, and removing it leaves no file
#      behind; and the tarball's DEPLOY.txt followed literally in another
#      clean root (tests/release/deploy_check.sh). Both skipped, in one line,
#      where this machine cannot make a clean root.
#   3. Signing: a throwaway certificate made here for the test; the signed
#      release verifies against it, its files hash like the unsigned ones, the
#      key shows up nowhere; broken signing set-ups stop make_release.sh.
#   4. The signed MSI installed, repaired, upgraded and removed under Wine
#      (tests/release/msi_check.sh).
#   5. Reproducible bytes: the win64 and win32 presets built a second time from
#      a copy of the tree in another folder give the same binaries, stripped
#      the same shipped files and debug files, and the same MSI.
#   6. A tree with changes not committed: make_release.sh refuses it unless
#      told, and a build of it is stamped <commit>-modified; also when the
#      change is in a file marked --skip-worktree or --assume-unchanged.
# Section 2 also checks the guide in every artifact, the stripped binaries and
# their debug files found by their links, the commit stamped alike in every
# artifact, the manual page's sections; section 4 the 239-character limit of
# INSTALLDIR, the icon, InstallLocation and the ARP links under Wine.
#
#   tests/release/run.sh
#
# Brings build/host, build/win64 and build/win32 up to date first.
# Ends with "N passed, M failed" (", K not run" after it when a check could
# not run here).
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cd "$root"

passed=0 failed=0 not_run=0
pass() { passed=$((passed + 1)); echo "PASS $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }
check() { local name=$1; shift; if "$@"; then pass "$name"; else fail "$name"; fi; }
# A check that cannot run on this machine: named, neither passed nor failed.
# Only where the README says it cannot (no clean root: Releases).
not_run() { not_run=$((not_run + 1)); echo "NOT RUN $*"; }
finish() {
  if [ "$not_run" -gt 0 ]; then echo "$passed passed, $failed failed, $not_run not run"; else echo "$passed passed, $failed failed"; fi
  [ "$failed" -eq 0 ]; exit $?
}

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
# A tree with changes not committed makes a release only when told to (and
# then every stamp says so): this suite runs on such trees too.
allow=()
if [ -n "$(git status --porcelain --untracked-files=normal 2>/dev/null)" ]; then
  allow=(--allow-modified)
  echo "   (the tree has changes not committed: the releases below are made with --allow-modified)"
fi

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
# An earlier release's packages in the folder go; a file of someone else's stays.
stale=(tessvik-0.9.0-windows-x64.zip tessvik-0.9.0-windows-x64.msi tessvik-0.9.0-linux-x86_64.tar.gz tessvik_0.9.0_amd64.deb)
mkdir -p "$dist" && for name in "${stale[@]}" notes.txt; do echo old >"$dist/$name"; done
if ! bash scripts/make_release.sh "${allow[@]}" "$dist" >"$work/release.log" 2>&1; then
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
check_archive "$zip" "$wintop" Tessvik.dll Pellorin.exe "${probe_files[@]/%/.exe}" DEPLOY.txt TROUBLESHOOTING.txt SHA256SUMS
check_archive "$tgz" "$lintop" libTessvik.so "${probe_files[@]}" virtual_printer DEPLOY.txt troubleshooting.md SHA256SUMS
deploy="$work/unpacked/$(basename "$zip")/$wintop/DEPLOY.txt"
check "DEPLOY.txt names the version, the 64-bit JVM and how to check a file" \
  bash -c 'grep -q "Tessvik $2 " "$1" && grep -q "64-bit Java VM" "$1" && grep -q "certutil -hashfile" "$1" && grep -q "zip.s SHA256SUMS" "$1"' \
  _ "$deploy" "$version"
deploy="$work/unpacked/$(basename "$tgz")/$lintop/DEPLOY.txt"
check "the Linux DEPLOY.txt names the version, the library folder, sha256sum -c; LF line ends" \
  bash -c 'grep -q "Tessvik $2 " "$1" && grep -q /usr/lib/x86_64-linux-gnu/jni "$1" && grep -q "sha256sum -c SHA256SUMS" "$1" && ! grep -q $'"'"'\r'"'"' "$1"' \
  _ "$deploy" "$version"

# The guide in the box: the same text as docs/troubleshooting.md, with Windows
# line ends in the zip; DEPLOY.txt points at it.
check "the zip's TROUBLESHOOTING.txt is docs/troubleshooting.md with Windows line ends" bash -c \
  'cmp -s <(tr -d "\r" <"$1") "$2" && [ "$(grep -c $'"'"'\r$'"'"' "$1")" = "$(wc -l <"$2")" ]' \
  _ "$work/unpacked/$(basename "$zip")/$wintop/TROUBLESHOOTING.txt" docs/troubleshooting.md
check "the tarball's troubleshooting.md is docs/troubleshooting.md" \
  cmp -s "$work/unpacked/$(basename "$tgz")/$lintop/troubleshooting.md" docs/troubleshooting.md
check "each DEPLOY.txt points at the guide beside it" bash -c \
  'grep -q TROUBLESHOOTING.txt "$1" && grep -q troubleshooting.md "$2"' _ \
  "$work/unpacked/$(basename "$zip")/$wintop/DEPLOY.txt" "$work/unpacked/$(basename "$tgz")/$lintop/DEPLOY.txt"

# Pellorin.exe carries Pellorin's icon (Explorer and the Start-menu shortcut
# show it): every image of the drawn .ico is one of its resources.
python3 launcher/make_icon.py "$work/pellorin.ico"
check "the zip's Pellorin.exe holds the icon group and every image of Pellorin's icon" bash -c \
  'i686-w64-mingw32-objdump -p "$1" | sed -n "/The .rsrc Resource Directory/,\$p" | grep -qE "^0[0-9a-f]{2}   Entry: ID: 0x00000e," &&
   python3 - "$1" "$2" <<"PY"
import struct, sys
exe = open(sys.argv[1], "rb").read()
ico = open(sys.argv[2], "rb").read()
count = struct.unpack_from("<H", ico, 4)[0]
for n in range(count):
    size, offset = struct.unpack_from("<II", ico, 6 + 16 * n + 8)
    if ico[offset:offset + size] not in exe:
        sys.exit(1)
PY' _ "$work/unpacked/$(basename "$zip")/$wintop/Pellorin.exe" "$work/pellorin.ico"

# --- Stripped binaries, their debug information in the symbols archive.
echo "== stripped binaries and the symbols archive"
symbols="$dist/tessvik-$version-symbols.tar.gz"
symtop="tessvik-$version-symbols"
mkdir -p "$work/unpacked/symbols"
(cd "$work/unpacked/symbols" && tar -xzf "$symbols") || fail "the symbols archive unpacks"
symdir="$work/unpacked/symbols/$symtop"
check "the symbols archive unpacks into the one folder $symtop ($(ls -A "$work/unpacked/symbols" | tr '\n' ' '))" \
  test "$(ls -A "$work/unpacked/symbols" | tr '\n' ' ')" = "$symtop "
debug_sections() { "$1" -h "$2" 2>/dev/null | awk '$2 ~ /^\.(debug_|zdebug_)/ {print $2}'; }
# The code shipped is the code built: the .text sections are the same bytes.
same_code() {  # same_code BUILT SHIPPED OBJDUMP
  local tool=${3%objdump}objcopy
  "$tool" -O binary --only-section=.text "$1" "$work/text.built" 2>/dev/null &&
    "$tool" -O binary --only-section=.text "$2" "$work/text.shipped" 2>/dev/null && [ -s "$work/text.built" ] &&
    cmp -s "$work/text.built" "$work/text.shipped"
}
# Whether the DWARF objdump reads for DIR/NAME, following its link, names SOURCE.
names_source() { "$tool" --dwarf=info --dwarf=follow-links "$1/$name" 2>/dev/null | grep -q "DW_AT_name.*$source"; }
# binary name | built file | a source file of ours its debug information names
binaries=(
  "windows Tessvik.dll build/win64/port_library/Tessvik.dll natives.cpp"
  "windows Pellorin.exe build/win32/launcher/Pellorin.exe pellorin.cpp"
  "linux libTessvik.so build/host/port_library/libTessvik.so natives.cpp"
  "linux virtual_printer build/host/tools/virtual_printer/virtual_printer escpos_interpreter.cpp"
)
[ ${#probe_files[@]} -gt 0 ] && binaries+=("windows tessvik-probe.exe build/win64/probe/tessvik-probe.exe main.cpp"
                                          "linux tessvik-probe build/host/probe/tessvik-probe main.cpp")
for row in "${binaries[@]}"; do
  read -r system name built source <<<"$row"
  if [ "$system" = windows ]; then shipped_file="$work/unpacked/$(basename "$zip")/$wintop/$name"; tool=x86_64-w64-mingw32-objdump
  else shipped_file="$work/unpacked/$(basename "$tgz")/$lintop/$name"; tool=objdump; fi
  [ "$name" = Pellorin.exe ] && tool=i686-w64-mingw32-objdump
  check "$name ships with no debug section and no symbol table ($(debug_sections "$tool" "$shipped_file" | tr '\n' ' '))" bash -c \
    '[ -z "$1" ] && [ -n "$2" ] && "$3" -t "$4" 2>&1 | grep -q "no symbols"' \
    _ "$(debug_sections "$tool" "$shipped_file")" "$(debug_sections "$tool" "$built")" "$tool" "$shipped_file"
  check "the shipped $name holds the code built (.text the same bytes)" same_code "$built" "$shipped_file" "$tool"
  # Found by the link: with the archive's debug file beside it the DWARF is
  # read (objdump checks the link's CRC); a debug file of another binary is
  # refused; alone, it has none.
  lone="$work/link/$name/alone" beside="$work/link/$name/beside" wrong="$work/link/$name/wrong"
  mkdir -p "$lone" "$beside" "$wrong"
  cp "$shipped_file" "$lone/" && cp "$shipped_file" "$beside/" && cp "$shipped_file" "$wrong/"
  cp "$symdir/$system/$name.debug" "$beside/"
  other=$(ls "$symdir/$system"/*.debug | grep -vF "/$name.debug" | head -n 1)
  cp "$other" "$wrong/$name.debug"
  found=no; names_source "$beside" && ! names_source "$wrong" && ! names_source "$lone" && found=yes
  check "$name: its .gnu_debuglink finds $system/$name.debug from the symbols archive (its DWARF names $source), not another's, not none" \
    test "$found" = yes
done
# gdb finds the Linux debug files by the build ID alone, as SYMBOLS.txt says.
gdb_line() {  # gdb_line BINARY FUNCTION [DEBUG_DIR]
  timeout 120 gdb -batch -nx -iex 'set debuginfod enabled off' -iex "set debug-file-directory ${3:-/nonexistent}" \
    -ex "info line $2" "$1" 2>&1 | grep -E '^Line [0-9]+ of '
}
mkdir -p "$work/by-id" && cp "$work/unpacked/$(basename "$tgz")/$lintop/libTessvik.so" "$work/by-id/"
check "gdb reads the shipped libTessvik.so's lines through the build ID in linux/.build-id ($(gdb_line "$work/by-id/libTessvik.so" Java_jpos_PortComm_USBWinComm_openCOMDevice "$symdir/linux" | head -n 1)), none without it" \
  bash -c '[[ "$1" == *natives.cpp* ]] && [ -z "$2" ]' _ \
  "$(gdb_line "$work/by-id/libTessvik.so" Java_jpos_PortComm_USBWinComm_openCOMDevice "$symdir/linux")" \
  "$(gdb_line "$work/by-id/libTessvik.so" Java_jpos_PortComm_USBWinComm_openCOMDevice)"
check "the symbols archive's SYMBOLS.txt names the version, the commit and every debug file" bash -c \
  'grep -q "Tessvik $2\$" "$1/SYMBOLS.txt" && grep -q "commit $3" "$1/SYMBOLS.txt" &&
   for f in "$1"/windows/*.debug "$1"/linux/*.debug; do grep -q "${f#$1/}" "$1/SYMBOLS.txt" || exit 1; done' \
  _ "$symdir" "$version" "${commit:-}"

# The release's own SHA256SUMS, and one line saying it is unsigned.
check "dist/SHA256SUMS lists the zip, the MSI, the tarball, the .deb and the symbols, and verifies" bash -c \
  'cd "$1" && [ "$(awk "{print \$2}" SHA256SUMS | sort | tr "\n" " ")" = "$2" ] && sha256sum --strict -c SHA256SUMS >/dev/null' \
  _ "$dist" "$(printf '%s\n' "$(basename "$zip")" "$(basename "$tgz")" "$(basename "$deb")" "tessvik-$version-windows-x64.msi" "$(basename "$symbols")" | sort | tr '\n' ' ')"
check "make_release.sh removed the 0.9.0 packages from the folder and kept notes.txt ($(cd "$dist" && ls | tr '\n' ' '))" \
  bash -c 'cd "$1" && shift && [ -f notes.txt ] && for name; do [ ! -e "$name" ] || exit 1; done' _ "$dist" "${stale[@]}"
check "make_release.sh says in one line that the release is unsigned" \
  test "$(grep -c '^unsigned release: ' "$work/release.log")" = 1
# The commit every artifact is stamped with: the build's, marked -modified
# exactly when the tree has changes not committed.
head_commit=$(git rev-parse HEAD 2>/dev/null)
want_stamp=$head_commit; [ ${#allow[@]} -eq 0 ] || want_stamp="$head_commit-modified"
mkdir -p "$work/stamps"
(cd "$work/stamps" && cmake -E tar xf "$tgz" "$lintop/DEPLOY.txt" && cmake -E tar xf "$zip" "$wintop/DEPLOY.txt" &&
 tar -xzf "$dist/tessvik-$version-symbols.tar.gz" "tessvik-$version-symbols/SYMBOLS.txt" && dpkg-deb --fsys-tarfile "$deb" |
 tar -xf - ./usr/share/doc/tessvik/changelog.gz) 2>/dev/null
stamps=$(printf '%s\n' "$(tr -d '\r' <"$work/stamps/$wintop/DEPLOY.txt" | sed -n 's/^Built from commit //p')" \
  "$(sed -n 's/^Built from commit //p' "$work/stamps/$lintop/DEPLOY.txt")" \
  "$(sed -n 's/^Built from commit //p' "$work/stamps/tessvik-$version-symbols/SYMBOLS.txt")" \
  "$(zcat "$work/stamps/usr/share/doc/tessvik/changelog.gz" | sed -n 's/^ *commit \([^ ]*\)\.$/\1/p')" \
  "$(msiinfo suminfo "$dist/tessvik-$version-windows-x64.msi" | sed -n 's/^Comments: built from commit //p')" \
  "$commit" | sort -u | tr '\n' ' ')
check "DEPLOY.txt (both), SYMBOLS.txt, the .deb's changelog, the MSI's comments and the binaries say commit $want_stamp (got: $stamps)" \
  test "$stamps" = "$want_stamp "

# --- The MSI's tables and files (installed under Wine further on).
echo "== the MSI"
msi="$dist/tessvik-$version-windows-x64.msi"
# (msiinfo export writes a table's binary column to files in the folder it
# runs in: the work folder, never the tree.)
table() { (cd "$work" && msiinfo export "$msi" "$1" 2>/dev/null) | tr -d '\r' | tail -n +4; }
column() { table "$1" | awk -F'\t' -v c="$2" '{print $c}'; }
property() { table Property | awk -F'\t' -v p="$1" '$1 == p {print $2}'; }
check "the MSI carries the version $version, the fixed UpgradeCode, per-machine" \
  test "$(property ProductVersion)|$(property UpgradeCode)|$(property ALLUSERS)" = "$version|{6f1d3c52-8a47-4b0e-9d2a-3c5e7f9a1b24}|1"
check "the MSI installs exactly the five files ($(column File 3 | sort | tr '\n' ' '))" \
  test "$(column File 3 | sort | tr '\n' ' ')" = "DEPLOY.txt Pellorin.exe TROUBLESHOOTING.txt Tessvik.dll tessvik-probe.exe "
check "the MSI writes no environment variable, no service, and only its two folders to the registry" bash -c \
  '[ -z "$1" ] && [ "$(printf "%s\n" "$2" | cut -f 2-5 | sort | tr "\t\n" "| ")" = "2|Software\Tessvik|InstallDir|[INSTALLDIR] 2|Software\Tessvik|JarDir|[JARDIR] " ]' \
  _ "$(table ServiceInstall)$(msiinfo tables "$msi" | tr -d '\r' | grep -x Environment)" "$(table Registry)"
check "the MSI's one shortcut starts Pellorin.exe in JARDIR, a folder outside INSTALLDIR that defaults to it" bash -c \
  '[ "$(printf "%s" "$1" | awk -F"\t" "{print \$5, \$12}")" = "[INSTALLDIR]Pellorin.exe JARDIR" ] && [ "$(printf "%s" "$1" | wc -l)" -eq 0 ] &&
   printf "%s\n" "$2" | grep -qx "JARDIR.TARGETDIR.\." && printf "%s\n" "$3" | grep -qP "^JarDirIsInstallDir\t\d+\tJARDIR\t\[INSTALLDIR\]\t"' \
  _ "$(table Shortcut)" "$(table Directory)" "$(table CustomAction)"
check "the MSI upgrades older versions in place and refuses to replace a newer one" bash -c \
  'printf "%s\n" "$1" | grep -qP "^\{6F1D3C52-8A47-4B0E-9D2A-3C5E7F9A1B24\}\t\t$2\t\t1\t\tWIX_UPGRADE_DETECTED$" &&
   printf "%s\n" "$3" | grep -q "^NOT WIX_DOWNGRADE_DETECTED" && printf "%s\n" "$4" | grep -qP "^RemoveExistingProducts\t"' \
  _ "$(table Upgrade)" "$version" "$(table LaunchCondition)" "$(table InstallExecuteSequence)"
# What Apps and Features shows: the files' product name, Pellorin's icon (the
# one in Pellorin.exe), the folder; links only the deployer gives.
check "the MSI's ProductName is the files' product name, 'Tessvik receipt printer ports'" \
  test "$(property ProductName)" = "Tessvik receipt printer ports"
mkdir -p "$work/icon"
msiinfo extract "$msi" "Icon.$(property ARPPRODUCTICON)" >"$work/icon/msi.ico" 2>/dev/null
python3 "$root/launcher/make_icon.py" "$work/icon/drawn.ico"
check "ARPPRODUCTICON names an icon of the Icon table, Pellorin's ($(property ARPPRODUCTICON), $(stat -c %s "$work/icon/msi.ico") bytes)" bash -c \
  '[ -n "$1" ] && [ "$(printf "%s\n" "$2" | cut -f 1)" = "$1" ] && cmp -s "$3" "$4" && file "$3" | grep -q "icon resource"' \
  _ "$(property ARPPRODUCTICON)" "$(table Icon)" "$work/icon/msi.ico" "$work/icon/drawn.ico"
check "ARPINSTALLLOCATION is set to INSTALLDIR once the folders are resolved (after CostFinalize)" bash -c \
  'printf "%s\n" "$1" | grep -qP "^ShowInstallLocation\t\d+\tARPINSTALLLOCATION\t\[INSTALLDIR\]" &&
   s=$(printf "%s\n" "$2" | awk -F"\t" "\$1 == \"ShowInstallLocation\" {print \$3}") &&
   c=$(printf "%s\n" "$2" | awk -F"\t" "\$1 == \"CostFinalize\" {print \$3}") && [ -n "$s" ] && [ "$s" -gt "$c" ]' \
  _ "$(table CustomAction)" "$(table InstallExecuteSequence)"
check "no help, about or contact link is made up: ARPHELPLINK, ARPURLINFOABOUT, ARPCONTACT are not in the Property table" \
  test -z "$(property ARPHELPLINK)$(property ARPURLINFOABOUT)$(property ARPCONTACT)"
check "SecureCustomProperties passes on INSTALLDIR, JARDIR and the three links ($(property SecureCustomProperties))" bash -c \
  'for p in INSTALLDIR JARDIR ARPHELPLINK ARPURLINFOABOUT ARPCONTACT WIX_UPGRADE_DETECTED WIX_DOWNGRADE_DETECTED; do
     [[ ";$1;" == *";$p;"* ]] || exit 1; done' _ "$(property SecureCustomProperties)"
mkdir -p "$work/msi-files"
(cd "$work/msi-files" && msiextract "$msi" >/dev/null 2>&1)
for file in Tessvik.dll Pellorin.exe tessvik-probe.exe DEPLOY.txt TROUBLESHOOTING.txt; do
  check "the MSI's $file is the zip's" cmp -s "$(find "$work/msi-files" -name "$file" | head -n 1)" \
    "$work/unpacked/$(basename "$zip")/$wintop/$file"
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
-rw-r--r-- root/root ./usr/share/doc/tessvik/copyright
-rw-r--r-- root/root ./usr/share/doc/tessvik/troubleshooting.md.gz${probe_files:+
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/tessvik-probe.1.gz}"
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
  check "the .deb's binaries are the tarball's (stripped, linked to the symbols archive)" bash -c \
    'cmp -s "$1" "$2" && { [ -z "$3" ] || cmp -s "$3" "$4"; }' _ "$work/deb/usr/lib/x86_64-linux-gnu/jni/libTessvik.so" \
    "$work/unpacked/$(basename "$tgz")/$lintop/libTessvik.so" ${probe_files:+"$work/deb/usr/bin/tessvik-probe" "$work/unpacked/$(basename "$tgz")/$lintop/tessvik-probe"}
  check "the .deb's /usr/share/doc/tessvik/troubleshooting.md.gz is docs/troubleshooting.md" bash -c \
    'cmp -s <(zcat "$1") "$2"' _ "$work/deb/usr/share/doc/tessvik/troubleshooting.md.gz" docs/troubleshooting.md
  if command -v lintian >/dev/null; then
    lintian "$deb" >"$work/lintian.out" 2>&1
    sed 's/^/    /' "$work/lintian.out"
    check "lintian reports no error and no warning" bash -c '! grep -qE "^[EW]:" "$1"' _ "$work/lintian.out"
  else
    fail "lintian is not installed (scripts/install_deps.sh)"
  fi
  if [ ${#probe_files[@]} -gt 0 ]; then
    page="$work/deb/usr/share/man/man1/tessvik-probe.1.gz"
    commands=$(build/host/probe/tessvik-probe --help | awk '/^Subcommands:/{on=1; next} on && /^  [a-z]/{print $1} on && /^$/{exit}')
    missing=$(for c in $commands; do zcat "$page" | grep -qx "\.SS $c" || echo "$c"; done)
    check "the manual page has every command of --help ($(echo $commands)), man reads it without warnings" \
      bash -c '[ -n "$1" ] && [ -z "$2" ] && [ -z "$(man --warnings -l "$3" 2>&1 >/dev/null)" ]' _ "$commands" "$missing" "$page"
    # What a manual page has beyond --help, and a Linux text: no COM ports.
    rendered=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
    check "the manual page has EXAMPLES, EXIT STATUS (0, 1, 2, 130, 143), FILES (the device nodes and their groups), SEE ALSO" bash -c \
      'for s in EXAMPLES "EXIT STATUS" FILES "SEE ALSO"; do zcat "$1" | grep -qE "^\.SH \"?$s\"?$" || exit 1; done
       for line in "/dev/ttyUSB\*.*" "/dev/usb/lp\*" "Group dialout" "Group lp" "^ *0 +The printer answered" "^ *1 +Something is wrong" "^ *2 +A mistyped command" "^ *130, 143$"; do grep -qE -- "$line" <<<"$2" || exit 1; done' \
      _ "$page" "$rendered"
    check "the manual page speaks of no COM port ($(grep -o '[^ ]* COM[0-9 ][^ ]*' <<<"$rendered" | head -n 3 | tr '\n' ' '))" \
      bash -c '! grep -qE "\bCOM([0-9]| port)" <<<"$1"' _ "$rendered"
  fi
  bash "$here/pristine_check.sh" "$deb" "$work/pristine" >"$work/pristine.out" 2>&1
  status=$?
  sed 's/^/    /' "$work/pristine.out"
  case $status in
    0) pass "in a clean Debian root: dpkg -i, the host class loads the library without -Djava.library.path, dpkg -r leaves nothing" ;;
    3) not_run "the clean-root install check: no clean root can be made here (see the line above)" ;;
    *) fail "in a clean Debian root: dpkg -i, the host class loads the library, dpkg -r leaves nothing" ;;
  esac
fi
bash "$here/deploy_check.sh" "$tgz" "$work/deploy" >"$work/deploy.out" 2>&1
status=$?
sed 's/^/    /' "$work/deploy.out"
case $status in
  0) pass "in a clean Debian root with only a JRE: the tarball's DEPLOY.txt followed literally installs, loads and removes" ;;
  3) not_run "following the tarball's DEPLOY.txt in a clean root: no clean root can be made here (see the line above)" ;;
  *) fail "in a clean Debian root with only a JRE: the tarball's DEPLOY.txt followed literally" ;;
esac

# --- 3. Signing, with a certificate made here for this run only.
echo "== signing"
keys="$work/signing"
mkdir -p "$keys" && chmod 700 "$keys"
throwaway() {  # throwaway NAME [openssl req options...]: NAME.pem and NAME.key
  local name=$1; shift
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/$name.key" -out "$keys/$name.pem" -days 2 \
    -subj "/CN=Tessvik release suite, throwaway $name" -addext keyUsage=digitalSignature "$@" >/dev/null 2>&1
}
throwaway test -addext extendedKeyUsage=codeSigning
throwaway other -addext extendedKeyUsage=codeSigning
throwaway web -addext extendedKeyUsage=serverAuth
faketime -f -3d openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/expired.key" -out "$keys/expired.pem" -days 1 \
  -subj "/CN=Tessvik release suite, expired" -addext extendedKeyUsage=codeSigning >/dev/null 2>&1
echo secret-words >"$keys/pass"
openssl pkey -in "$keys/test.key" -aes256 -passout "file:$keys/pass" -out "$keys/locked.key" 2>/dev/null
# The same key encrypted in DER (PKCS#8): no header says it is encrypted.
openssl pkcs8 -topk8 -v2 aes-256-cbc -in "$keys/test.key" -outform DER -passout "file:$keys/pass" \
  -out "$keys/locked.key.der" 2>/dev/null
# Every osslsigncode and openssl the release runs leaves its arguments here:
# the process list sees the same.
mkdir -p "$work/spy"
for tool in osslsigncode openssl; do
  printf '#!/bin/sh\nprintf "%%s\\n" "%s $*" >>"%s"\nexec %s "$@"\n' "$tool" "$work/spy/argv" "$(command -v $tool)" >"$work/spy/$tool"
  chmod +x "$work/spy/$tool"
done
signed="$work/dist-signed"
verify() { osslsigncode verify -CAfile "$keys/test.pem" -in "$1" >"$work/verify.out" 2>&1; }
digest() { awk '/^Current message digest/ {print $NF}' "$work/verify.out"; }
before_sums=$(cd build && sha256sum win64/port_library/Tessvik.dll win32/launcher/Pellorin.exe win64/probe/tessvik-probe.exe)
if ! PATH="$work/spy:$PATH" TESSVIK_SIGN_CERT="$keys/test.pem" TESSVIK_SIGN_KEY="$keys/test.key" \
     bash scripts/make_release.sh "${allow[@]}" "$signed" >"$work/release-signed.log" 2>&1; then
  fail "scripts/make_release.sh with a certificate and key"
  sed 's/^/    /' "$work/release-signed.log" | tail -n 20
else
  check "the signed release says nothing about being unsigned" bash -c '! grep -q "^unsigned" "$1"' _ "$work/release-signed.log"
  check "signed without TESSVIK_SIGN_TIMESTAMP: one line of warning, the signatures end with the certificate" bash -c \
    '[ "$(grep -c "^warning: signed without a timestamp (TESSVIK_SIGN_TIMESTAMP is not set): the signatures end with the certificate, on " "$1")" = 1 ]' \
    _ "$work/release-signed.log"
  mkdir -p "$work/signed-zip" "$work/signed-msi"
  (cd "$work/signed-zip" && cmake -E tar xf "$signed/$(basename "$zip")" && cd "$work/signed-msi" &&
   msiextract "$signed/tessvik-$version-windows-x64.msi" >/dev/null 2>&1)
  for name in Tessvik.dll Pellorin.exe tessvik-probe.exe; do
    file="$work/signed-zip/$wintop/$name"
    check "the zip's $name is signed and verifies against the test certificate" verify "$file"
    got=$(digest)
    # The signature covers the unsigned file's Authenticode digest: signing a
    # copy of the unsigned build gives the same one.
    osslsigncode sign -certs "$keys/test.pem" -key "$keys/test.key" -h sha256 \
      -in "$work/unpacked/$(basename "$zip")/$wintop/$name" -out "$work/resigned" >/dev/null 2>&1 &&
      verify "$work/resigned"
    check "the signed $name has the unsigned build's Authenticode digest (${got:0:16}...)" test -n "$got" -a "$got" = "$(digest)"
    rm -f "$work/resigned"
    check "the signed MSI holds the signed $name" cmp -s "$file" "$(find "$work/signed-msi" -name "$name" | head -n 1)"
  done
  check "the signed MSI verifies against the test certificate" verify "$signed/tessvik-$version-windows-x64.msi"
  check "SHA256SUMS of the signed zip lists the signed files" \
    bash -c 'cd "$1" && sha256sum --strict -c SHA256SUMS >/dev/null' _ "$work/signed-zip/$wintop"
  check "signing left the built (unsigned) binaries as they were" \
    test "$(cd build && sha256sum win64/port_library/Tessvik.dll win32/launcher/Pellorin.exe win64/probe/tessvik-probe.exe)" = "$before_sums"
  # The key's own lines appear in no shipped file, unpacked or not, no log and no argument.
  grep -v '^-----' "$keys/test.key" >"$work/key.lines"
  check "the key is in no file of the signed release, its log or any command line" bash -c \
    '! grep -rqF -f "$1" "$2" "$3" "$4" "$5" "$6" "$7"' _ "$work/key.lines" "$signed" "$work/signed-zip" "$work/signed-msi" \
    "$work/release-signed.log" "$work/spy/argv" "$root/build/release"
  check "osslsigncode was given the key by its file name" grep -qF -- "-key $keys/test.key" "$work/spy/argv"
fi

# A signing set-up that cannot work stops the release before anything is
# built or written, with one line saying why; nothing is signed with a
# certificate of its own making.
# A timestamp server that takes no connection (nothing listens on port 1 of
# this machine) is refused before the build too.
#   CERT KEY PASS_FILE [TIMESTAMP] | what the line says
cases=(
  "test.pem - - | TESSVIK_SIGN_CERT is set but TESSVIK_SIGN_KEY is not"
  "- test.key - | TESSVIK_SIGN_KEY is set but TESSVIK_SIGN_CERT is not"
  "absent.pem test.key - | cannot read $keys/absent.pem"
  "test.pem absent.key - | cannot read $keys/absent.key"
  "test.key test.key - | holds no certificate (PEM or DER)"
  "test.pem test.pem - | holds no private key (PEM or DER)"
  "test.pem other.key - | does not belong to the certificate"
  "expired.pem expired.key - | has expired"
  "web.pem web.key - | is not for code signing"
  "test.pem locked.key - | is encrypted: name a file holding its passphrase in TESSVIK_SIGN_KEY_PASS_FILE"
  "test.pem locked.key.der - | is encrypted: name a file holding its passphrase in TESSVIK_SIGN_KEY_PASS_FILE"
  "test.pem locked.key other.key | holds no private key (PEM or DER) that opens"
  "test.pem locked.key.der other.key | holds no private key (PEM or DER) that opens"
  "test.pem locked.key.der pass | is encrypted DER, which osslsigncode cannot read: convert it to encrypted PEM"
  "test.pem test.key - http://127.0.0.1:1/tsa | 127.0.0.1 port 1 (TESSVIK_SIGN_TIMESTAMP) takes no connection"
  "test.pem test.key - timestamp.example | is not an http:// or https:// URL"
)
for row in "${cases[@]}"; do
  read -r c k p t <<<"${row%% | *}"
  expect=${row#* | }
  at() { [ "$1" = - ] && echo "" || echo "$keys/$1"; }
  out="$work/refused"
  rm -rf "$out"
  TESSVIK_SIGN_CERT=$(at "$c") TESSVIK_SIGN_KEY=$(at "$k") TESSVIK_SIGN_KEY_PASS_FILE=$(at "$p") TESSVIK_SIGN_TIMESTAMP=$t \
    timeout 60 bash scripts/make_release.sh "${allow[@]}" "$out" >"$work/refused.log" 2>&1
  status=$?
  check "cert $c, key $k$([ "$p" = - ] || echo ", passphrase file $p")${t:+, timestamp $t}: refused (exit $status) before writing, saying '$expect'" bash -c \
    '[ "$1" -ne 0 ] && [ ! -e "$2" ] && [ "$(wc -l <"$3")" -eq 1 ] && grep -qF -- "$4" "$3"' _ "$status" "$out" "$work/refused.log" "$expect"
done
# An output folder that cannot take the release stops it before the build,
# in one line, and an earlier package there stays (the release used to end
# after the build with the old packages already gone). A relative OUT_DIR is
# the caller's, not the tree's; an option it does not know is no folder.
#   how the folder is made (in $work/outcase, the command given from there) | OUT_DIR | what the line says
outcase="$work/outcase"
out_cases=(
  "mkdir -p box/tessvik-0.8.0-windows-x64.msi | box | box/tessvik-0.8.0-windows-x64.msi is a folder, named like a package"
  "echo old >box | box | the output folder $outcase/box is not a folder"
  "ln -s $outcase/absent box | box | is a link to $outcase/absent, which does not exist"
  ": | --help | usage: scripts/make_release.sh [--allow-modified] [OUT_DIR] (not --help)"
)
for row in "${out_cases[@]}"; do
  IFS='|' read -r make given expect <<<"$row"
  make=${make% } given=${given# } given=${given% } expect=${expect# }
  rm -rf "$outcase" && mkdir -p "$outcase" && (cd "$outcase" && eval "$make")
  [ -d "$outcase/box" ] && [ ! -L "$outcase/box" ] && echo old >"$outcase/box/tessvik_0.8.0_amd64.deb"
  (cd "$outcase" && timeout 60 bash "$root/scripts/make_release.sh" "${allow[@]}" "$given" >"$work/outcase.log" 2>&1); status=$?
  check "output folder made by '$make': refused (exit $status) before the build, saying '$expect', an old package kept" bash -c \
    '[ "$1" -ne 0 ] && [ "$(wc -l <"$2")" -eq 1 ] && grep -qF -- "$3" "$2" && { [ ! -d "$4/box" ] || [ -L "$4/box" ] || [ -f "$4/box/tessvik_0.8.0_amd64.deb" ]; } && [ ! -e "$5/$6" ]' \
    _ "$status" "$work/outcase.log" "$expect" "$outcase" "$root" "$given"
done
rm -rf "$outcase"
check "a dist that is a link to another folder leaves the tree unmodified for make_release.sh (git ignores it)" \
  git -C "$root" check-ignore -q dist
# An encrypted key with its passphrase file signs.
cp "$work/unpacked/$(basename "$zip")/$wintop/Tessvik.dll" "$work/locked.dll"
TESSVIK_SIGN_CERT="$keys/test.pem" TESSVIK_SIGN_KEY="$keys/locked.key" TESSVIK_SIGN_KEY_PASS_FILE="$keys/pass" \
  timeout 60 bash packaging/sign.sh "$work/locked.dll" >/dev/null 2>&1
check "an encrypted key signs with TESSVIK_SIGN_KEY_PASS_FILE" verify "$work/locked.dll"
# A certificate and key in DER sign as well as in PEM.
openssl x509 -in "$keys/test.pem" -outform DER -out "$keys/test.der" && openssl pkey -in "$keys/test.key" -outform DER -out "$keys/test.key.der"
cp "$work/unpacked/$(basename "$zip")/$wintop/Tessvik.dll" "$work/der.dll"
TESSVIK_SIGN_CERT="$keys/test.der" TESSVIK_SIGN_KEY="$keys/test.key.der" bash packaging/sign.sh "$work/der.dll" >/dev/null 2>&1
check "a DER certificate and key sign, and the signature verifies" verify "$work/der.dll"
# Signing that cannot end well ends, with one line, and leaves the file as it
# was (unsigned), never reported signed:
#   what | environment for sign.sh | what the line says
listener=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
held = []
while True:
    held.append(s.accept()[0])  # takes the request, never answers
' "$listener" &
listener_pid=$!
sleep 0.5
mkdir -p "$work/nomv"
sign_cases=(
  "a timestamp server that never answers | TESSVIK_SIGN_TIMESTAMP=http://127.0.0.1:$listener/tsa TESSVIK_SIGN_TIMESTAMP_WAIT=3 | did not answer within 3 s"
  "the signed file cannot be put in place | PATH=$work/nomv:$PATH | cannot put the signed"
)
printf '#!/bin/sh\nexit 1\n' >"$work/nomv/mv" && chmod +x "$work/nomv/mv"
for row in "${sign_cases[@]}"; do
  what=${row%% | *} rest=${row#* | }
  env_=${rest%% | *} expect=${rest#* | }
  cp "$work/unpacked/$(basename "$zip")/$wintop/Tessvik.dll" "$work/case.dll"
  cp "$work/case.dll" "$work/case.before"
  start=$SECONDS
  env $env_ TESSVIK_SIGN_CERT="$keys/test.pem" TESSVIK_SIGN_KEY="$keys/test.key" \
    timeout 60 bash packaging/sign.sh "$work/case.dll" >/dev/null 2>"$work/case.log"
  status=$?
  check "$what: sign.sh fails (exit $status) in $((SECONDS - start)) s with one line '$expect', the file unchanged" bash -c \
    '[ "$1" -eq 1 ] && [ "$(wc -l <"$2")" -eq 1 ] && grep -qF -- "$3" "$2" && cmp -s "$4" "$5" && [ "$6" -lt 30 ]' \
    _ "$status" "$work/case.log" "$expect" "$work/case.dll" "$work/case.before" "$((SECONDS - start))"
done
kill "$listener_pid" 2>/dev/null; wait "$listener_pid" 2>/dev/null

# --- 4. The signed MSI under Wine, and a higher version of it to upgrade to.
echo "== the signed MSI under Wine"
if [ -f "$signed/tessvik-$version-windows-x64.msi" ]; then
  IFS=. read -r major minor patch <<<"$version"
  higher_version="$major.$minor.$((patch + 1))"
  shipped_files="$work/signed-zip/$wintop"
  higher="$work/tessvik-$higher_version-windows-x64.msi"
  epoch=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)
  if bash packaging/make_msi.sh "$shipped_files" "$higher_version" "${commit:-none}" "$epoch" "$higher" >"$work/higher.log" 2>&1 &&
     TESSVIK_SIGN_CERT="$keys/test.pem" TESSVIK_SIGN_KEY="$keys/test.key" bash packaging/sign.sh "$higher" >>"$work/higher.log" 2>&1; then
    bash "$here/msi_check.sh" "$signed/tessvik-$version-windows-x64.msi" "$higher" "$shipped_files" "$version" \
      "$higher_version" "$work/msi" | tee "$work/msi.out"
    summary="$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/msi.out" | tail -n 1)"
    if [ -z "$summary" ]; then
      fail "msi_check.sh ended without a summary"
    else
      passed=$((passed + ${summary%% passed*}))
      f=${summary#*, }; failed=$((failed + ${f%% failed}))
    fi
  else
    fail "set-up: the $higher_version MSI"; sed 's/^/    /' "$work/higher.log" | tail -n 10
  fi
else
  fail "no signed MSI to install (the signed release failed)"
fi

# --- 5. Reproducible bytes: a copy of the tree (with a repository of its
# own at the same commit: a linked worktree's .git is only a pointer to the
# shared repository, and the copy must never touch this tree's index) in
# another folder, built again.
echo "== a second build in another folder"
copy="$work/elsewhere/src"
mkdir -p "$copy"
if ! { git ls-files -co --exclude-standard -z | grep -zvE '^(build|dist)/' | tar --null -T - -cf - |
       tar -xf - -C "$copy" && git clone -q --no-checkout --no-hardlinks "$root" "$work/elsewhere/repository" &&
       mv "$work/elsewhere/repository/.git" "$copy/.git" && git -C "$copy" reset -q; }; then
  fail "set-up: copy the tree to $copy"
  finish
fi
# make_release.sh in the copy, with a build folder copied along, says what to
# do in one line before building anything.
mkdir -p "$copy/build/host" && cp build/host/CMakeCache.txt "$copy/build/host/"
(cd "$copy" && timeout 60 bash scripts/make_release.sh "${allow[@]}" "$work/copy-dist" >"$work/copied.log" 2>&1); status=$?
check "make_release.sh in a copy with its build folder refuses (exit $status) in one line: delete build" bash -c \
  '[ "$1" -ne 0 ] && [ ! -e "$2" ] && [ "$(wc -l <"$3")" -eq 1 ] && grep -q "delete .*/build and run again" "$3"' _ "$status" "$work/copy-dist" "$work/copied.log"
rm -rf "$copy/build"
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
again="$work/elsewhere/files" again_symbols="$work/elsewhere/symbols"
for entry in "${shipped[@]}"; do
  read -r build path _ <<<"$entry"
  name=$(basename "$path")
  cmp -s "build/$build/$path" "$work/elsewhere/$build/$path" || differ+=("$name")
  # Stripped and split as the release does: the same shipped file and debug file.
  bash packaging/split_debug.sh "$work/elsewhere/$build/$path" "$again" "$again_symbols" 2>/dev/null
  cmp -s "$again/$name" "$work/unpacked/$(basename "$zip")/$wintop/$name" || differ+=("$name (stripped)")
  cmp -s "$again_symbols/$name.debug" "$symdir/windows/$name.debug" || differ+=("$name.debug")
done
check "two builds in different folders are byte-identical, stripped and their debug files too${differ[*]:+; these differ: ${differ[*]}}" \
  test ${#differ[@]} -eq 0
# The MSI of the second build, from its own stripped binaries.
cp "$work/unpacked/$(basename "$zip")/$wintop/DEPLOY.txt" "$work/unpacked/$(basename "$zip")/$wintop/TROUBLESHOOTING.txt" "$again/" 2>/dev/null
epoch=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)
bash packaging/make_msi.sh "$again" "$version" "${commit:-none}" "$epoch" "$work/elsewhere/again.msi" >"$work/again.log" 2>&1
check "the MSI of the second build is byte-identical" cmp -s "$msi" "$work/elsewhere/again.msi"

# --- 6. A tree with changes not committed: refused before anything is built,
# unless told; told, its binaries say so.
echo "== a tree with changes not committed"
# A changed file git status is told to pass over is a change all the same:
# refused, and a configure of that tree stamps -modified.
for flag in --skip-worktree --assume-unchanged; do
  echo "changed, and hidden from git status" >>"$copy/README.md"
  git -C "$copy" update-index "$flag" README.md
  (cd "$copy" && timeout 60 bash scripts/make_release.sh "$work/hidden-dist" >"$work/hidden.log" 2>&1); status=$?
  (cd "$copy" && timeout 120 cmake --preset win32 -B "$work/elsewhere/hidden" >/dev/null 2>&1)
  read -r _ hidden_commit <"$work/elsewhere/hidden/tessvik_version.txt" 2>/dev/null || hidden_commit=none
  check "README.md changed and marked $flag (git status of it: '$(git -C "$copy" status --porcelain -- README.md)'): make_release.sh refuses (exit $status) in one line naming it, a configure stamps $hidden_commit" bash -c \
    '[ -z "$6" ] && [ "$1" -ne 0 ] && [ ! -e "$2" ] && [ "$(wc -l <"$3")" -eq 1 ] && grep -q "not committed.*README.md.*--allow-modified" "$3" && [ "$4" = "$5-modified" ]' \
    _ "$status" "$work/hidden-dist" "$work/hidden.log" "$hidden_commit" "$head_commit" "$(git -C "$copy" status --porcelain -- README.md)"
  git -C "$copy" update-index "--no-${flag#--}" README.md && git -C "$copy" checkout -q -- README.md
  rm -rf "$work/elsewhere/hidden"
done
echo "a note not committed" >"$copy/not-committed.txt"
(cd "$copy" && timeout 60 bash scripts/make_release.sh "$work/dirty-dist" >"$work/dirty.log" 2>&1); status=$?
check "make_release.sh in a tree with a new file refuses (exit $status) in one line, naming --allow-modified, before building" bash -c \
  '[ "$1" -ne 0 ] && [ ! -e "$2" ] && [ ! -e "$3" ] && [ "$(wc -l <"$4")" -eq 1 ] && grep -q "not committed.*--allow-modified" "$4"' \
  _ "$status" "$work/dirty-dist" "$copy/build" "$work/dirty.log"
if (cd "$copy" && cmake --preset win32 -B "$work/elsewhere/win32" >/dev/null &&
    cmake --build "$work/elsewhere/win32" -j2 --target Pellorin >"$work/build-dirty.log" 2>&1); then
  read -r _ dirty_commit <"$work/elsewhere/win32/tessvik_version.txt"
  resource=$(strings -el "$work/elsewhere/win32/launcher/Pellorin.exe" | grep -x "Built from commit .*" | head -n 1)
  check "built from that tree, the stamp says $head_commit-modified (version file: $dirty_commit; Pellorin.exe: $resource)" \
    test "$dirty_commit|$resource" = "$head_commit-modified|Built from commit $head_commit-modified"
else
  fail "the win32 build of the tree with a new file"; tail -n 20 "$work/build-dirty.log" | sed 's/^/    /'
fi

finish
