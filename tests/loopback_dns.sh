#!/usr/bin/env bash
# Runs a command with the system resolver pointed at 127.0.0.1, where no name
# server answers: a test's lookup of a name that must not resolve fails at
# once and never leaves the machine ("localhost" still comes from /etc/hosts).
#
#   tests/loopback_dns.sh COMMAND [ARGS...]
#
# Needs a private mount namespace (root, util-linux unshare). Where that is
# not allowed the command runs as it is, after one line saying so.
set -u
resolv="$(mktemp "${TMPDIR:-/tmp}/loopback-resolv.XXXXXX")"
trap 'rm -f "$resolv"' EXIT
echo 'nameserver 127.0.0.1' >"$resolv"
if unshare -m true 2>/dev/null; then
  unshare -m bash -c 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' _ "$resolv" "$@"
else
  echo "loopback_dns.sh: no private mount namespace here; name lookups use the system resolver" >&2
  "$@"
fi
