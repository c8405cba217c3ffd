#!/usr/bin/env bash
# Makes (once) a clean Debian bookworm root with a headless Java 17 in it, for
# the release suite's install check, and prints its folder. Later runs reuse it.
#   tests/release/pristine_root.sh [CACHE_DIR]
# Exit 0: the root is ready (its path on stdout). Exit 3: this machine cannot
# make one (not root, no debootstrap, no mirror); the reason on stdout.
set -u
cache=${1:-/var/tmp/tessvik-pristine-bookworm-jre}
if [ -f "$cache/ready" ]; then echo "$cache/root"; exit 0; fi
[ "$(id -u)" -eq 0 ] || { echo "not root"; exit 3; }
command -v debootstrap >/dev/null || { echo "no debootstrap (scripts/install_deps.sh installs it)"; exit 3; }
mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null)
[ -n "$mirror" ] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || { echo "no Debian mirror in the apt sources"; exit 3; }
exec 9>"$cache.lock"; flock 9
if [ -f "$cache/ready" ]; then echo "$cache/root"; exit 0; fi
rm -rf --one-file-system "$cache"; mkdir -p "$cache"
log="$cache.log"
if ! debootstrap --variant=minbase bookworm "$cache/root" "$mirror" >"$log" 2>&1; then
  rm -rf --one-file-system "$cache"; echo "debootstrap failed here (see $log)"; exit 3
fi
# The JRE, installed once into the cached root (proc mounted for its scripts;
# no pty for dpkg: a chroot inside a chroot may have no /dev/pts).
mount -t proc proc "$cache/root/proc" 2>/dev/null
chroot "$cache/root" env DEBIAN_FRONTEND=noninteractive sh -c \
  'apt-get -o Dpkg::Use-Pty=0 update -qq && apt-get -o Dpkg::Use-Pty=0 install -y -qq --no-install-recommends openjdk-17-jre-headless && apt-get clean' >>"$log" 2>&1
status=$?
umount "$cache/root/proc" 2>/dev/null
# (/usr/bin/java is an absolute symlink: test it from inside the root.)
if [ $status -ne 0 ] || ! chroot "$cache/root" test -x /usr/bin/java; then
  rm -rf --one-file-system "$cache"; echo "installing the JRE into the clean root failed (see $log)"; exit 3
fi
touch "$cache/ready"
echo "$cache/root"
