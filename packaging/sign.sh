#!/usr/bin/env bash
# Authenticode signing of the Windows release files with osslsigncode.
#
#   packaging/sign.sh check       is signing asked for, and can it work?
#   packaging/sign.sh FILE...     signs each file (DLL, EXE or MSI) in place
#
# Reads, never from the repository:
#   TESSVIK_SIGN_CERT        the code-signing certificate, PEM (the chain after it)
#                            or DER (one certificate, no chain)
#   TESSVIK_SIGN_KEY         its private key, PEM or DER
#   TESSVIK_SIGN_KEY_PASS_FILE  a file holding the key's passphrase, if it has one
#   TESSVIK_SIGN_TIMESTAMP   an RFC 3161 timestamp server (http:// or https://
#                            URL), for real releases; check only sees that it
#                            takes a connection, the first signature that it
#                            answers as one
# Only file names are ever passed on a command line: the key and the
# passphrase stay in their files, out of the process list and the logs.
#
# check exits 0 when signing is set up and the pair is usable, 4 when neither
# the certificate nor the key is given (an unsigned release), 1 with one line
# saying what is wrong otherwise. Nothing here ever makes up a certificate.
set -uo pipefail

say() { echo "sign.sh: $*" >&2; }
cert=${TESSVIK_SIGN_CERT:-} key=${TESSVIK_SIGN_KEY:-} pass=${TESSVIK_SIGN_KEY_PASS_FILE:-}
stamp=${TESSVIK_SIGN_TIMESTAMP:-}
# How long a file's signing may wait for the timestamp server: one that takes
# the connection and never answers would hold the release for good.
stamp_wait=${TESSVIK_SIGN_TIMESTAMP_WAIT:-120}

# Whether FILE holds an encrypted private key. PEM says so in its header
# (BEGIN ENCRYPTED PRIVATE KEY, or Proc-Type: 4,ENCRYPTED); DER has no
# header: an encrypted PKCS#8 key is a SEQUENCE whose first element is the
# encryption's algorithm (PBES2, or one of the older pbeWith... schemes),
# where a plain key starts with its version number.
encrypted_key() {
  grep -aq 'ENCRYPTED' "$1" 2>/dev/null && return 0
  openssl asn1parse -inform DER -in "$1" 2>/dev/null | sed -n 2,3p |
    tr '\n' '|' | grep -qiE '^ *[0-9]+:d=1 .*cons: SEQUENCE *\| *[0-9]+:d=2 .*prim: OBJECT *:[^|]*pbe'
}

check() {
  if [ -z "$cert" ] && [ -z "$key" ]; then return 4; fi
  [ -n "$cert" ] || { say "TESSVIK_SIGN_KEY is set but TESSVIK_SIGN_CERT is not: give both, or neither for an unsigned release"; return 1; }
  [ -n "$key" ] || { say "TESSVIK_SIGN_CERT is set but TESSVIK_SIGN_KEY is not: give both, or neither for an unsigned release"; return 1; }
  local tool
  for tool in osslsigncode openssl; do
    command -v "$tool" >/dev/null || { say "$tool is missing (scripts/install_deps.sh installs it)"; return 1; }
  done
  local f
  for f in "$cert" "$key" ${pass:+"$pass"}; do
    [ -f "$f" ] && [ -r "$f" ] || { say "cannot read $f"; return 1; }
  done
  openssl x509 -in "$cert" -noout 2>/dev/null ||
    { say "TESSVIK_SIGN_CERT ($cert) holds no certificate (PEM or DER)"; return 1; }
  local passin=(-passin pass:)
  [ -z "$pass" ] || passin=(-passin "file:$pass")
  local keypub
  if ! keypub=$(openssl pkey -in "$key" "${passin[@]}" -pubout 2>/dev/null); then
    if [ -z "$pass" ] && encrypted_key "$key"; then
      say "the key in TESSVIK_SIGN_KEY ($key) is encrypted: name a file holding its passphrase in TESSVIK_SIGN_KEY_PASS_FILE"
    else
      say "TESSVIK_SIGN_KEY ($key) holds no private key (PEM or DER) that opens${pass:+ with the passphrase in $pass}"
    fi
    return 1
  fi
  # osslsigncode reads an encrypted key only as PEM: an encrypted DER one
  # would pass here and fail at the first signature, after the build.
  if [ -n "$pass" ] && ! grep -aq 'ENCRYPTED' "$key" && encrypted_key "$key"; then
    say "the key in TESSVIK_SIGN_KEY ($key) is encrypted DER, which osslsigncode cannot read: convert it to encrypted PEM (openssl pkcs8 -topk8 -inform DER -in KEY -v2 aes-256-cbc -out KEY.pem asks for the passphrase, then the new one)"
    return 1
  fi
  [ "$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null)" = "$keypub" ] ||
    { say "the key in $key does not belong to the certificate in $cert"; return 1; }
  openssl x509 -in "$cert" -noout -checkend 0 >/dev/null 2>&1 ||
    { say "the certificate in $cert has expired ($(openssl x509 -in "$cert" -noout -enddate 2>/dev/null))"; return 1; }
  local start
  start=$(openssl x509 -in "$cert" -noout -startdate 2>/dev/null | sed 's/^notBefore=//')
  [ "$(date -u -d "$start" +%s 2>/dev/null || echo 0)" -le "$(date -u +%s)" ] ||
    { say "the certificate in $cert is not valid yet (from $start)"; return 1; }
  # A certificate limited to other uses (a web server's) gives signatures
  # Windows rejects; one with no usage limit is accepted for code.
  local usage
  usage=$(openssl x509 -in "$cert" -noout -ext extendedKeyUsage 2>/dev/null | tail -n +2)
  if [ -n "$usage" ] && ! grep -q 'Code Signing' <<<"$usage"; then
    say "the certificate in $cert is not for code signing (extended key usage:$(echo $usage | sed 's/^/ /'))"; return 1
  fi
  [ -z "$stamp" ] || reachable "$stamp" || return 1
  return 0
}

