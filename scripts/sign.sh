#!/usr/bin/env bash
# Signs a built langinst.exe with Authenticode (osslsigncode) into a release
# folder; the build's own file is never changed.
#
#   bash scripts/sign.sh --pkcs12 FILE [options] build/win32/langinst.exe
#   bash scripts/sign.sh --pkcs11-module MODULE --key 'pkcs11:...' --certs CHAIN [options] build/win32/langinst.exe
#
#   --pkcs12 FILE          certificate, chain and key from a PKCS#12 file
#   --pkcs11-module MODULE the token's PKCS#11 module (a .so); with
#   --key URI              the key on the token, a pkcs11: URI without pin-value
#   --certs FILE           the certificate and its chain (PEM) for that key
#   --password-file FILE   the password or PIN: FILE less a final newline,
#                          or the first line of a pipe (- or /dev/stdin:
#                          standard input); without it the terminal is asked
#                          (once)
#   --timestamp URL        an RFC 3161 timestamping server (strongly advised);
#                          give it again for others to try in order, should
#                          one fail or not answer
#   --url URL              the program's web page, shown in the signature
#   --ca FILE              CAs the signature must verify against (default:
#                          the system's bundle)
#   --tsa-ca FILE          CAs the timestamp must verify against (default:
#                          the system's bundle)
#   --out FILE             the signed file (default: dist/langinst.exe of this
#                          checkout, where no build writes)
#   -h, --help             this text
#
# SHA-256, the program name "Quillfen Language Installer". The key is used
# once: the password is read once, for one run of osslsigncode, by
# osslsigncode from the file, or by bash from the terminal or a pipe and
# handed over through a pipe; never on a command line, in the environment or
# in a file of ours. The signing runs without a terminal, so nothing can ask
# again (a token locks after a few wrong PINs). The timestamp is then added
# by one osslsigncode a server, each given QLI_SIGN_TIMESTAMP_LIMIT seconds
# (default 30) for the whole exchange, after which it is ended with all it
# started and the next server is tried.
# The signed file is made beside --out under a fresh name, verified (every
# signature, nothing outside it, and without it the very bytes of the build),
# printed with the SHA-256 fingerprint of the signer's certificate (what
# verify.sh --signer takes), and only then renamed to --out. Any failure:
# one line "sign: ...", exit 1, --out as it was and nothing left beside it.
# Exit 2: bad usage.
set -uo pipefail
set +m
top=$(cd "$(dirname "$0")/.." && pwd)
program_name="Quillfen Language Installer"
system_bundle=/etc/ssl/certs/ca-certificates.crt

die() { echo "sign: $*" >&2; exit 1; }
help() { sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; }
usage() {
  echo "sign: $*" >&2
  echo "usage: bash scripts/sign.sh (--pkcs12 FILE | --pkcs11-module MODULE --key URI --certs FILE) [options] langinst.exe (--help for more)" >&2
  exit 2
}
# osslsigncode's and OpenSSL's own words: its first line that tells, and the
# first OpenSSL error's reason.
tool_said() {
  local line reason
  line=$(grep -v -e '^[0-9A-F]*:error:' -e '^[[:space:]]*$' -e '^Failed$' -e '^Succeeded$'            -e '^PE checksum' -e '^Connecting to' <<<"$1" | head -n 1)
  reason=$(grep -m 1 '^[0-9A-F]*:error:' <<<"$1" | cut -d: -f6)
  line=${line:-$reason}
  [ -z "$reason" ] || [ "$reason" = "$line" ] || line="$line; $reason"
  printf '%s' "${line:-no reason given}"
}

pkcs12= module= key= certs= password_file= url= ca=$system_bundle tsa_ca=$system_bundle
out=$top/dist/langinst.exe
timestamps=()
target=
while [ $# -gt 0 ]; do
  case $1 in
    --pkcs12|--pkcs11-module|--key|--certs|--password-file|--timestamp|--url|--ca|--tsa-ca|--out)
      [ $# -ge 2 ] || usage "$1 wants a value"
      case $1 in
        --pkcs12) pkcs12=$2 ;;
        --pkcs11-module) module=$2 ;;
        --key) key=$2 ;;
        --certs) certs=$2 ;;
        --password-file) password_file=$2 ;;
        --timestamp) timestamps+=("$2") ;;
        --url) url=$2 ;;
        --ca) ca=$2 ;;
        --tsa-ca) tsa_ca=$2 ;;
        --out) out=$2 ;;
      esac
      shift 2 ;;
    -h|--help) help; exit 0 ;;
    -*) usage "unknown option $1" ;;
    *) [ -z "$target" ] || usage "one file to sign only"; target=$1; shift ;;
  esac
