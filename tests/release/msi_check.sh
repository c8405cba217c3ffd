#!/usr/bin/env bash
# The Windows Installer package as an administrator uses it, under Wine:
# silent install with and without the properties, the installed files, the
# shortcut and the uninstall entry, the installed Tessvik.dll driven by the
# Windows test harness against a virtual printer, the versions read through
# Windows' own API, a repair, an in-place upgrade to a higher version, a
# refused downgrade, and removal leaving no file, shortcut or registry value.
# What Apps and Features shows: the name, InstallLocation, the icon Windows
# Installer keeps, the links only when given. Then the properties: relative
# folders, folders with a / in them and folders too long for their files'
# paths refused, folders kept
# by an upgrade and a repair (also with the registry key gone), moved by an
# upgrade given another, and the administrator's own empty folders left in
# place.
#
#   tests/release/msi_check.sh MSI HIGHER_MSI FILES_DIR VERSION HIGHER_VERSION WORK_DIR
#
# FILES_DIR holds the files the package must install (as shipped). HIGHER_MSI
# is the same package built with a higher version; a third, higher still, is
# built here (unsigned). Uses build/win64's
# dll_tests.exe and version_check.exe and build/host's virtual printer.
# Prints PASS/FAIL lines and "N passed, M failed".
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
msi=$1 higher=$2 files=$3 version=$4 higher_version=$5 work=$6
mkdir -p "$work"

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "PASS $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }
check() { local name=$1; shift; if "$@"; then pass "$name"; else fail "$name"; fi; }
finish() { echo "$passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit $?; }

winpath() { printf 'Z:%s' "${1//\//\\}"; }
printer_pid=
cleanup() {
  [ -z "$printer_pid" ] || { kill "$printer_pid" 2>/dev/null; wait "$printer_pid" 2>/dev/null; }
  wine_prefix_stop 2>/dev/null
}
trap cleanup EXIT
unset WINE_ANCHOR_PID
source "$root/tests/windows/wine_prefix.sh" "$work/prefix" || { fail "set-up: the Wine prefix"; finish; }
# No desktop entries in this machine's home for the Start-menu shortcut.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
drive="$WINEPREFIX/drive_c"

wine() { timeout --kill-after=10 120 "$WINE64" "$@" 2>>"$work/wine.err" | tr -d '\r'; }
# Every msiexec has a time limit: one that hangs (as Wine's did copying to a
# folder with a / in it) fails its check with 124, never holds the suite.
msiexec() { timeout --kill-after=10 300 "$WINE64" msiexec "$@" >>"$work/msiexec.out" 2>&1; }
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" {print $2}'; }
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# The value NAME of the uninstall entry of product CODE, or nothing.
entry() { wine reg query "$uninstall_key\\$1" /v "$2" 2>/dev/null | awk -v n="$2" '$1 == n {$1 = ""; $2 = ""; sub(/^ +/, ""); print}'; }
# Where Windows puts the shortcut: the common Start menu; Wine uses the
# user's even for a per-machine package.
shortcut() {
  local dir
  for dir in "$drive/ProgramData/Microsoft/Windows/Start Menu/Programs" \
             "$drive/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"; do
    [ -f "$dir/Pellorin.lnk" ] && { echo "$dir/Pellorin.lnk"; return; }
  done
}
names=(Tessvik.dll Pellorin.exe tessvik-probe.exe DEPLOY.txt TROUBLESHOOTING.txt)
same_files() {
  local dir=$1 name
  for name in "${names[@]}"; do cmp -s "$files/$name" "$dir/$name" || return 1; done
}
# What a removal must give back: the prefix's files, and every value of its
# HKLM software registry, each line "key: value", as before the first install.
# (Windows Installer's own empty folders for products appear on first use;
# the keys of a product are named by its packed code, 32 hex digits. Wine
# lists the network cards when a program first uses the network.)
snapshot() {
  (cd "$drive" && find . -path ./windows/Installer -prune -o -print | sort) >"$work/$1.files"
  wine regedit /E "$(winpath "$work/$1.reg")" 'HKEY_LOCAL_MACHINE\Software' >/dev/null
  iconv -f UTF-16LE -t UTF-8 "$work/$1.reg" 2>/dev/null | tr -d '\r' |
    awk '/^\[/ {key = $0; skip = key ~ /CurrentVersion\\NetworkCards/; if (!skip) print key >"/dev/stderr"; next}
         NF && key != "" && !skip {print key ": " $0}' \
    2>"$work/$1.keynames" | sort >"$work/$1.keys"
  sort -o "$work/$1.keynames" "$work/$1.keynames"
}
# Keys a removal left that name a product, or Tessvik.
product_keys() { comm -13 "$work/before.keynames" "$work/$1.keynames" | grep -iE '\\[0-9a-f]{32}\]|tessvik'; }

old_code=$(product_code "$msi") new_code=$(product_code "$higher")
check "the higher version is another product (${old_code} then ${new_code})" \
  test -n "$old_code" -a -n "$new_code" -a "$old_code" != "$new_code"
# The administrator's folders, made before the first install: the jar's, an
# empty one in it, an empty one of its own.
mkdir -p "$drive/Korvanel/jar" "$drive/JarHere" && echo jar >"$drive/Korvanel/Korvanel.jar"
snapshot before

# --- 1. The defaults: Program Files\Tessvik, the shortcut starts there.
msiexec /i "$(winpath "$msi")" /qn; status=$?
check "msiexec /i /qn with no properties succeeds (exit $status)" test "$status" -eq 0
installed="$drive/Program Files/Tessvik"
check "the five files are in C:\\Program Files\\Tessvik, as shipped" same_files "$installed"
link=$(shortcut)
check "the Start-menu shortcut Pellorin.lnk is there (${link#"$drive"/})" test -n "$link"
lnk() { python3 "$here/lnk_fields.py" "$link" "$1" 2>/dev/null; }
check "the shortcut starts Pellorin.exe in the install folder ($(lnk working_dir))" \
  test "$(lnk working_dir)" = 'C:\Program Files\Tessvik\'
check "the shortcut points at the installed Pellorin.exe ($(lnk target))" \
  test "$(lnk target)" = 'C:\Program Files\Tessvik\Pellorin.exe'
check "the uninstall entry names Tessvik receipt printer ports $version by Tessvik project" \
  test "$(entry "$old_code" DisplayName)|$(entry "$old_code" DisplayVersion)|$(entry "$old_code" Publisher)" = "Tessvik receipt printer ports|$version|Tessvik project"
check "the uninstall entry's InstallLocation is the folder ($(entry "$old_code" InstallLocation))" \
  test "$(entry "$old_code" InstallLocation)" = 'C:\Program Files\Tessvik\'
# Apps and Features takes an MSI product's icon from Windows Installer's own
# record of the product (ProductIcon), a copy of the package's Icon row.
icon=$(wine reg query 'HKLM\Software\Classes\Installer\Products' /s 2>/dev/null |
       awk -v code="$old_code" '$1 == "ProductIcon" && index($0, code) {$1 = ""; $2 = ""; sub(/^ +/, ""); print}')
icon_file="$drive/${icon:3}"
icon_file=${icon_file//\\//}
python3 "$root/launcher/make_icon.py" "$work/drawn.ico"
check "Windows Installer keeps Pellorin's icon as the product's icon (${icon:-none})" \
  bash -c '[ -n "$1" ] && cmp -s "$2" "$3"' _ "$icon" "$icon_file" "$work/drawn.ico"
check "no help, about or contact link unless the deployer gives one" \
  test -z "$(entry "$old_code" HelpLink)$(entry "$old_code" URLInfoAbout)$(entry "$old_code" Contact)"

# The installed files at work: versions through GetFileVersionInfo, the DLL
# through the test harness against a virtual printer on COM5, the probe.
args=()
read -r _ commit <"$root/build/win64/tessvik_version.txt"
for entry in "Tessvik.dll -" "Pellorin.exe manifest" "tessvik-probe.exe manifest"; do
  read -r name manifest <<<"$entry"
  args+=("C:\\Program Files\\Tessvik\\$name" "$name" "$manifest")
done
wine "$root/build/win64/tests/windows/version_check.exe" "$version" "${commit:--}" "${args[@]}" >"$work/version.out"
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/version.out")
check "Windows' version API reads $version and the commit from the installed files ($summary)" \
  test -n "$summary" -a "${summary#*, }" = "0 failed"
grep '^FAIL' "$work/version.out" | sed 's/^/    /'
printers="$work/printers"
mkdir -p "$printers"
"$root/build/host/tools/virtual_printer/virtual_printer" --link "$printers/printer-com5" \
  --record "$printers/printer-com5.rec" --control "$printers/printer-com5.ctl" >"$printers/printer-com5.out" 2>&1 &
printer_pid=$!
for _ in $(seq 100); do grep -q '^virtual_printer: ready ' "$printers/printer-com5.out" 2>/dev/null && break; sleep 0.05; done
ln -sfn "$printers/printer-com5" "$WINEPREFIX/dosdevices/com5"
for only in "serial open: identity" "write after closeCOMDevice reopens"; do
  wine "$root/build/win64/tests/windows/dll_tests.exe" 'C:\Program Files\Tessvik\Tessvik.dll' \
    "$(winpath "$printers")" --only "$only" >"$work/dll.out"
  check "the test harness loads the installed Tessvik.dll: $(grep -E '^(PASS|FAIL) [^l]' "$work/dll.out" | tr '\n' ' ')" \
    grep -qx '2 passed, 0 failed' "$work/dll.out"
done
probe_version=$(wine 'C:\Program Files\Tessvik\tessvik-probe.exe' --version)
check "the installed tessvik-probe.exe runs ($probe_version)" test "$probe_version" = "tessvik-probe $version"

# --- 2. Repair: a deleted file comes back. (Wine's msiexec answers /fa with
# 1605, unknown product; REINSTALL=ALL is what /fa stands for.)
rm -f "$installed/Tessvik.dll"
msiexec /i "$(winpath "$msi")" REINSTALL=ALL REINSTALLMODE=amus /qn; status=$?
check "msiexec /i REINSTALL=ALL /qn repairs a deleted Tessvik.dll (exit $status)" same_files "$installed"

# --- 3. Upgrade in place, then no way back down.
msiexec /i "$(winpath "$higher")" /qn; status=$?
check "msiexec /i of $higher_version over $version succeeds (exit $status)" test "$status" -eq 0
check "after the upgrade: $higher_version registered, $version gone from the uninstall list" \
  test "$(entry "$new_code" DisplayVersion)|$(entry "$old_code" DisplayVersion)" = "$higher_version|"
check "after the upgrade: the files are in place" same_files "$installed"
msiexec /i "$(winpath "$msi")" /qn; status=$?
# Once, on a new machine under load, this check failed after a refusal with
# exit 67 without saying which entry was wrong: the entries are shown, and
# read again for a few seconds in case the refused install was still
# rolling back when msiexec returned (what stays is what counts).
for _ in 1 2 3 4 5; do
  entries="$(entry "$new_code" DisplayVersion)|$(entry "$old_code" DisplayVersion)"
  [ "$entries" = "$higher_version|" ] && break
  sleep 1
done
check "installing $version over $higher_version is refused (exit $status), $higher_version stays (uninstall entries $higher_version|$version: '$entries')" \
  test "$status" -ne 0 -a "$entries" = "$higher_version|"

# --- 4. Removal.
msiexec /x "$(winpath "$higher")" /qn; status=$?
check "msiexec /x /qn succeeds (exit $status)" test "$status" -eq 0
snapshot removed
check "after removal no file or folder is left ($(comm -3 "$work/before.files" "$work/removed.files" | tr -d '\t' | head -n 5 | tr '\n' ' '))" \
  cmp -s "$work/before.files" "$work/removed.files"
check "after removal the HKLM software registry has every value as before, and no key of a product ($(diff "$work/before.keys" "$work/removed.keys" | grep '^[<>]' | head -n 5 | tr '\n' ' ')$(product_keys removed | tr '\n' ' '))" \
  bash -c 'cmp -s "$1" "$2" && [ -z "$3" ]' _ "$work/before.keys" "$work/removed.keys" "$(product_keys removed)"

# --- 5. The properties. A relative folder is refused before anything is
# done (msiexec's 1603 is 67 to the shell): it would be taken from the folder
# msiexec runs in, and a removal run elsewhere would not find the files.
# A / between folders is refused the same way, with the reason in the log
# (the package's folder check; Wine's msiexec logs no launch condition's
# message, so the relative ones are judged by their exit alone).
#   given | what the log says (- for a launch condition)
bad_folders=(
  'INSTALLDIR=Korvanel | -'
  'INSTALLDIR=.\Korvanel | -'
  'INSTALLDIR=\Korvanel | -'
  'INSTALLDIR=C:Korvanel | -'
  'INSTALLDIR=\\server\share\Korvanel | -'
  'INSTALLDIR=C:/Korvanel | -'
  'JARDIR=Korvanel | -'
  'INSTALLDIR=C:\a/b | INSTALLDIR has a / in it: separate its folders with \'
  'INSTALLDIR=C:\Korvanel/ | INSTALLDIR has a / in it'
  'JARDIR=C:\Korvanel/jar | JARDIR has a / in it: separate its folders with \'
  'INSTALLDIR=Korvanel:\x | INSTALLDIR must be a full path on a drive'
  'JARDIR=Korvanel:\x | JARDIR must be a full path on a drive'
  'INSTALLDIR=\\srv\share\x:\y | INSTALLDIR must be a full path on a drive'
)
for row in "${bad_folders[@]}"; do
  given=${row%% | *} said=${row#* | }
  log="$work/bad-folder.log"
  rm -f "$log"
  msiexec /i "$(winpath "$msi")" /qn "$given" /l*v "$(winpath "$log")"; status=$?
  check "$given is refused (exit $status) and installs nothing$([ "$said" = - ] || echo ", the log says '$said'")" \
    bash -c '[ "$1" -eq 67 ] && [ -z "$2" ] && [ ! -e "$3" ] && [ ! -e "$4/a" ] && [ ! -e "$4/Korvanel/Tessvik.dll" ] &&
             { [ "$6" = - ] || { iconv -f UTF-16LE -t UTF-8 "$5" 2>/dev/null; cat "$5"; } | grep -aqF -- "$6"; }' \
    _ "$status" "$(entry "$old_code" DisplayVersion)" "$installed" "$drive" "$log" "$said"
done
# A folder too long for its longest file's path (TROUBLESHOOTING.txt, 19
# characters, and a backslash) to fit Windows' 259 characters is refused the
# same way: 239 characters is the longest that fits.
long_dir() {  # long_dir LENGTH: C:\ and folders of up to 60 characters, LENGTH in all
  python3 -c 'import sys; n = int(sys.argv[1]) - 3; parts = []
while n > 0:
    k = min(60, n if not parts else n - 1); parts.append("d" * k); n -= k + (1 if len(parts) > 1 else 0)
print("C:\\" + "\\".join(parts))' "$1"
}
for length in 255 240 239; do
  dir=$(long_dir "$length")
  unix_dir="$drive/$(printf '%s' "${dir:3}" | tr '\\' /)"
  top="$drive/${dir:3:60}"
  msiexec /i "$(winpath "$msi")" /qn "INSTALLDIR=$dir" /l*v "$(winpath "$work/long-$length.log")"; status=$?
  if [ "$length" -ge 240 ]; then
    check "an INSTALLDIR of ${#dir} characters is refused (exit $status), nothing installed, the log says why" \
      bash -c '[ "$1" -eq 67 ] && [ -z "$2" ] && [ ! -e "$3" ] && { iconv -f UTF-16LE -t UTF-8 "$4" 2>/dev/null; cat "$4"; } | grep -aq "INSTALLDIR is $5 characters long"' \
      _ "$status" "$(entry "$old_code" DisplayVersion)" "$top" "$work/long-$length.log" "$length"
  else
    installed_long=no; same_files "$unix_dir" && installed_long=yes
    msiexec /x "$(winpath "$msi")" /qn; removed=$?
    # The parent folders the install made stay, empty (as the README says).
    check "an INSTALLDIR of ${#dir} characters installs (exit $status), and its removal (exit $removed) leaves no file" \
      bash -c '[ "$1" -eq 0 ] && [ "$2" = yes ] && [ "$3" -eq 0 ] && [ -z "$(find "$4" -type f 2>/dev/null)" ]' _ "$status" "$installed_long" "$removed" "$top"
    rm -rf "$top"
  fi
done
# The links of Apps and Features, given on the command line.
msiexec /i "$(winpath "$msi")" /qn 'ARPHELPLINK=https://support.example/tills' 'ARPURLINFOABOUT=https://example/about' 'ARPCONTACT=Till support, ext. 4711'; status=$?
check "ARPHELPLINK, ARPURLINFOABOUT and ARPCONTACT given: the uninstall entry shows them (exit $status)" \
  test "$(entry "$old_code" HelpLink)|$(entry "$old_code" URLInfoAbout)|$(entry "$old_code" Contact)" = 'https://support.example/tills|https://example/about|Till support, ext. 4711'
msiexec /x "$(winpath "$msi")" /qn
# The jar's folder as the install folder, with the administrator's own empty
# jar\ as JARDIR.
msiexec /i "$(winpath "$msi")" /qn 'INSTALLDIR=C:\Korvanel' 'JARDIR=C:\Korvanel\jar'; status=$?
link=$(shortcut)
check "INSTALLDIR=C:\\Korvanel JARDIR=C:\\Korvanel\\jar: the files go there, the shortcut starts in jar ($(lnk working_dir))" \
  bash -c '[ "$1" -eq 0 ] && [ "$2" = "$4" ] && [ ! -e "$3" ]' _ "$status" "$(lnk working_dir)" "$installed" 'C:\Korvanel\jar\'
same_files "$drive/Korvanel" || fail "INSTALLDIR=C:\\Korvanel: the files are not the shipped ones"
# Told nothing, the upgrade keeps both folders.
msiexec /i "$(winpath "$higher")" /qn; status=$?
check "the upgrade to $higher_version, given no property, stays in C:\\Korvanel and jar (exit $status)" \
  bash -c '[ "$1" -eq 0 ] && [ "$2" = "$3" ] && [ ! -e "$4" ]' _ "$status" "$(lnk working_dir)" 'C:\Korvanel\jar\' "$installed"
same_files "$drive/Korvanel" || fail "the upgrade in C:\\Korvanel: the files are not the shipped ones"
# The installer's own record of the folder outlives a registry key deleted by hand.
wine reg delete 'HKLM\Software\Tessvik' /f >/dev/null
rm -f "$drive/Korvanel/Tessvik.dll"
msiexec /i "$(winpath "$higher")" REINSTALL=ALL REINSTALLMODE=amus /qn; status=$?
repaired=no; same_files "$drive/Korvanel" && repaired=yes
check "with HKLM\\Software\\Tessvik deleted, a repair puts Tessvik.dll back in C:\\Korvanel, no second copy (exit $status)" \
  bash -c '[ "$1" = yes ] && [ ! -e "$2" ]' _ "$repaired" "$installed"
# A folder given on the command line wins over the installed one.
highest_version="${higher_version%.*}.$((${higher_version##*.} + 1))"
highest="$work/tessvik-$highest_version-windows-x64.msi"
bash "$root/packaging/make_msi.sh" "$files" "$highest_version" test 315532800 "$highest" >>"$work/msiexec.out" 2>&1
highest_code=$(product_code "$highest")
msiexec /i "$(winpath "$highest")" /qn 'INSTALLDIR=C:\NewPlace'; status=$?
link=$(shortcut)
check "the upgrade to $highest_version with INSTALLDIR=C:\\NewPlace moves the files there, the shortcut with them (exit $status, $(lnk working_dir))" \
  bash -c '[ "$1" -eq 0 ] && [ "$2" = "$3" ] && [ "$4" = "$5" ]' _ "$status" "$(lnk working_dir)" 'C:\NewPlace\' \
  "$(entry "$highest_code" DisplayVersion)|$(entry "$new_code" DisplayVersion)" "$highest_version|"
same_files "$drive/NewPlace" || fail "the upgrade to C:\\NewPlace: the files are not the shipped ones"
check "after the move C:\\Korvanel holds only what the administrator put there ($(cd "$drive/Korvanel" && find . -mindepth 1 | sort | tr '\n' ' '))" \
  test "$(cd "$drive/Korvanel" && find . -mindepth 1 | sort | tr '\n' ' ')" = './Korvanel.jar ./jar '
msiexec /x "$(winpath "$highest")" /qn
check "removed from C:\\NewPlace: the folder is gone, C:\\Korvanel and its empty jar stay" \
  bash -c '[ ! -e "$1" ] && [ "$(cd "$2" && find . -mindepth 1 | sort | tr "\n" " ")" = "./Korvanel.jar ./jar " ]' _ "$drive/NewPlace" "$drive/Korvanel"
# JARDIR only: the administrator's own empty folder outlives the removal.
msiexec /i "$(winpath "$msi")" /qn 'JARDIR=C:\JarHere'; status=$?
link=$(shortcut)
check "JARDIR=C:\\JarHere: files in Program Files, the shortcut starts in C:\\JarHere ($(lnk working_dir))" \
  bash -c '[ "$1" -eq 0 ] && [ "$2" = "$3" ]' _ "$status" "$(lnk working_dir)" 'C:\JarHere\'
same_files "$installed" || fail "JARDIR=C:\\JarHere: the files are not in Program Files"
msiexec /x "$(winpath "$msi")" /qn
check "removal leaves the empty C:\\JarHere it did not make" test -d "$drive/JarHere"
snapshot last
check "after the last removal the prefix's files and registry values are as before, no key of a product left" \
  bash -c 'cmp -s "$1.files" "$2.files" && cmp -s "$1.keys" "$2.keys" && [ -z "$3" ]' _ "$work/before" "$work/last" "$(product_keys last)"
finish
