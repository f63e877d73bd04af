#!/usr/bin/env bash
# Checks a signed langinst.exe: every signature in it, every byte outside
# them, and that without them the file is exactly what this source builds.
#
#   bash scripts/verify.sh [--ca FILE] [--tsa-ca FILE] [--signer SHA256]... [--commit REV] langinst.exe
#
#   --ca FILE        CAs the signers must chain to (default: the system's bundle)
#   --tsa-ca FILE    CAs the timestamps must chain to (default: the system's bundle)
#   --signer SHA256  the publisher's certificate, by the SHA-256 fingerprint
#                    sign.sh prints (hex, colons optional); give it again for
#                    a renewed certificate. Without it any certificate under
#                    the CAs is accepted, and the output says so.
#   --commit REV     the commit to build (default: HEAD of this checkout),
#                    e.g. a commit hash
#   -h, --help       this text
#
# Every signature is judged, the primary and any nested in it, each by its
# own result from osslsigncode (the digest, the signer against the CAs, its
# timestamp): all must verify. Nothing else may be in the file: one entry in
# the certificate table, only zeros after its DER to a multiple of 8, the
# table at the very end, no unauthenticated attribute but timestamps and
# nested signatures, and the PE checksum the computed one. The commit is
# then built from git (uncommitted changes are not part of it) with the
# win32 preset in a scratch folder, and the file less its certificate table
# (its directory entry zeroed, the checksum computed anew) is compared with
# the build byte for byte: every byte of the file is accounted for. The
# build is reproducible for the same commit and the same toolchain, both
# named in the output.
#
# Exit code: 0 every signature is good and the bytes are this source's
# build; 1 the signatures are good but the bytes are another build's
# (another commit or another toolchain); 2 a signature is missing or broken,
# or the file holds bytes outside them; 3 nothing could be told (bad usage,
# no such file or commit, a file that is not this installer, the build
# failed).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
system_bundle=/etc/ssl/certs/ca-certificates.crt
program_name="Quillfen Language Installer"

cannot() { echo "verify: $*" >&2; exit 3; }
help() { sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; }
usage() {
  echo "verify: $*" >&2
  echo "usage: bash scripts/verify.sh [--ca FILE] [--tsa-ca FILE] [--signer SHA256]... [--commit REV] FILE (--help for more)" >&2
  exit 3
}

ca=$system_bundle tsa_ca=$system_bundle rev=HEAD file=
signers=()
while [ $# -gt 0 ]; do
  case $1 in
    --ca|--tsa-ca|--commit|--signer)
      [ $# -ge 2 ] || usage "$1 wants a value"
      case $1 in
        --ca) ca=$2 ;;
        --tsa-ca) tsa_ca=$2 ;;
        --commit) rev=$2 ;;
        --signer)
          fingerprint=$(tr -d : <<<"$2" | tr a-f A-F)
          [[ $fingerprint =~ ^[0-9A-F]{64}$ ]] || usage "--signer wants a SHA-256 fingerprint (64 hex digits), not '$2'"
          signers+=(--signer "$fingerprint") ;;
      esac
      shift 2 ;;
    -h|--help) help; exit 0 ;;
    -*) usage "unknown option $1" ;;
    *) [ -z "$file" ] || usage "one file only"; file=$1; shift ;;
  esac
done
[ -n "$file" ] || usage "no file named"
[ -f "$file" ] || cannot "no file $file"
[ -r "$ca" ] || cannot "cannot read the CA file $ca"
[ -r "$tsa_ca" ] || cannot "cannot read the timestamp CA file $tsa_ca"
command -v osslsigncode >/dev/null 2>&1 || cannot "osslsigncode is not installed (bash scripts/install-deps.sh)"

# --- 1. This installer ---------------------------------------------------------
declare -A pe=()
while IFS='=' read -r name value; do
  pe[$name]=$value
done < <(/usr/bin/python3 "$top/scripts/peinfo.py" "$file" 2>&1)
[ "${pe[pe]:-0}" = 1 ] || cannot "$file is not a Windows program (${pe[why]:-peinfo.py could not read it})"
[ "${pe[original]:-}" = langinst.exe ] && [ "${pe[product]:-}" = "$program_name" ] ||
  cannot "$file is not this installer (its version resource names '${pe[original]:-}', '${pe[product]:-}'${pe[resource]:+; ${pe[resource]}})"

