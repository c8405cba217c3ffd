#!/usr/bin/env bash
# Installs the Debian package into a fresh copy of a clean Debian root, runs
# the unchanged host class there with no -Djava.library.path, removes the
# package, and compares the root's file list before and after.
#   tests/release/pristine_check.sh DEB WORK_DIR
# Exit 0: all held. 1: something failed (said why). 3: this machine cannot make
# a clean root (one line why); the caller counts that as skipped.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root_dir="$(cd "$here/../.." && pwd)"
deb=$1 work=$2
mkdir -p "$work"
source "$here/root_copy.sh"
cp "$deb" "$copy/check/tessvik.deb" || { echo "copying the package failed"; exit 1; }

# Every path but dpkg's own records and logs, and the folders the check uses.
files() { chroot "$copy" find / -xdev \( -path /proc -o -path /check -o -path /var/lib/dpkg -o -path /var/log -o -path /var/cache/ldconfig -o -path /tmp \) -prune -o -print | sort; }
files >"$work/before"
ok=0
if ! chroot "$copy" dpkg -i /check/tessvik.deb >"$work/install.log" 2>&1; then
  echo "dpkg -i failed:"; tail -n 20 "$work/install.log"; exit 1
fi
echo "installed: $(chroot "$copy" dpkg-query -W -f='${Package} ${Version} ${Status}' tessvik)"
out=$(chroot "$copy" java -Xcheck:jni -cp /check/classes LoadCheck 2>&1)
echo "java -cp /check/classes LoadCheck: $out"
if [ "$(printf '%s' "$out" | tail -n 1)" = 10 ]; then
  echo "the host class loaded libTessvik.so by name and getUSBDevices gave its 10 slots"
else
  echo "FAILED: expected the 10 slots of getUSBDevices"; ok=1
fi
if ! chroot "$copy" dpkg -r tessvik >"$work/remove.log" 2>&1; then
  echo "dpkg -r failed:"; tail -n 20 "$work/remove.log"; exit 1
fi
files >"$work/after"
if diff "$work/before" "$work/after" >"$work/diff"; then
  echo "dpkg -r left the root's file list as it was before dpkg -i"
else
  echo "FAILED: the file list differs after dpkg -r:"; sed 's/^/  /' "$work/diff" | head -n 20; ok=1
fi
exit $ok