# A timestamp server that cannot be reached would otherwise be found only at
# the first signature, after the whole build. The host and port go to bash as
# arguments, never as code.
reachable() {
  local url=$1 rest host port
  case $url in
    http://*) rest=${url#http://} port=80 ;;
    https://*) rest=${url#https://} port=443 ;;
    *) say "TESSVIK_SIGN_TIMESTAMP ($url) is not an http:// or https:// URL"; return 1 ;;
  esac
  host=${rest%%/*}
  if [[ $host =~ ^\[([0-9A-Fa-f:.]+)\](:([0-9]+))?$ ]] || [[ $host =~ ^([A-Za-z0-9.-]+)(:([0-9]+))?$ ]]; then
    host=${BASH_REMATCH[1]} port=${BASH_REMATCH[3]:-$port}
  else
    say "TESSVIK_SIGN_TIMESTAMP ($url) names no host"; return 1
  fi
  timeout 10 bash -c 'exec 3<>"/dev/tcp/$1/$2"' _ "$host" "$port" 2>/dev/null ||
    { say "the timestamp server $host port $port (TESSVIK_SIGN_TIMESTAMP) takes no connection"; return 1; }
}

sign() {
  check || { [ $? -eq 4 ] && say "TESSVIK_SIGN_CERT and TESSVIK_SIGN_KEY are not set: nothing to sign with"; return 1; }
  local options=(-certs "$cert" -key "$key" -h sha256 -n Tessvik)
  [ -z "$pass" ] || options+=(-readpass "$pass")
  [ -z "$stamp" ] || options+=(-ts "$stamp")
  local file
  for file in "$@"; do
    rm -f "$file.signed"
    timeout --kill-after=10 "$stamp_wait" osslsigncode sign "${options[@]}" -in "$file" -out "$file.signed" \
      >"$file.sign.log" 2>&1
    local status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
      say "signing $file: the timestamp server (TESSVIK_SIGN_TIMESTAMP) did not answer within $stamp_wait s"
      rm -f "$file.signed" "$file.sign.log"; return 1
    elif [ "$status" -ne 0 ]; then
      say "signing $file failed:"; sed 's/^/    /' "$file.sign.log" >&2
      rm -f "$file.signed" "$file.sign.log"; return 1
    fi
    rm -f "$file.sign.log"
    # A file left unsigned must fail the release, not only the last one.
    mv -- "$file.signed" "$file" || { say "cannot put the signed $file in place"; rm -f "$file.signed"; return 1; }
  done
}

case ${1:-} in
  check) check ;;
  "") echo "usage: $0 check | $0 FILE..." >&2; exit 2 ;;
  *) sign "$@" ;;
esac