# --- 2. Every signature, and nothing beside them -------------------------------
declare -A sig=()
while IFS='=' read -r name value; do
  sig[$name]=$value
done < <(/usr/bin/python3 "$top/scripts/signatures.py" --ca "$ca" --tsa-ca "$tsa_ca" ${signers[@]+"${signers[@]}"} "$file" 2>&1)
case ${sig[verdict]:-} in
  good) ;;
  unsigned) echo "NOT SIGNED: $file carries no signature"; exit 2 ;;
  bad) echo "BAD SIGNATURE: $file: ${sig[why]}"; exit 2 ;;
  *) cannot "cannot judge the signatures of $file: ${sig[why]:-signatures.py gave no verdict}" ;;
esac
echo "signatures: ${sig[count]}, every one good"
for ((k = 1; k <= sig[count]; k++)); do
  if [ "${sig[$k.kind]}" = nested ]; then echo "  nested signature:"; else echo "  signature:"; fi
  echo "    signed by: ${sig[$k.subject]}"
  echo "    issued by: ${sig[$k.issuer]}"
  echo "    SHA-256:   ${sig[$k.fingerprint]}"
  if [ -n "${sig[$k.timestamp]}" ]; then
    echo "    signed at: ${sig[$k.timestamp]} (timestamp verified)"
  else
    echo "    signed at: unknown (no timestamp: the signature holds only while the certificate is valid)"
  fi
done
if [ ${#signers[@]} -eq 0 ]; then
  echo "  publisher: any certificate under the CAs of $ca was accepted (--signer SHA256 pins the publisher's)"
else
  echo "  publisher: every signer is one given by --signer"
fi

# --- 3. The source and the toolchain ------------------------------------------
commit=$(git -C "$top" rev-parse --verify --quiet "$rev^{commit}") || cannot "no commit $rev in $top"
dirty=
[ -z "$(git -C "$top" status --porcelain --untracked-files=no 2>/dev/null)" ] ||
  dirty=" (the checkout has uncommitted changes, which are not built)"
echo "source: commit $commit$dirty"
version_of() { "$@" 2>/dev/null | head -n 1; }
compiler=$(command -v i686-w64-mingw32-g++) || cannot "the MinGW-w64 compiler is not installed (bash scripts/install-deps.sh)"
echo "toolchain:"
echo "  compiler: $(realpath "$compiler"): $(version_of i686-w64-mingw32-g++ --version)"
echo "  linker:   $(version_of i686-w64-mingw32-ld --version)"
echo "  windres:  $(version_of i686-w64-mingw32-windres --version)"
echo "  runtime:  mingw-w64-i686-dev $(dpkg-query -W -f='${Version}' mingw-w64-i686-dev 2>/dev/null || echo '?')"
echo "  cmake:    $(version_of cmake --version)"

# --- 4. Built and compared ----------------------------------------------------
work=$(mktemp -d /tmp/qli-verify.XXXXXX) || cannot "cannot make a scratch folder"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$work/src"
git -C "$top" archive "$commit" | tar -x -C "$work/src" || cannot "cannot export commit $commit"
if ! (cd "$work/src" && cmake --preset win32 && cmake --build --preset win32 --target langinst -j"$(nproc)") \
     >"$work/build.log" 2>&1; then
  tail -n 30 "$work/build.log" >&2
  cannot "the build of commit $commit failed (above)"
fi
built=$work/src/build/win32/langinst.exe
# Removed by our own reader: the table's bytes are those judged above.
why=$(/usr/bin/python3 "$top/scripts/peinfo.py" --unsigned "$file" "$work/unsigned.exe" 2>&1) ||
  cannot "cannot remove the signature from $file: $why"
if cmp -s "$built" "$work/unsigned.exe"; then
  echo "GOOD: every signature is good, and without them $file is byte for byte this source's build ($(sha256sum <"$built" | cut -c1-16))"
  exit 0
fi
echo "OTHER BUILD: every signature is good, but without them $file is not this source's build"
echo "  ($(stat -c %s "$work/unsigned.exe") bytes, $(sha256sum <"$work/unsigned.exe" | cut -c1-16); commit $commit builds $(stat -c %s "$built") bytes, $(sha256sum <"$built" | cut -c1-16)):"
echo "  another commit, or another toolchain built it"
exit 1
