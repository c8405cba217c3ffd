#!/usr/bin/env bash
# Installs what the builds and the test layers need. Idempotent: packages
# already present are skipped, so a second run takes a few seconds.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# Builds and test layers; the programs the scripts and suites call that a
# minimal Debian lacks (file: the launcher's static check; python3: the Wine
# prefix's anchor pty and the suites' JSON checks; git: the commit stamped into
# the binaries and the release suite's copy of the tree); then the libraries
# and fonts of the previews and the probe; libudev (the USB lookup on Linux)
# and the umockdev test bed its tests and benchmark run in (umockdev-wrapper,
# its preload library, and its GObject bindings for Debian's Python).
# The Debian package: dpkg-dev (dpkg-shlibdeps computes its Depends), lintian,
# debootstrap (the clean root the release suite installs it into), strip, gzip,
# help2man (tessvik-probe's manual page from its --help), gdb (the release
# suite reads the shipped binaries' lines through their build IDs and debug links).
# The Windows Installer package and signatures: wixl and msitools (msibuild,
# msiinfo), faketime (wixl on a fixed clock, for repeatable bytes),
# osslsigncode (Authenticode), openssl (checks the signing pair).
# strace: the probe suite watches which thread closes a port on Ctrl-C.
for pkg in cmake g++ make libgtest-dev googletest default-jdk-headless junit5 clang libclang-rt-14-dev \
           mingw-w64 wine wine64 binutils-mingw-w64-x86-64 qemu-user \
           file python3 git \
           libpng-dev libzint-dev console-setup-linux libcli11-dev nlohmann-json3-dev \
           pkgconf libudev-dev umockdev gir1.2-umockdev-1.0 python3-gi \
           dpkg-dev lintian debootstrap gzip binutils strace help2man gdb \
           wixl msitools faketime osslsigncode openssl; do
  have "$pkg" || need+=("$pkg")
done

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need+=(wine32:i386)
elif ! have wine32:i386; then
  need+=(wine32:i386)
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
# A minimal system (debootstrap minbase, some containers) has no /etc/hosts, so
# "localhost" does not resolve; the network-printer tests open one by that name.
# Add the two lines every installed Debian system has.
if ! getent hosts localhost >/dev/null; then
  echo "adding localhost to /etc/hosts"
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >>/etc/hosts
fi
echo "dependencies ready"
