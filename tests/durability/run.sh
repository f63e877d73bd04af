#!/usr/bin/env bash
# The replacement against a power cut, under Wine on a real journaling file
# system: a sparse image on a loop device with XFS, mounted as Wine's drive X:
# and holding Quillfen's folder, then the cases of checks.py (power cuts with
# and without the journal flushed, the order of the writes, flushes and
# renames as strace sees them, and a second XFS holding the pack shut down
# mid-copy).
#
#   bash tests/durability/run.sh
#
# Needs root (losetup, mount, the XFS shutdown, strace of the wineserver).
# QLI_BUILD_DIR picks another build of langinst.exe and tests/e2e/driver.exe,
# taken as it is (default build/win32, built with the win32 preset first).
# The last line is "N passed, M failed"; a loop device or an XFS that cannot
# be set up fails the run with the reason.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/durability
source "$top/tests/e2e/wine-env.sh"

finished=
qli_at_exit '[ -n "$finished" ] || echo "0 passed, 1 failed"'

qli_install_deps
for tool in losetup mkfs.xfs xfs_io strace; do
  command -v "$tool" >/dev/null 2>&1 || qli_die "$tool is missing"
done
[ "$(id -u)" -eq 0 ] || qli_die "a loop device, a mount and a file system shutdown need root"

qli_win32_build langinst.exe tests/e2e/driver.exe
build=$QLI_WIN32_BUILD

# A run that was killed leaves its XFS mounted and its loop device attached.
# The generic clean-up of wine-env.sh unmounts and removes its folder, image
# and all, so its loop device is found by the image's name, "(deleted)" or
# not. Those of live runs are left alone, and so are those whose image is
# there but not its folder: a run in another root (a chroot) has them.
durability_stale() {
  local device back dir source mount rest
  while read -r device back; do
    case $back in
      /tmp/qli-durability.*/*) ;;
      *) continue ;;
    esac
    dir=${back#/tmp/}
    dir=/tmp/${dir%%/*}
    # An image removed already belonged to a run that is gone.
    case $back in
      *" (deleted)") ;;
      *) [ -d "$dir" ] && qli_run_gone "$dir" || continue ;;
    esac
    echo "durability: detaching $device, left by a run that is gone" >&2
    [ ! -d "$dir/prefix" ] || WINEPREFIX=$dir/prefix wineserver -k 2>/dev/null
    while read -r source mount rest; do
      [ "$source" = "$device" ] || continue
      umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null ||
        echo "durability: cannot unmount $mount" >&2
    done </proc/mounts
    losetup -d "$device" 2>/dev/null || echo "durability: cannot detach $device" >&2
  done < <(losetup -l -n -O NAME,BACK-FILE 2>/dev/null)
}
durability_stale
qli_scratch scratch durability

status=1
# The logs of a failed run stay for a look; the image and the prefix go.
qli_at_exit 'if [ "$status" -ne 0 ] && [ -d "$scratch/logs" ]; then rm -rf "$scratch"/prefix "$scratch"/xfs.img "$scratch"/pack.img "$scratch"/d; echo "durability: logs kept in $scratch/logs" >&2; else rm -rf "$scratch"; fi'

# The XFS, mounted before the prefix starts, so that its processes are ended
# before the unmount (the exit steps run last first). Debian 12's mkfs.xfs
# wants at least 300 MB; the image is sparse.
# A device detached already (by its last unmount, or by another run that
# took it for a gone run's) may be another run's by now: only one still on
# this run's image is detached.
detach() { # DEVICE IMAGE
  local back
  back=$(losetup -l -n -O BACK-FILE "$1" 2>/dev/null) || return 0
  [ "${back% (deleted)}" = "$2" ] || return 0
  losetup -d "$1" 2>/dev/null || echo "durability: cannot detach $1" >&2
}
image=$scratch/xfs.img
mnt=$scratch/mnt
truncate -s 320M "$image" || qli_die "cannot make the image $image"
why=$(losetup -f --show "$image" 2>&1) || qli_die "cannot attach a loop device to $image: $why"
device=$why
qli_at_exit "detach '$device' '$image'"
why=$(mkfs.xfs -q -f "$device" 2>&1) || qli_die "mkfs.xfs on $device failed: $why"
mkdir -p "$mnt" || qli_die "cannot make $mnt"
why=$(mount -t xfs "$device" "$mnt" 2>&1) || qli_die "cannot mount the XFS of $device on $mnt: $why"
# checks.py unmounts and mounts it again between the rounds.
qli_at_exit "! mountpoint -q '$mnt' || umount '$mnt' 2>/dev/null || umount -l '$mnt'"

# The pack's own disk for the case whose pack goes mid-copy: a second XFS,
# sparse too, large enough that the copy takes a while. Where it cannot be
# set up, that case fails with the reason.
pack_image=$scratch/pack.img
pack_mnt=$scratch/pack-mnt
pack_device=
if truncate -s 1G "$pack_image" 2>/dev/null &&
   why=$(losetup -f --show "$pack_image" 2>&1); then
  pack_device=$why
  qli_at_exit "detach '$pack_device' '$pack_image'"
  if why=$(mkfs.xfs -q -f "$pack_device" 2>&1) && mkdir -p "$pack_mnt" &&
     why=$(mount -t xfs "$pack_device" "$pack_mnt" 2>&1); then
    qli_at_exit "! mountpoint -q '$pack_mnt' || umount '$pack_mnt' 2>/dev/null || umount -l '$pack_mnt'"
    export QLI_PACK_DEVICE=$pack_device QLI_PACK_MOUNT=$pack_mnt
  else
    export QLI_PACK_ERROR="cannot make or mount an XFS on $pack_device: $why"
  fi
else
  export QLI_PACK_ERROR="cannot attach a loop device to $pack_image: ${why:-truncate failed}"
fi

qli_locale en_US.UTF-8 2>/dev/null
qli_start_xvfb
qli_make_prefix "$scratch/prefix"

export QLI_INSTALLER=$build/langinst.exe
export QLI_DRIVER=$build/tests/e2e/driver.exe
export QLI_SCRATCH=$scratch
export QLI_XFS_DEVICE=$device
export QLI_XFS_MOUNT=$mnt

# Through a file, which the Wine processes it starts may hold open after it
# ends, as they would a pipe.
out=$scratch/checks.out
: >"$out"
/usr/bin/python3 "$here/checks.py" "$@" >>"$out" &
checks_pid=$!
qli_at_exit 'kill "$checks_pid" 2>/dev/null'
tail -n +1 -s 0.1 --pid="$checks_pid" -f "$out"
wait "$checks_pid" && status=0
grep -qE '^[0-9]+ passed, [0-9]+ failed$' "$out" && finished=1
exit $status
