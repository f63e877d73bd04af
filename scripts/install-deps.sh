#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, where it
# is missing (Debian 12 or 13). Needs root when anything is missing; does
# nothing otherwise. Says what it installs, and why it stops when it does.
set -Eeuo pipefail
trap 'echo "install-deps: stopped: \"$BASH_COMMAND\" failed with exit code $?" >&2' ERR

say() { echo "install-deps: $*"; }
die() { echo "install-deps: $*" >&2; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }
pkg_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# The first version number in a program's --version output, or nothing.
tool_version() { { "$@" --version 2>/dev/null || true; } | sed -n '1s/^[^0-9]*\([0-9][0-9.]*\).*/\1/p'; }
# The version apt would install of a package, without its epoch, or nothing.
candidate() {
  { apt-cache policy "$@" 2>/dev/null || true; } |
    sed -n '/(none)/d; s/^ *Candidate: *\([0-9]*:\)\{0,1\}\(.*\)$/\2/p' | head -n 1
}

[ -r /etc/os-release ] || die "no /etc/os-release: cannot tell which Debian this is"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || die "/etc/os-release names no release (VERSION_CODENAME)"
have dpkg-query || die "this is not a Debian system (no dpkg-query)"
root=0
[ "$(id -u)" -ne 0 ] || root=1

need=()
have cmake || need+=(cmake)
have make || need+=(make)
have g++ || need+=(g++)
have git || need+=(git)
# The tests' Python runs as Debian's own /usr/bin/python3, which alone sees
# Debian's Python packages (a python3 earlier on PATH may be another one);
# pefile reads the PE files for the binary checks and the end-to-end tests.
[ -x /usr/bin/python3 ] || need+=(python3)
pkg_installed python3-pefile || need+=(python3-pefile)
pkg_installed libgtest-dev || need+=(libgtest-dev)
# The fuzzing harnesses: clang with its libFuzzer and sanitizers' run-time,
# which is packaged per clang version (14 on Debian 12, 19 on Debian 13);
# where clang itself is missing, its version is known once it is installed.
have clang++ || need+=(clang)
clang_major=$(tool_version clang++ | cut -d. -f1)
if [ -n "$clang_major" ]; then
  pkg_installed "libclang-rt-$clang_major-dev" || need+=("libclang-rt-$clang_major-dev")
fi
have i686-w64-mingw32-g++ || need+=(g++-mingw-w64-i686)
have wine || need+=(wine)
pkg_installed wine32:i386 || need+=(wine32:i386)
have Xvfb || need+=(xvfb)
# The end-to-end cases run as an ordinary user, where Wine enforces rights.
have useradd || need+=(passwd)
have runuser || need+=(util-linux)
have import || need+=(imagemagick)
# Windows-like fonts in the boxes (the title bar's close button among them).
pkg_installed fonts-wine || need+=(fonts-wine)
# The power-cut suite: an XFS on a loop device, and the order of the calls.
pkg_installed xfsprogs || need+=(xfsprogs)
have losetup || need+=(mount)
have strace || need+=(strace)
# Signing a release: osslsigncode for Authenticode, OpenSSL for the tests'
# throwaway CAs and timestamping authority, SoftHSM2 as the tests' PKCS#11
# token and the PKCS#11 engine through which osslsigncode reaches a token.
have openssl || need+=(openssl)
have softhsm2-util || need+=(softhsm2)
pkg_installed libengine-pkcs11-openssl || need+=(libengine-pkcs11-openssl)
# setsid, which the signing runs under, is util-linux's (above); timeout and
# stdbuf are coreutils'; the terminal tests use /usr/bin/python3's pty, and
# ps (procps, not in a minimal system) looks for what a signing left running.
have ps || need+=(procps)
# osslsigncode 2.9 or later: Debian 13 has it, Debian 12 has 2.5 and takes
# 2.9 from its backports.
osslsigncode_version=$(tool_version osslsigncode)
osslsigncode=
dpkg --compare-versions "${osslsigncode_version:-0}" ge 2.9 || osslsigncode=missing

if [ ${#need[@]} -eq 0 ] && [ -z "$osslsigncode" ] && [ -n "$clang_major" ]; then
  exit 0
fi
if [ $root -eq 0 ]; then
  missing="${need[*]}"
  [ -z "$osslsigncode" ] || missing+=" osslsigncode (2.9 or later; ${osslsigncode_version:-none} installed)"
  die "missing:${missing:+ }${missing# }; run this script as root to install them"
fi

export DEBIAN_FRONTEND=noninteractive
apt_log=$(mktemp /tmp/qli-install-deps.XXXXXX)
trap 'rm -f "$apt_log"' EXIT
# apt's own output only where it fails, with the reason.
apt_run() {
  if ! apt-get "$@" >"$apt_log" 2>&1; then
    tail -n 15 "$apt_log" >&2
    die "apt-get $* failed (its last lines above)"
  fi
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  say "adding the i386 architecture (Wine runs the 32-bit program with wine32:i386)"
  dpkg --add-architecture i386
fi
say "reading the package lists (apt-get update)"
apt_run update

backports=
if [ -n "$osslsigncode" ]; then
  own=$(candidate osslsigncode)
  if [ -n "$own" ] && dpkg --compare-versions "$own" ge 2.9; then
    need+=(osslsigncode)
  else
    backports=$codename-backports
    say "osslsigncode ${own:-is not} in $codename's own archive${own:+ is older than 2.9}: taking it from $backports"
    if ! grep -rqs -- "$backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
      # Backports from the same Debian archive the machine already uses.
      archive=$(sed -n 's/^URIs: *\([^ ]*\/debian\/\{0,1\}\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1 || true)
      [ -n "$archive" ] ||
        archive=$(awk -v c="$codename" '$1 == "deb" && $3 == c { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
      [ -n "$archive" ] || die "no Debian archive for $codename in the apt sources to take $backports from"
      list=/etc/apt/sources.list.d/qli-$backports.list
      say "adding $backports ($archive) as $list"
      echo "deb $archive $backports main" >"$list"
      apt_run update
    fi
    ported=$(candidate -t "$backports" osslsigncode)
    [ -n "$ported" ] && dpkg --compare-versions "$ported" ge 2.9 ||
      die "osslsigncode 2.9 or later is in neither $codename nor $backports (${ported:-none} there)"
  fi
fi

if [ ${#need[@]} -gt 0 ]; then
  say "installing ${need[*]}"
  apt_run install -y --no-install-recommends "${need[@]}"
fi
if [ -n "$backports" ]; then
  say "installing osslsigncode from $backports"
  apt_run install -y --no-install-recommends -t "$backports" osslsigncode
fi
# The sanitizers' run-time of the clang now installed.
if [ -z "$clang_major" ]; then
  clang_major=$(tool_version clang++ | cut -d. -f1)
  [ -n "$clang_major" ] || die "clang++ gives no version after installing clang"
  if ! pkg_installed "libclang-rt-$clang_major-dev"; then
    say "installing libclang-rt-$clang_major-dev (the sanitizers' and libFuzzer's run-time of clang $clang_major)"
    apt_run install -y --no-install-recommends "libclang-rt-$clang_major-dev"
  fi
fi
say "done"
