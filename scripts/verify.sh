#!/usr/bin/env bash
# Checks a signed langinst.exe: its signature, and that without it the file
# is exactly what this source builds.
#
#   bash scripts/verify.sh [--ca FILE] [--tsa-ca FILE] [--commit REV] langinst.exe
#
#   --ca FILE      CAs the signer must chain to (default: the system's bundle)
#   --tsa-ca FILE  CAs the timestamp must chain to (default: the system's bundle)
#   --commit REV   the commit to build (default: HEAD of this checkout)
#
# The signature (digest, signer, timestamp where there is one) is checked by
# osslsigncode; the commit is built from git (uncommitted changes are not part
# of it) with the win32 preset in a scratch folder, the signature removed from
# a copy of the file, and the two compared byte for byte. The build is
# reproducible for the same commit and the same toolchain, both named in the
# output.
#
# Exit code: 0 the signature is good and the bytes are this source's build;
# 1 the signature is good but the bytes are another build's (another commit
# or another toolchain); 2 the signature is missing or broken; 3 nothing
# could be told (bad usage, no such file or commit, the build failed).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
system_bundle=/etc/ssl/certs/ca-certificates.crt

cannot() { echo "verify: $*" >&2; exit 3; }
usage() { sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0" >&2; exit 3; }

ca=$system_bundle tsa_ca=$system_bundle rev=HEAD file=
while [ $# -gt 0 ]; do
  case $1 in
    --ca|--tsa-ca|--commit)
      [ $# -ge 2 ] || usage
      case $1 in
        --ca) ca=$2 ;;
        --tsa-ca) tsa_ca=$2 ;;
        --commit) rev=$2 ;;
      esac
      shift 2 ;;
    -h|--help) usage ;;
    -*) echo "verify: unknown option $1" >&2; usage ;;
    *) [ -z "$file" ] || usage; file=$1; shift ;;
  esac
done
[ -n "$file" ] || usage
[ -f "$file" ] || cannot "no file $file"
[ -r "$ca" ] || cannot "cannot read the CA file $ca"
[ -r "$tsa_ca" ] || cannot "cannot read the timestamp CA file $tsa_ca"
command -v osslsigncode >/dev/null 2>&1 || cannot "osslsigncode is not installed (bash scripts/install-deps.sh)"

# --- 1. The signature ---------------------------------------------------------
said=$(osslsigncode verify -in "$file" -CAfile "$ca" -TSA-CAfile "$tsa_ca" 2>&1)
status=$?
if grep -q '^No signature found' <<<"$said"; then
  echo "NOT SIGNED: $file carries no signature"
  exit 2
fi
if [ $status -ne 0 ] || ! grep -qx 'Signature verification: ok' <<<"$said"; then
  case $said in
    *MISMATCH*) why="the file was changed after it was signed (digest mismatch)" ;;
    *"Unsupported Signer's certificate purpose"*) why="the certificate is not for code signing" ;;
    *"certificate verify error"*|*"unable to get local issuer"*|*"self-signed certificate in certificate chain"*)
      why="the signer is not under the CAs of $ca" ;;
    *"certificate has expired"*) why="the certificate has expired, and no valid timestamp vouches for the time of signing" ;;
    *) why=$(grep -v '^[0-9A-F]*:error:' <<<"$said" | grep -v '^\s*$' | tail -n 1) ;;
  esac
  echo "BAD SIGNATURE: $file: $why"
  exit 2
fi
# A timestamp that does not verify only makes osslsigncode fall back to the
# present time: the line of its own says.
stamp=
if grep -q '^[[:space:]]*Timestamp time:' <<<"$said"; then
  grep -qx 'Timestamp Server Signature verification: ok' <<<"$said" ||
    { echo "BAD SIGNATURE: $file: its timestamp is not under the CAs of $tsa_ca"; exit 2; }
  stamp=$(sed -n 's/^[[:space:]]*Timestamp time: //p' <<<"$said" | head -n 1)
fi
field() { # the first "NAME: value" of the signer's certificate
  sed -n "/^Signer.s certificate:/,/^Message digest/s/^[[:space:]]*$1 *: //p" <<<"$said" | head -n 1
}
echo "signature: good"
echo "  signed by: $(field Subject)"
echo "  issued by: $(field Issuer)"
if [ -n "$stamp" ]; then
  echo "  signed at: $stamp (timestamp verified)"
else
  echo "  signed at: unknown (no timestamp: the signature holds only while the certificate is valid)"
fi

# --- 2. The source and the toolchain ------------------------------------------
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

# --- 3. Built and compared ----------------------------------------------------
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
osslsigncode remove-signature -in "$file" -out "$work/unsigned.exe" >/dev/null 2>&1 ||
  cannot "osslsigncode cannot remove the signature from $file"
if cmp -s "$built" "$work/unsigned.exe"; then
  echo "GOOD: the signature is good, and without it $file is byte for byte this source's build ($(sha256sum <"$built" | cut -c1-16))"
  exit 0
fi
echo "OTHER BUILD: the signature is good, but without it $file is not this source's build"
echo "  ($(stat -c %s "$work/unsigned.exe") bytes, $(sha256sum <"$work/unsigned.exe" | cut -c1-16); commit $commit builds $(stat -c %s "$built") bytes, $(sha256sum <"$built" | cut -c1-16)):"
echo "  another commit, or another toolchain built it"
exit 1
