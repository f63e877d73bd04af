#!/usr/bin/env bash
# Signs a built langinst.exe with Authenticode (osslsigncode), in place.
#
#   bash scripts/sign.sh --pkcs12 FILE [options] langinst.exe
#   bash scripts/sign.sh --pkcs11-module MODULE --key 'pkcs11:...' --certs CHAIN [options] langinst.exe
#
#   --pkcs12 FILE          certificate, chain and key from a PKCS#12 file
#   --pkcs11-module MODULE the token's PKCS#11 module (a .so); with
#   --key URI              the key on the token, a pkcs11: URI without pin-value
#   --certs FILE           the certificate and its chain (PEM) for that key
#   --password-file FILE   the password or PIN: FILE less a final newline;
#                          without it the terminal is asked (once)
#   --timestamp URL        an RFC 3161 timestamping server (strongly advised)
#   --url URL              the program's web page, shown in the signature
#   --ca FILE              CAs the signature must verify against (default:
#                          the system's bundle)
#   --tsa-ca FILE          CAs the timestamp must verify against (default:
#                          the system's bundle)
#
# SHA-256, the program name "Quillfen Language Installer". The password is
# read once, for one run of osslsigncode: by osslsigncode from the file, or
# by bash from the terminal and handed over through a pipe; never on a
# command line, in the environment or in a file of ours. The signing runs
# without a terminal, so nothing can ask again (a token locks after a few
# wrong PINs).
# The signed file is written beside the target under a fresh name, verified,
# and only then renamed over it. Any failure: one line "sign: ...", exit 1,
# the unsigned file as it was and nothing left beside it. Exit 2: bad usage.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program_name="Quillfen Language Installer"
system_bundle=/etc/ssl/certs/ca-certificates.crt

die() { echo "sign: $*" >&2; exit 1; }
usage() { sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0" >&2; exit 2; }

pkcs12= module= key= certs= password_file= timestamp= url= ca=$system_bundle tsa_ca=$system_bundle
target=
while [ $# -gt 0 ]; do
  case $1 in
    --pkcs12|--pkcs11-module|--key|--certs|--password-file|--timestamp|--url|--ca|--tsa-ca)
      [ $# -ge 2 ] || usage
      case $1 in
        --pkcs12) pkcs12=$2 ;;
        --pkcs11-module) module=$2 ;;
        --key) key=$2 ;;
        --certs) certs=$2 ;;
        --password-file) password_file=$2 ;;
        --timestamp) timestamp=$2 ;;
        --url) url=$2 ;;
        --ca) ca=$2 ;;
        --tsa-ca) tsa_ca=$2 ;;
      esac
      shift 2 ;;
    -h|--help) usage ;;
    -*) echo "sign: unknown option $1" >&2; usage ;;
    *) [ -z "$target" ] || usage; target=$1; shift ;;
  esac
done
[ -n "$target" ] || usage
if [ -n "$pkcs12" ]; then
  [ -z "$module$key$certs" ] || die "give --pkcs12, or --pkcs11-module with --key and --certs, not both"
  [ -r "$pkcs12" ] || die "cannot read the PKCS#12 file $pkcs12"
else
  [ -n "$module" ] && [ -n "$key" ] && [ -n "$certs" ] ||
    die "give --pkcs12 FILE, or --pkcs11-module MODULE --key URI --certs FILE"
  [ -r "$module" ] || die "cannot read the PKCS#11 module $module"
  [ -r "$certs" ] || die "cannot read the certificate file $certs"
  # A PIN in the URI would stand on osslsigncode's command line.
  case $key in
    *pin-value=*|*pin-source=*) die "the key URI holds a PIN: leave it out, the PIN is asked for or read from --password-file" ;;
  esac
fi
[ -z "$password_file" ] || [ -r "$password_file" ] || die "cannot read the password file $password_file"
[ -r "$ca" ] || die "cannot read the CA file $ca"
[ -r "$tsa_ca" ] || die "cannot read the timestamp CA file $tsa_ca"
command -v osslsigncode >/dev/null 2>&1 || die "osslsigncode is not installed (bash scripts/install-deps.sh)"

# --- The target: this installer, unsigned, fit to give its bytes back ---------
[ -f "$target" ] || die "no file $target"
target=$(realpath -- "$target") || die "cannot resolve $target"
dir=$(dirname -- "$target")
base=$(basename -- "$target")
[ -w "$dir" ] || die "cannot write into $dir"
declare -A pe=()
while IFS='=' read -r name value; do
  pe[$name]=$value
done < <(/usr/bin/python3 "$top/scripts/peinfo.py" "$target" 2>/dev/null)
[ "${pe[pe]:-0}" = 1 ] || die "$target is not a Windows program"
# osslsigncode signs any PE file: only the version resource tells ours.
[ "${pe[original]:-}" = langinst.exe ] && [ "${pe[product]:-}" = "$program_name" ] ||
  die "$target is not the installer (its version resource names '${pe[original]:-}', '${pe[product]:-}')"
[ "${pe[signed]}" = 0 ] || die "$target is signed already"
# The signature is padded to 8 bytes and the checksum rewritten: only then
# does removing it give back the very bytes of the build.
[ "${pe[length8]}" = 1 ] || die "$target is ${pe[unsigned_length]} bytes, not a multiple of 8: its signature could not be removed to the same bytes"
[ "${pe[checksum]}" = 1 ] || die "$target's PE checksum is not the computed one: its signature could not be removed to the same bytes"

