#!/usr/bin/env bash
# A cold Debian of one release: bootstrapped in a new folder, this checkout
# cloned into it, one command run there as root, as a newcomer on that
# release would run it, and the system removed afterwards, once nothing is
# mounted in it any more. Nothing that an earlier run installed can hide a
# missing install step.
#
#   bash scripts/fresh-debian.sh [--in FOLDER] [--keep] RELEASE COMMAND
#
#   RELEASE      12 or bookworm, 13 or trixie
#   COMMAND      run by bash in the clone's root, e.g. 'bash scripts/demo.sh'
#   --in FOLDER  where the system's folder is made (default: $TMPDIR or /tmp)
#   --keep       leave the system in its folder (its mounts removed all the
#                same), to look at it afterwards
#
# The clone is of this checkout's committed HEAD. The system holds Debian's
# minimal base, git and ca-certificates, and the C++ tool set this project's
# machines come with (g++, cmake, ninja, make, GoogleTest, python3), from the
# Debian mirror this machine's apt sources name. Everything the bootstrap and
# the command print goes to FOLDER/quillfen-debian-RELEASE.XXXXXX.log, which
# stays; the last lines are printed, with the command's time and exit code.
# Exits with the command's exit code, or 2 when the system could not be made.
# Needs root; installs debootstrap where it is missing.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; }

parent=${TMPDIR:-/tmp}
keep=
while [ $# -gt 0 ]; do
  case $1 in
    --in) [ $# -ge 2 ] || { usage >&2; exit 2; }; parent=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || { usage >&2; exit 2; }
case $1 in
  12 | bookworm) release=bookworm ;;
  13 | trixie) release=trixie ;;
  *) echo "fresh-debian: no release $1 (12, bookworm, 13 or trixie)" >&2; exit 2 ;;
esac
command=$2

say() { echo "fresh-debian ($release): $*"; }
die() { say "$*" >&2; exit 2; }

[ "$(id -u)" -eq 0 ] || die "a chroot, its mounts and debootstrap need root"
git -C "$top" rev-parse -q --verify HEAD >/dev/null || die "$top has no commit to clone"
if ! command -v debootstrap >/dev/null 2>&1; then
  say "installing debootstrap"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap; } >/dev/null ||
    die "cannot install debootstrap"
fi

# The Debian mirrors of this machine's apt sources, in the deb822 form or the
# one-line one: the archive's and the security suites'. Other archives
# there (a vendor's) are passed over.
sources() { # URI SUITE, a line for each
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && awk '/^URIs:/ { uri = $2 } /^$/ { uri = "" }
      /^Suites:/ && uri != "" { for (i = 2; i <= NF; i++) print uri, $i }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && awk '$1 == "deb" && $2 !~ /^\[/ { print $2, $3 }' "$file"
  done
}
mirror=
security=
while read -r uri suite; do
  case ${uri%/}:$suite in
    *-security:*-security) security=${security:-${uri%/}} ;;
    */debian:*) mirror=${mirror:-${uri%/}} ;;
  esac
done < <(sources)
[ -n "$mirror" ] || die "no Debian mirror in this machine's apt sources"
security=${security:-${mirror%/debian}/debian-security}

mkdir -p "$parent" || die "cannot make $parent"
root=$(mktemp -d "$(cd "$parent" && pwd)/quillfen-debian-$release.XXXXXX") || die "cannot make a folder in $parent"
# The system's /: mktemp's 700 would keep every user but root out of it.
chmod 755 "$root" || die "cannot open $root to its users"
log=$root.log
: >"$log"

# Whatever runs in the system is ended, every mount in it undone (the
# deepest first), its loop devices detached; the folder goes only once no
# mount is left below it.
mounted_below() {
  awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo
}
cleanup() {
  local pid link tries device back target
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    local left=()
    for pid in /proc/[0-9]*; do
      link=$(readlink "$pid/root" 2>/dev/null) || continue
      [ "$link" = "$root" ] || [[ $link == "$root"/* ]] && left+=("${pid#/proc/}")
    done
    [ ${#left[@]} -gt 0 ] || break
    if [ "$tries" -lt 8 ]; then kill -TERM "${left[@]}" 2>/dev/null; else kill -KILL "${left[@]}" 2>/dev/null; fi
    sleep 0.5
  done
  while read -r target; do
    umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null ||
      say "cannot unmount $target" >&2
  done < <(mounted_below | tac)
  while read -r device back; do
    [[ $back == "$root"/* ]] && losetup -d "$device" 2>/dev/null
  done < <(losetup -l -n -O NAME,BACK-FILE 2>/dev/null)
  if [ -n "$(mounted_below)" ]; then
    say "still mounted below $root, so it stays:" >&2
    mounted_below | sed 's/^/  /' >&2
  elif [ -z "$keep" ]; then
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The long steps run in the background and are waited for, so that a signal
# is acted on at once, not once the step ends.
long() { "$@" & wait $!; }

# A private mount of its own: nothing mounted inside it reaches the
# machine's other mounts, whatever their propagation.
mount --bind "$root" "$root" && mount --make-private "$root" ||
  die "cannot make $root a private mount"

started=$SECONDS
say "bootstrapping in $root from $mirror (log: $log)"
long debootstrap --variant=minbase --include=git,ca-certificates "$release" "$root" "$mirror" >>"$log" 2>&1 ||
  { tail -n 5 "$log"; die "debootstrap failed"; }
rm -f "$root/etc/apt/sources.list"
cat >"$root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: $release $release-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: $release-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF

for dir in proc sys dev dev/pts; do
  mount --bind "/$dir" "$root/$dir" && mount --make-private "$root/$dir" ||
    die "cannot mount /$dir in $root"
done
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" || die "cannot mount a tmpfs on $root/dev/shm"

in_system() { # COMMAND: run by bash as root in the system, with a clean environment
  chroot "$root" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive bash -c "$1" </dev/null
}
say "installing the C++ tool set"
long in_system 'apt-get update -q && apt-get install -y -q --no-install-recommends g++ cmake ninja-build make libgtest-dev libgmock-dev python3' \
  >>"$log" 2>&1 || { tail -n 5 "$log"; die "the C++ tool set did not install"; }
git clone -q "$top" "$root/root/project" >>"$log" 2>&1 || die "cannot clone $top"
say "ready after $((SECONDS - started)) s; running: $command"

echo "=== $command" >>"$log"
started=$SECONDS
long in_system "cd /root/project && $command" >>"$log" 2>&1
status=$?
took=$((SECONDS - started))
sed -n '/^=== /,$p' "$log" | tail -n 25 | sed 's/^/  | /'
say "'$command' exit $status after $took s (whole output: $log)"
exit $status
