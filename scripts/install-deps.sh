#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, where it
# is missing. Needs root when anything is missing; does nothing otherwise.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }
pkg_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

have cmake || need+=(cmake)
have make || need+=(make)
have g++ || need+=(g++)
have git || need+=(git)
# The tests' Python runs as Debian's own /usr/bin/python3, which alone sees
# Debian's Python packages (a python3 earlier on PATH may be another one);
# pefile reads the PE files for the binary checks and the end-to-end tests.
[ -x /usr/bin/python3 ] || need+=(python3)
pkg_installed python3-pefile || need+=(python3-pefile)
have clang++ || need+=(clang)
pkg_installed libgtest-dev || need+=(libgtest-dev)
pkg_installed libclang-rt-14-dev || need+=(libclang-rt-14-dev)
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
have strace || need+=(strace)
# Signing a release: osslsigncode for Authenticode, OpenSSL for the tests'
# throwaway CAs and timestamping authority, SoftHSM2 as the tests' PKCS#11
# token and the PKCS#11 engine through which osslsigncode reaches a token.
# osslsigncode 2.9 (bookworm has 2.5; 2.9 comes from bookworm-backports).
osslsigncode_version=$(osslsigncode --version 2>/dev/null | sed -n '1s/^osslsigncode \([0-9.]*\).*/\1/p')
backports=
dpkg --compare-versions "${osslsigncode_version:-0}" ge 2.9 || backports=osslsigncode
have openssl || need+=(openssl)
have softhsm2-util || need+=(softhsm2)
pkg_installed libengine-pkcs11-openssl || need+=(libengine-pkcs11-openssl)
# setsid, which the signing runs under, is util-linux's (above); the
# terminal tests use /usr/bin/python3's pty.

if [ ${#need[@]} -eq 0 ] && [ -z "$backports" ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing ${need[*]} ${backports:+$backports (2.9)}; run this script as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${need[*]} $backports"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
# Backports from the same Debian archive the machine already uses.
if [ -n "$backports" ] &&
   ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  archive=$(sed -n 's/^URIs: *\([^ ]*\/debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
  [ -n "$archive" ] ||
    archive=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
  [ -n "$archive" ] || { echo "install-deps: no Debian archive in the apt sources for bookworm-backports" >&2; exit 1; }
  echo "deb $archive bookworm-backports main" >/etc/apt/sources.list.d/qli-bookworm-backports.list
fi
apt-get update -qq
[ ${#need[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
[ -z "$backports" ] ||
  apt-get install -y -qq --no-install-recommends -t bookworm-backports $backports >/dev/null
