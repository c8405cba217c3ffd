#!/usr/bin/env bash
# Builds the Windows Installer package from packaging/tessvik.wxs with wixl.
#
#   packaging/make_msi.sh FILES_DIR VERSION COMMIT EPOCH OUT.msi
#
# FILES_DIR holds Tessvik.dll, Pellorin.exe, tessvik-probe.exe, DEPLOY.txt and
# TROUBLESHOOTING.txt
# (already signed when the release is). EPOCH (seconds, UTC) is the time the
# package claims to be made at, e.g. the commit's time.
#
# The same files, version, commit and epoch give the same bytes. wixl itself
# stamps the current time into the summary information, gives every build a
# random package code, and its cabinet keeps each file's modification time;
# so wixl runs on a clock frozen at EPOCH (faketime), the files are copied
# with EPOCH as their time, and the package code is set afterwards (msibuild)
# to one derived from what the package holds.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 FILES_DIR VERSION COMMIT EPOCH OUT.msi" >&2; exit 2; }
files=$1 version=$2 commit=$3 epoch=$4 out=$5
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in wixl msibuild faketime python3 x86_64-w64-mingw32-gcc; do
  command -v "$tool" >/dev/null || { echo "make_msi.sh: $tool is missing (scripts/install_deps.sh installs it)" >&2; exit 1; }
done

stage="$(mktemp -d "${TMPDIR:-/tmp}/tessvik-msi.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
names=(Tessvik.dll Pellorin.exe tessvik-probe.exe DEPLOY.txt TROUBLESHOOTING.txt)
for name in "${names[@]}"; do
  [ -f "$files/$name" ] || { echo "make_msi.sh: $files/$name is missing" >&2; exit 1; }
  install -m 0644 "$files/$name" "$stage/$name"
  touch -d "@$epoch" "$stage/$name"
done

# A newer version is a new product (the UpgradeCode ties them together); a
# package with other contents is a new package, even of the same commit (a
# signed one beside an unsigned one).
digests="$(cd "$stage" && sha256sum "${names[@]}")"
read -r product package < <(python3 - "$version" "$commit" "$digests" <<'PY'
import sys, uuid
space = uuid.UUID("6f1d3c52-8a47-4b0e-9d2a-3c5e7f9a1b24")  # the UpgradeCode
version, commit, digests = sys.argv[1:4]
print(uuid.uuid5(space, "product " + version), str(uuid.uuid5(space, "package " + version + " " + commit + "\n" + digests)).upper())
PY
)

stamp="$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')"
export TZ=UTC
# faketime with a fixed date stops the monotonic clock too, and a timed wait
# inside the tools would then never end: only the wall clock is fixed, and
# each tool gets a time limit of its own (outside faketime).
export FAKETIME_DONT_FAKE_MONOTONIC=1
# wixl 0.101 finds a Source only by a path relative to the folder it runs in.
cp "$here/tessvik.wxs" "$stage/"
# The icon Apps and Features shows: Pellorin's, drawn by the same script.
python3 "$here/../launcher/make_icon.py" "$stage/Pellorin.ico"
# The custom action that checks INSTALLDIR and JARDIR: system DLLs only, no link time,
# no symbols, and a fixed image base (the linker's automatic one is a hash of
# the output's path, a temporary folder here), so the same source gives the
# same bytes.
x86_64-w64-mingw32-gcc -O2 -Wall -Wextra -Werror -shared -static -s -Wl,--no-insert-timestamp -Wl,--disable-auto-image-base \
  -o "$stage/folder_check.dll" "$here/folder_check.c" -lmsi
(cd "$stage" && timeout --kill-after=10 300 faketime -f "$stamp" wixl -a x64 -D Version="$version" -D Commit="$commit" \
   -D ProductCode="$product" -D Files=. -D Icon=Pellorin.ico -D FolderCheck=folder_check.dll -o out.msi tessvik.wxs)
# TESSVIK_FOUND_DIR: the folder of the installed Tessvik.dll, Pellorin.exe or
# tessvik-probe.exe (by their components' GUIDs), as Windows Installer recorded
# it; a search finds only a file that is there, so a repair of a deleted one
# still finds the folder by the others. wixl has no ComponentSearch, so the
# CompLocator table is added here: type 1, the key path is a file, and with no
# Signature row the search gives that file's folder.
# The public properties a deployer sets, passed on to the elevated part of a
# per-machine install beside the two wixl lists for the upgrade.
secure="WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;INSTALLDIR;JARDIR;ARPHELPLINK;ARPURLINFOABOUT;ARPCONTACT"
timeout --kill-after=10 300 faketime -f "$stamp" msibuild "$stage/out.msi" \
  -q 'CREATE TABLE `CompLocator` (`Signature_` CHAR(72) NOT NULL, `ComponentId` CHAR(38) NOT NULL, `Type` SHORT PRIMARY KEY `Signature_`)' \
  -q "INSERT INTO \`CompLocator\` (\`Signature_\`, \`ComponentId\`, \`Type\`) VALUES ('InstalledDll', '{0B6A7C1E-2F43-4D8E-A915-7C2D4E6F8A01}', 1)" \
  -q "INSERT INTO \`CompLocator\` (\`Signature_\`, \`ComponentId\`, \`Type\`) VALUES ('InstalledLauncher', '{0B6A7C1E-2F43-4D8E-A915-7C2D4E6F8A02}', 1)" \
  -q "INSERT INTO \`CompLocator\` (\`Signature_\`, \`ComponentId\`, \`Type\`) VALUES ('InstalledProbe', '{0B6A7C1E-2F43-4D8E-A915-7C2D4E6F8A03}', 1)" \
  -q "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('TESSVIK_FOUND_DIR', 'InstalledDll')" \
  -q "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('TESSVIK_FOUND_DIR', 'InstalledLauncher')" \
  -q "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('TESSVIK_FOUND_DIR', 'InstalledProbe')" \
  -q "UPDATE \`Property\` SET \`Value\` = '$secure' WHERE \`Property\` = 'SecureCustomProperties'" \
  -s "Tessvik $version: printer ports library, launcher and field tool" "Tessvik project" "x64;1033" "{$package}"
mv "$stage/out.msi" "$out"