# One signing of a file at a time; the lock is the target's own, so that
# nothing is left behind for it.
exec {lock}<"$target" || die "cannot open $target"
flock -n "$lock" || die "another signing of $target is running"
# A run that was killed may have left its output: osslsigncode will not write
# over a file, and nothing else makes these names.
for stale in "$dir/.$base.signing-"*; do
  [ -e "$stale" ] || continue
  rm -f -- "$stale" || die "cannot remove $stale, left by an earlier run"
done
out=$(mktemp "$dir/.$base.signing-XXXXXX") || die "cannot make a file in $dir"
trap 'rm -f -- "$out"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
rm -f -- "$out"

if [ -z "$timestamp" ]; then
  echo "sign: no --timestamp: the signature will be valid only until the certificate expires or is revoked" >&2
fi

# --- The password: once, from the file or the terminal -----------------------
if [ -n "$pkcs12" ]; then
  what="password of $(basename -- "$pkcs12")"
else
  what="PIN of the token"
fi
password=
if [ -z "$password_file" ]; then
  # bash's own read: no program is started with it, and nothing is echoed.
  { exec {tty}<>/dev/tty; } 2>/dev/null || die "no terminal to ask the $what: give --password-file FILE"
  printf '%s: ' "Enter the $what" >&"$tty"
  IFS= read -r -s password <&"$tty"
  read_status=$?
  printf '\n' >&"$tty"
  exec {tty}>&-
  [ $read_status -eq 0 ] || die "no $what was entered"
fi

args=(sign -h sha256 -n "$program_name")
[ -z "$url" ] || args+=(-i "$url")
[ -z "$timestamp" ] || args+=(-ts "$timestamp")
if [ -n "$pkcs12" ]; then
  args+=(-pkcs12 "$pkcs12")
else
  args+=(-pkcs11module "$module" -certs "$certs" -key "$key")
fi
if [ -n "$password_file" ]; then
  args+=(-readpass "$password_file")
else
  args+=(-readpass -)
fi
args+=(-in "$target" -out "$out")

# No controlling terminal (setsid): a refused password is not asked again by
# OpenSSL or the token's engine. The password goes through a pipe from
# bash's printf, a builtin, so it is on no command line.
if [ -n "$password_file" ]; then
  said=$(setsid -w osslsigncode "${args[@]}" </dev/null 2>&1)
  status=$?
else
  said=$(setsid -w osslsigncode "${args[@]}" 2>&1 < <(printf '%s\n' "$password"))
  status=$?
fi
password=
if [ $status -ne 0 ] || [ ! -s "$out" ]; then
  # The causes that look alike told apart by OpenSSL's and the engine's words.
  case $said in
    *"mac verify failure"*|*"Wrong password"*) die "wrong password for $pkcs12 (nothing was signed)" ;;
    *"Failed to parse PKCS#12"*) die "cannot read $pkcs12 as a PKCS#12 file" ;;
    *"PIN incorrect"*|*"PIN_INCORRECT"*) die "the token refused the PIN (nothing was signed; it locks after a few wrong PINs)" ;;
    *"PIN_LOCKED"*|*"PIN locked"*) die "the token's PIN is locked" ;;
    *"No PIN code was entered"*|*"UI_process failed"*) die "the token wanted a PIN and was given none" ;;
    *"object not found"*|*"private key was not found"*) die "the token holds no key $key" ;;
    *"key values mismatch"*|*"consistency of a private key"*) die "the key does not match the certificate" ;;
    *"RFC 3161 timestamping failed"*|*"HTTP failure"*) die "no timestamp from $timestamp (unreachable, or not a timestamping server)" ;;
    *"Failed to load"*"engine"*|*"MODULE_PATH"*|*"Unable to load module"*) die "cannot load the PKCS#11 module $module" ;;
  esac
  last=$(grep -v '^[0-9A-F]*:error:' <<<"$said" | grep -v '^\s*$' | tail -n 1)
  die "osslsigncode could not sign $target: ${last:-exit code $status}"
fi

# --- Verified before it counts ----------------------------------------------
# osslsigncode signs with any certificate; its verify is what refuses one
# without the code-signing purpose or outside the CAs. A timestamp that does
# not verify only makes it fall back to the present time, so that line is
# read too.
checked=$(osslsigncode verify -in "$out" -CAfile "$ca" -TSA-CAfile "$tsa_ca" 2>&1)
verify_status=$?
if [ $verify_status -ne 0 ] || ! grep -qx 'Signature verification: ok' <<<"$checked"; then
  case $checked in
    *"Unsupported Signer's certificate purpose"*) die "the certificate is not for code signing (no codeSigning extended key usage): nothing was signed" ;;
    *"MISMATCH"*) die "the signed file does not verify (digest mismatch): nothing was signed" ;;
    *"certificate verify error"*|*"unable to get local issuer"*|*"self-signed certificate in certificate chain"*)
      die "the certificate is not under the CAs of $ca: nothing was signed" ;;
  esac
  die "the signed file does not verify against $ca: nothing was signed"
fi
if [ -n "$timestamp" ] && ! grep -qx 'Timestamp Server Signature verification: ok' <<<"$checked"; then
  die "the timestamp does not verify against the CAs of $tsa_ca: nothing was signed"
fi

chmod --reference="$target" "$out" 2>/dev/null || chmod 755 "$out"
mv -f -- "$out" "$target" || die "cannot rename the signed file over $target"
trap - EXIT
signer=$(sed -n '/^Signer.s certificate:/,/Subject:/s/^[[:space:]]*Subject: //p' <<<"$checked" | head -n 1)
stamp=$(sed -n 's/^[[:space:]]*Timestamp time: //p' <<<"$checked" | head -n 1)
echo "signed $target"
echo "  signer: $signer"
echo "  timestamp: ${stamp:-none}"