done
[ -n "$target" ] || usage "no file to sign named"
if [ -n "$pkcs12" ]; then
  [ -z "$module$key$certs" ] || usage "give --pkcs12, or --pkcs11-module with --key and --certs, not both"
else
  [ -n "$module" ] && [ -n "$key" ] && [ -n "$certs" ] ||
    usage "give --pkcs12 FILE, or --pkcs11-module MODULE --key URI --certs FILE"
fi
limit=${QLI_SIGN_TIMESTAMP_LIMIT:-30}
[[ $limit =~ ^[1-9][0-9]*$ ]] || usage "QLI_SIGN_TIMESTAMP_LIMIT is '$limit', not a number of seconds"
if [ -n "$pkcs12" ]; then
  [ -r "$pkcs12" ] || die "cannot read the PKCS#12 file $pkcs12"
else
  [ -r "$module" ] || die "cannot read the PKCS#11 module $module"
  [ -r "$certs" ] || die "cannot read the certificate file $certs"
  # A PIN in the URI would stand on osslsigncode's command line.
  case $key in
    *pin-value=*|*pin-source=*) die "the key URI holds a PIN: leave it out, the PIN is asked for or read from --password-file" ;;
  esac
fi
[ -z "$password_file" ] || [ "$password_file" = - ] || [ -r "$password_file" ] ||
  die "cannot read the password file $password_file"
[ -r "$ca" ] || die "cannot read the CA file $ca"
[ -r "$tsa_ca" ] || die "cannot read the timestamp CA file $tsa_ca"
command -v osslsigncode >/dev/null 2>&1 || die "osslsigncode is not installed (bash scripts/install-deps.sh)"

# --- The target: this installer, unsigned, fit to give its bytes back ---------
[ -f "$target" ] || die "no file $target"
target=$(realpath -- "$target") || die "cannot resolve $target"
declare -A pe=()
while IFS='=' read -r name value; do
  pe[$name]=$value
done < <(/usr/bin/python3 "$top/scripts/peinfo.py" "$target" 2>&1)
[ "${pe[pe]:-0}" = 1 ] || die "$target is not a Windows program (${pe[why]:-peinfo.py could not read it})"
# osslsigncode signs any PE file: only the version resource tells ours.
[ "${pe[original]:-}" = langinst.exe ] && [ "${pe[product]:-}" = "$program_name" ] ||
  die "$target is not the installer (its version resource names '${pe[original]:-}', '${pe[product]:-}'${pe[resource]:+; ${pe[resource]}})"
[ "${pe[signed]}" = 0 ] || die "$target is signed already"
# The signature is padded to 8 bytes and the checksum rewritten: only then
# does removing it give back the very bytes of the build.
[ "${pe[length8]}" = 1 ] || die "$target is ${pe[unsigned_length]} bytes, not a multiple of 8: its signature could not be removed to the same bytes"
[ "${pe[checksum]}" = 1 ] || die "$target's PE checksum is not the computed one: its signature could not be removed to the same bytes"

# --- The output: its own folder, never the build's file -----------------------
case $out in */) usage "--out names a folder, not a file: $out" ;; esac
out_dir=$(dirname -- "$out")
mkdir -p -- "$out_dir" 2>/dev/null || die "cannot make the folder $out_dir"
out_dir=$(realpath -- "$out_dir") || die "cannot resolve $out_dir"
base=$(basename -- "$out")
out=$out_dir/$base
[ "$out" != "$target" ] && ! [ "$out" -ef "$target" ] ||
  usage "--out is the file to sign: the signed file goes elsewhere (the next build would replace it)"
[ ! -d "$out" ] || die "$out is a folder"
[ -w "$out_dir" ] || die "cannot write into $out_dir"
# One signing into a folder at a time; the lock is the folder's own, so that
# nothing is left behind for it.
exec {lock}<"$out_dir" || die "cannot open $out_dir"
flock -n "$lock" || die "another signing into $out_dir is running"
# A run that was killed may have left its files: osslsigncode will not write
# over a file, and nothing else makes these names.
for stale in "$out_dir/.$base.signing-"*; do
  [ -e "$stale" ] || continue
  rm -rf -- "$stale" || die "cannot remove $stale, left by an earlier run"
