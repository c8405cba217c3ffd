#!/usr/bin/env bash
# Follows the Linux tarball's DEPLOY.txt literally in a fresh copy of a clean
# Debian root that has only a Java runtime: every indented line of its
# "Installing by hand" section is run as written, as root, in the unpacked
# folder, and must succeed; the unchanged host class then loads the library
# with no -Djava.library.path; the "Removing" lines run, and afterwards only
# files of Debian packages (those the text had installed) are new.
#   tests/release/deploy_check.sh TARBALL WORK_DIR
# Exit 0: all held. 1: something failed (said why). 3: this machine cannot make
# a clean root (one line why); the caller counts that as skipped.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root_dir="$(cd "$here/../.." && pwd)"
tarball=$1 work=$2
mkdir -p "$work"
source "$here/root_copy.sh"
tar -xzf "$tarball" -C "$copy/check" || { echo "the tarball does not unpack"; exit 1; }
top=$(cd "$copy/check" && ls -d tessvik-*-linux-x86_64 2>/dev/null | head -n 1)
[ -n "$top" ] && [ -f "$copy/check/$top/DEPLOY.txt" ] || { echo "no DEPLOY.txt in the tarball's folder"; exit 1; }

# The commands of one section of DEPLOY.txt: its lines indented by four spaces,
# from the section's title to the next title (a line underlined with dashes).
commands() {
  awk -v section="$1" '
    { lines[++n] = $0 }
    END {
      for (i = 1; i <= n; i++) {
        if (i < n && lines[i + 1] ~ /^-+$/) { inside = (lines[i] == section); i++; continue }
        if (inside && lines[i] ~ /^    [^ ]/) print substr(lines[i], 5)
      }
    }' "$copy/check/$top/DEPLOY.txt"
}
# As root in a login shell would: Debian's root PATH, in the unpacked folder.
run() {
  chroot "$copy" env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    sh -c "cd '/check/$top' && $1"
}

# Every path but the records and caches of dpkg and apt, and the folders the check uses.
files() { chroot "$copy" find / -xdev \( -path /proc -o -path /check -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/log -o -path /var/cache -o -path /tmp \) -prune -o -print | sort; }
files >"$work/before"

ok=0
mapfile -t install < <(commands "Installing by hand")
mapfile -t remove < <(commands "Removing")
[ ${#install[@]} -ge 3 ] && [ ${#remove[@]} -ge 1 ] ||
  { echo "DEPLOY.txt has no command lines under 'Installing by hand' and 'Removing'"; exit 1; }
for line in "${install[@]}"; do
  if run "$line" >"$work/step.log" 2>&1; then
    echo "ok: $line"
  else
    echo "FAILED: $line"; sed 's/^/    /' "$work/step.log" | tail -n 10; ok=1
  fi
done
out=$(chroot "$copy" java -Xcheck:jni -cp /check/classes LoadCheck 2>&1)
echo "java -cp /check/classes LoadCheck: $out"
if [ "$(printf '%s' "$out" | tail -n 1)" = 10 ]; then
  echo "the host class loaded libTessvik.so by name, without -Djava.library.path"
else
  echo "FAILED: expected the 10 slots of getUSBDevices"; ok=1
fi
for line in "${remove[@]}"; do
  run "$line" >"$work/step.log" 2>&1 && echo "ok: $line" ||
    { echo "FAILED: $line"; sed 's/^/    /' "$work/step.log" | tail -n 10; ok=1; }
done
files >"$work/after"
# What is left must belong to a Debian package the text had installed.
left=()
while read -r path; do
  chroot "$copy" dpkg -S "$path" >/dev/null 2>&1 || left+=("$path")
done < <(comm -13 "$work/before" "$work/after")
gone=$(comm -23 "$work/before" "$work/after")
if [ ${#left[@]} -eq 0 ] && [ -z "$gone" ]; then
  echo "after the Removing lines only packaged files are new ($(comm -13 "$work/before" "$work/after" | wc -l) of them)"
else
  echo "FAILED: left behind: ${left[*]:-none}; gone: ${gone:-none}"; ok=1
fi
exit $ok