done
# Its scratch folder too, so that the next run clears what a run killed
# outright (SIGKILL) leaves.
work=$(mktemp -d "$out_dir/.$base.signing-XXXXXX") || die "cannot make a folder in $out_dir"
signed=$(mktemp "$out_dir/.$base.signing-XXXXXX") || die "cannot make a file in $out_dir"
stamped=$(mktemp "$out_dir/.$base.signing-XXXXXX") || die "cannot make a file in $out_dir"
rm -f -- "$signed" "$stamped"
session=
# osslsigncode runs in a session of its own (no terminal): on any exit that
# session is ended with all it started, and nothing of this run is left.
cleanup() {
  [ -z "$session" ] || end_session "$session"
  rm -rf -- "$work"
  rm -f -- "$signed" "$stamped"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# end_session SID: every process of that session killed (osslsigncode runs
# under setsid, so a signal to this script or its process group misses it),
# the leader waited for.
end_session() {
  local sid=$1 left n
  kill -KILL -- "-$sid" 2>/dev/null
  wait "$sid" 2>/dev/null
  # What changed its process group is still in the session.
  for ((n = 0; n < 100; n++)); do
    left=$(ps -o pid= -s "$sid" 2>/dev/null)
    [ -n "$left" ] || break
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null
    sleep 0.02
  done
  session=
}
# run_session LIMIT COMMAND...: COMMAND in a new session (no terminal), its
# output in $said; status its exit code, or 124 when it took LIMIT seconds
# (0: no limit). The session is ended whatever happened, so that nothing it
# started outlives it. Waited for in the background, so that a signal to
# this script is acted on at once; with a limit, timeout leads the session
# and ends it by itself, should this script be killed outright.
run_session() {
  local limit=$1 start now
  shift
  [ "$limit" -eq 0 ] || set -- timeout -k 1 "$limit" "$@"
  # Our standard input given on (a job in the background would get
  # /dev/null): the password's pipe, where there is one.
  setsid "$@" <&0 >"$work/said" 2>&1 &
  session=$!
  start=${EPOCHREALTIME/./}
  status=
  if [ "$limit" -eq 0 ]; then
    wait "$session"
    status=$?
  else
    while kill -0 "$session" 2>/dev/null; do
      now=${EPOCHREALTIME/./}
      # timeout's own end, its KILL a second later, and a second's grace.
      if [ $((now - start)) -ge $(((limit + 2) * 1000000)) ]; then
        status=124
        break
      fi
      sleep 0.1
    done
    if [ -z "$status" ]; then
      wait "$session"
      status=$?
    fi
  fi
  end_session "$session"
  said=$(cat "$work/said")
}

if [ ${#timestamps[@]} -eq 0 ]; then
  echo "sign: no --timestamp: the signature will be valid only until the certificate expires or is revoked" >&2
fi

# --- The password: once, from the file, a pipe or the terminal ----------------
if [ -n "$pkcs12" ]; then
  what="password of $(basename -- "$pkcs12")"
else
  what="PIN of the token"
fi
password=
from_bash=0
if [ -z "$password_file" ]; then
  # bash's own read: no program is started with it, and nothing is echoed.
  { exec {tty}<>/dev/tty; } 2>/dev/null || die "no terminal to ask the $what: give --password-file FILE"
  printf '%s: ' "Enter the $what" >&"$tty"
  IFS= read -r -s password <&"$tty"
  read_status=$?
  printf '\n' >&"$tty"
  exec {tty}>&-
  [ $read_status -eq 0 ] || die "no $what was entered"
  from_bash=1
else
  case $password_file in
    # Standard input, or a pipe (whatever its name): it can be read once
    # only, and osslsigncode's standard input is not ours. Read by bash,
    # here: its first line.
    -|/dev/*|/proc/*) from_bash=1 ;;
    *) [ -f "$password_file" ] || from_bash=1 ;;
  esac
  if [ $from_bash -eq 1 ]; then
    [ "$password_file" != - ] || password_file=/dev/stdin
    IFS= read -r password <"$password_file" || [ -n "$password" ] ||
      die "no $what in $password_file (it was empty)"
  fi
fi

args=(sign -h sha256 -n "$program_name")
[ -z "$url" ] || args+=(-i "$url")
if [ -n "$pkcs12" ]; then
  args+=(-pkcs12 "$pkcs12")
else
  args+=(-pkcs11module "$module" -certs "$certs" -key "$key")
fi
if [ $from_bash -eq 0 ]; then
  args+=(-readpass "$password_file")
else
  args+=(-readpass -)
fi
args+=(-in "$target" -out "$signed")

# No controlling terminal (setsid): a refused password is not asked again by
# OpenSSL or the token's engine. The password goes through a pipe from
# bash's printf, a builtin, so it is on no command line.
if [ $from_bash -eq 0 ]; then
  run_session 0 osslsigncode "${args[@]}" </dev/null
else
  run_session 0 osslsigncode "${args[@]}" < <(printf '%s\n' "$password")
fi
password=
if [ $status -ne 0 ] || [ ! -s "$signed" ]; then
  reason="(osslsigncode: $(tool_said "$said"))"
  # The causes that look alike told apart by OpenSSL's and the engine's words.
  case $said in
    *"mac verify failure"*|*"Wrong password"*) die "wrong password for $pkcs12, nothing was signed $reason" ;;
    *"Failed to parse PKCS#12"*) die "cannot read $pkcs12 as a PKCS#12 file $reason" ;;
    *"PIN incorrect"*|*"PIN_INCORRECT"*) die "the token refused the PIN, nothing was signed (it locks after a few wrong PINs) $reason" ;;
    *"PIN_LOCKED"*|*"PIN locked"*) die "the token's PIN is locked $reason" ;;
    *"No PIN code was entered"*|*"UI_process failed"*) die "the token wanted a PIN and was given none $reason" ;;
    *"object not found"*|*"private key was not found"*) die "the token holds no key $key $reason" ;;
    *"key values mismatch"*|*"consistency of a private key"*) die "the key does not match the certificate $reason" ;;
    *"Failed to load"*"engine"*|*"MODULE_PATH"*|*"Unable to load module"*) die "cannot load the PKCS#11 module $module $reason" ;;
    *"Failed to read password"*) die "cannot read the $what from $password_file $reason" ;;
  esac
  die "osslsigncode could not sign $target $reason"
fi

# --- The timestamp: one server at a time, each within the limit ---------------
stamped_by=
tried=()
for server in ${timestamps[@]+"${timestamps[@]}"}; do
  run_session "$limit" osslsigncode add -ts "$server" -in "$signed" -out "$stamped" </dev/null
  if [ $status -eq 0 ] && [ -s "$stamped" ]; then
    mv -f -- "$stamped" "$signed" || die "cannot rename $stamped"
    stamped_by=$server
    break
  fi
  rm -f -- "$stamped"
  if [ $status -eq 124 ] || [ $status -eq 137 ]; then
    tried+=("$server: no answer in $limit s")
  else
    tried+=("$server: $(tool_said "$said")")
  fi
done
if [ ${#timestamps[@]} -gt 0 ] && [ -z "$stamped_by" ]; then
  list=$(printf '%s; ' "${tried[@]}")
  die "no timestamp from any server, nothing was signed (${list%; })"
fi
if [ ${#tried[@]} -gt 0 ]; then
  list=$(printf '%s; ' "${tried[@]}")
  echo "sign: note: timestamped by $stamped_by after ${list%; }" >&2
fi

# --- Verified before it counts ----------------------------------------------
# osslsigncode signs with any certificate; the verify is what refuses one
# without the code-signing purpose or outside the CAs, and a timestamp that
# does not verify.
declare -A sig=()
while IFS='=' read -r name value; do
  sig[$name]=$value
done < <(/usr/bin/python3 "$top/scripts/signatures.py" --ca "$ca" --tsa-ca "$tsa_ca" "$signed" 2>&1)
[ "${sig[verdict]:-}" = good ] ||
  die "the signed file does not verify: ${sig[why]:-signatures.py gave no verdict}; nothing was signed"
[ "${sig[count]}" = 1 ] || die "the signed file holds ${sig[count]} signatures, where one was made"
[ -z "$stamped_by" ] || [ -n "${sig[1.timestamp]}" ] || die "the signed file holds no timestamp; nothing was signed"
why=$(/usr/bin/python3 "$top/scripts/peinfo.py" --unsigned "$signed" "$work/unsigned.exe" 2>&1) &&
  cmp -s "$work/unsigned.exe" "$target" ||
  die "the signed file less its signature is not $target byte for byte${why:+ ($why)}; nothing was signed"

chmod --reference="$target" "$signed" 2>/dev/null || chmod 755 "$signed"
mv -f -- "$signed" "$out" || die "cannot rename the signed file to $out"
echo "signed $target"
echo "  into: $out"
echo "  signer: ${sig[1.subject]}"
echo "  SHA-256 fingerprint of the signer's certificate: ${sig[1.fingerprint]}"
echo "  timestamp: ${sig[1.timestamp]:-none}${stamped_by:+ (from $stamped_by)}"
