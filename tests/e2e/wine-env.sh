# shellcheck shell=bash
# A scratch Wine set-up for running the Windows program: source this file.
#
#   qli_install_deps          install what the build and tests need
#                             where missing (as root), or fail saying what
#   qli_locale NAME           let Wine use the Unix locale NAME (e.g.
#                             en_US.UTF-8) even where it is not generated
#   qli_start_xvfb            an Xvfb of our own on a free display; DISPLAY set
#   qli_make_prefix DIR       a fresh 32-bit prefix in DIR; WINEPREFIX set; its
#                             processes are ended on exit (remove DIR by an
#                             exit step registered before this call)
#   qli_make_prefixes DIR...  the same for each DIR, side by side; WINEPREFIX
#                             is the first's
#   qli_reg_apply FILE        import a .reg body (ASCII text) exactly
#   qli_reg_sz_hex TEXT       the hex(N) bytes of TEXT as UTF-16LE, no NUL
#   qli_wine_stop             end every process of the prefix
#   qli_small_drive DIR       a 1 MiB tmpfs mounted on DIR (as root), unmounted
#                             on exit; QLI_SMALL_DRIVE=DIR, or
#                             QLI_SMALL_DRIVE_ERROR saying why it is not there
#   qli_stale_mounts          unmount and remove what runs that are gone
#                             left under /tmp/qli-*.*
#   qli_scratch VAR NAME      a scratch folder /tmp/qli-NAME.XXXXXX of this
#                             run, in VAR
#   qli_win32_build FILE...   QLI_WIN32_BUILD: QLI_BUILD_DIR taken as it is,
#                             or build/win32 brought up to date; fails where
#                             a FILE (relative to it) is missing
#
# Everything started here is stopped on exit by one EXIT trap; the user's own
# ~/.wine is never used.

QLI_ENV_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
QLI_CLEANUP=()
QLI_XVFB_PID=

qli_die() {
  echo "wine-env: $*" >&2
  exit 1
}

qli_on_exit() {
  local i
  for ((i = ${#QLI_CLEANUP[@]} - 1; i >= 0; i--)); do
    eval "${QLI_CLEANUP[i]}" || true
  done
  QLI_CLEANUP=()
}
trap qli_on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

qli_at_exit() { QLI_CLEANUP+=("$1"); }

qli_install_deps() {
  bash "$QLI_ENV_DIR/../../scripts/install-deps.sh" || qli_die "dependencies missing"
}

# Wine takes the ANSI code page and the mapping of file names from the Unix
# locale; without the locale it falls back to 7-bit ASCII names. A copy of
# C.utf8 under the wanted name is enough for both.
qli_locale() {
  local name=$1
  if ! locale -a 2>/dev/null | grep -qix "${name/UTF-8/utf8}"; then
    [ -d /usr/lib/locale/C.utf8 ] || qli_die "no /usr/lib/locale/C.utf8 to stand in for $name"
    local dir=${QLI_LOCPATH:-}
    if [ -z "$dir" ]; then
      qli_scratch dir locale
      qli_at_exit "rm -rf '$dir'"
      QLI_LOCPATH=$dir
    fi
    [ -d "$dir/$name" ] || cp -r /usr/lib/locale/C.utf8 "$dir/$name"
    export LOCPATH=$dir
  fi
  export LANG=$name LC_ALL=$name
}

qli_start_xvfb() {
  command -v Xvfb >/dev/null 2>&1 || qli_die "Xvfb is not installed"
  local dir fdfile log
  qli_scratch dir xvfb
  fdfile=$dir/display
  log=$dir/log
  # -displayfd: the server takes the first free display itself and says which.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fdfile" >"$log" 2>&1 &
  QLI_XVFB_PID=$!
  qli_at_exit "kill $QLI_XVFB_PID 2>/dev/null; wait $QLI_XVFB_PID 2>/dev/null; rm -rf '$dir'"
  local n=0
  while ! grep -q '[0-9]' "$fdfile" 2>/dev/null; do
    if ! kill -0 "$QLI_XVFB_PID" 2>/dev/null; then
      cat "$log" >&2
      qli_die "Xvfb did not start (log above)"
    fi
    n=$((n + 1))
    # Generous: a busy machine may take seconds.
    [ $n -le 1200 ] || qli_die "Xvfb gave no display within 60 s"
    sleep 0.05
  done
  local display
  display=$(tr -dc 0-9 <"$fdfile")
  export DISPLAY=":$display"
}

qli_wine_env() {
  export WINEPREFIX=$1
  export WINEARCH=win32
  # No Mono or Gecko prompts; no menu entries written into the user's home.
  export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
  export WINEDEBUG=${WINEDEBUG:--all}
}

qli_wine_stop() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
  fi
  return 0
}

# The text of a .reg file to the UTF-16LE with BOM and CRLF that regedit
# imports exactly, then imported.
qli_reg_apply() {
  local body=$1 file
  file=$(mktemp /tmp/qli-reg.XXXXXX)
  { printf '\xff\xfe'
    { printf 'Windows Registry Editor Version 5.00\n\n'; cat "$body"; printf '\n'; } |
      sed 's/$/\r/' | iconv -f UTF-8 -t UTF-16LE
  } >"$file" || { rm -f "$file"; qli_die "cannot write $file"; }
  local status=0
  wine regedit /s "Z:${file//\//\\}" >/dev/null 2>&1 || status=$?
  rm -f "$file"
  [ $status -eq 0 ] || qli_die "wine regedit /s failed ($status) for $body"
}

qli_reg_sz_hex() {
  printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | od -An -v -tx1 |
    tr -s ' \n' ',,' | sed 's/^,//; s/,$//'
}

# A scratch folder /tmp/qli-NAME.XXXXXX belongs to the run whose pid and
# start time are in its file "pid". A run that was killed (SIGKILL runs no
# trap) or whose clean-up failed leaves its folder, and perhaps mounts in it:
# the next run unmounts and removes those of runs that are gone. Live runs'
# folders are left alone, and so is a folder with no pid file.
qli_run_id() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # Field 22, the start time; the name in field 2 may hold blanks.
  stat=${stat##*) }
  echo "$1 $(cut -d' ' -f20 <<<"$stat")"
}

qli_run_gone() {
  local owner
  owner=$(cat "$1/pid" 2>/dev/null) || return 1
  case $owner in
    "") return 1 ;;
    *" "*) [ "$(qli_run_id "${owner%% *}")" != "$owner" ] ;;
    # A bare pid, as older runs wrote it.
    *) ! kill -0 "$owner" 2>/dev/null ;;
  esac
}

qli_stale_mounts() {
  local device mount rest dir
  while read -r device mount rest; do
    case $mount in
      /tmp/qli-*.*/*) ;;
      *) continue ;;
    esac
    dir=${mount#/tmp/}
    dir=/tmp/${dir%%/*}
    qli_run_gone "$dir" || continue
    echo "wine-env: unmounting $mount, left by a run that is gone" >&2
    umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null ||
      echo "wine-env: cannot unmount $mount" >&2
  done </proc/mounts
  for dir in /tmp/qli-*.*; do
    [ -d "$dir" ] && qli_run_gone "$dir" || continue
    if grep -q " $dir/" /proc/mounts; then
      echo "wine-env: $dir still has a mount; left in place" >&2
      continue
    fi
    rm -rf "$dir" 2>/dev/null || echo "wine-env: cannot remove $dir" >&2
  done
  return 0
}

# The Windows build the suites run: QLI_BUILD_DIR as it is where given, else
# the win32 preset's, brought up to date every time so that no stale program
# is tested.
qli_win32_build() {
  local top file
  top=$(cd "$QLI_ENV_DIR/../.." && pwd)
  QLI_WIN32_BUILD=${QLI_BUILD_DIR:-$top/build/win32}
  if [ -z "${QLI_BUILD_DIR:-}" ]; then
    local log
    log=$(cd "$top" && { cmake --preset win32 && cmake --build --preset win32 -j"$(nproc)"; } 2>&1) ||
      { tail -n 30 <<<"$log" >&2; qli_die "the win32 build failed"; }
  fi
  for file in "$@"; do
    [ -f "$QLI_WIN32_BUILD/$file" ] || qli_die "no $file in $QLI_WIN32_BUILD"
  done
}

# qli_scratch VAR NAME: a new scratch folder /tmp/qli-NAME.XXXXXX of this run
# in VAR, once what runs that are gone left behind is cleared away. The
# caller removes it on exit (qli_at_exit), after what lives in it is ended.
qli_scratch() {
  # A name of its own: the caller's variable may be called dir too.
  local qli_scratch_dir
  qli_stale_mounts
  qli_scratch_dir=$(mktemp -d "/tmp/qli-$2.XXXXXX") || qli_die "cannot make a scratch folder in /tmp"
  qli_run_id $$ >"$qli_scratch_dir/pid" || qli_die "cannot write $qli_scratch_dir/pid"
  printf -v "$1" '%s' "$qli_scratch_dir"
}

# A drive that fills up: a tmpfs needs root (or the right to mount).
qli_small_drive() {
  local dir=$1 why
  mkdir -p "$dir" || qli_die "cannot make $dir"
  if why=$(mount -t tmpfs -o size=1m,mode=0755 qli-e2e-small "$dir" 2>&1); then
    # A process of the prefix still holding a file there makes it busy:
    # detached then, and gone once that process ends.
    qli_at_exit "umount '$dir' 2>/dev/null || umount -l '$dir'"
    export QLI_SMALL_DRIVE=$dir
  else
    export QLI_SMALL_DRIVE_ERROR="cannot mount a 1 MiB tmpfs on $dir as $(id -un): ${why:-mount failed}"
  fi
}

# The template: one wineboot per Wine version and user, copied for every run.
qli_template_prefix() {
  local version dir
  version=$(wine --version 2>/dev/null) || qli_die "wine does not run"
  # Wine's own fonts (Debian's fonts-wine) where installed: they hold Marlett,
  # without which a box's close button shows a bare "r".
  local fonts=/usr/share/wine/fonts
  [ -f "$fonts/marlett.ttf" ] || fonts=
  dir=/tmp/qli-wine-template-$(id -u)-${version//[^A-Za-z0-9.]/_}-v4${fonts:+-fonts}
  if [ ! -f "$dir/.qli-ready" ]; then
    local lock=$dir.lock
    exec 9>"$lock"
    flock 9
    if [ ! -f "$dir/.qli-ready" ]; then
      rm -rf "$dir" "$dir.new"
      mkdir -p "$dir.new"
      (
        qli_wine_env "$dir.new"
        echo "wine-env: creating the Wine template prefix (once)" >&2
        wineboot -i >"$dir.new.log" 2>&1 ||
          { cat "$dir.new.log" >&2; qli_die "wineboot -i failed"; }
        wineserver -w
        if [ -n "$fonts" ]; then
          cp "$fonts"/*.ttf "$dir.new/drive_c/windows/Fonts/" ||
            qli_die "cannot copy Wine's fonts into the prefix"
        fi
        local body
        body=$(mktemp /tmp/qli-reg-body.XXXXXX)
        cat >"$body" <<'EOF'
[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Software\Wine\Debug]
"RelayInclude"="user32.MessageBoxA;advapi32.RegOpenKeyExA;kernelbase.RegOpenKeyExA;advapi32.RegCloseKey;kernelbase.RegCloseKey;kernel32.CopyFileA;kernelbase.CopyFileA;kernel32.GetFileAttributesA;kernelbase.GetFileAttributesA;kernel32.SetFileAttributesA;kernelbase.SetFileAttributesA;kernel32.DeleteFileA;kernelbase.DeleteFileA;kernel32.MoveFileExA;kernelbase.MoveFileExA;kernel32.CreateFileA;kernelbase.CreateFileA;kernel32.FlushFileBuffers;kernelbase.FlushFileBuffers;kernel32.CloseHandle;kernelbase.CloseHandle;kernel32.Sleep;kernelbase.Sleep;kernel32.CreateMutexA;kernelbase.CreateMutexA;kernel32.OpenMutexA;kernelbase.OpenMutexA;kernel32.WaitForSingleObject;kernelbase.WaitForSingleObject;kernel32.ReleaseMutex;kernelbase.ReleaseMutex;advapi32.OpenProcessToken;kernelbase.OpenProcessToken;advapi32.GetTokenInformation;kernelbase.GetTokenInformation"
EOF
        qli_reg_apply "$body"
        rm -f "$body"
        wineserver -k 2>/dev/null || true
        wineserver -w
      ) || { rm -rf "$dir.new"; flock -u 9; exit 1; }
      rm -f "$dir.new.log"
      touch "$dir.new/.qli-ready"
      mv "$dir.new" "$dir"
    fi
    flock -u 9
    exec 9>&-
  fi
  QLI_TEMPLATE=$dir
}

qli_make_prefix() {
  local dir=$1
  command -v wine >/dev/null 2>&1 || qli_die "wine is not installed"
  [ -n "${DISPLAY:-}" ] || qli_die "no DISPLAY: call qli_start_xvfb first"
  qli_template_prefix
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  # Hard links where the file system allows, for the program files that Wine
  # only ever reads; every other file (registry, .ini, ...) is a real copy,
  # so that no run can change the template.
  if cp -al "$QLI_TEMPLATE" "$dir" 2>/dev/null; then
    find "$dir" -type f ! -iname '*.dll' ! -iname '*.exe' ! -iname '*.nls' \
      ! -iname '*.sys' ! -iname '*.drv' ! -iname '*.vxd' -print0 |
      while IFS= read -r -d '' f; do
        cp --remove-destination "$QLI_TEMPLATE/${f#"$dir"/}" "$f" || exit 1
      done || qli_die "cannot copy the template prefix's files to $dir"
  else
    rm -rf "$dir"
    cp -a "$QLI_TEMPLATE" "$dir" || qli_die "cannot copy the template prefix to $dir"
  fi
  rm -f "$dir/.qli-ready"
  qli_wine_env "$dir"
  # Registered after whatever the caller set up to remove the prefix, so it
  # runs before that: wineserver -k needs the prefix to find its server.
  qli_at_exit "WINEPREFIX='$dir' wineserver -k 2>/dev/null; WINEPREFIX='$dir' wineserver -w 2>/dev/null"
  # A server that stays up between the runs saves its start-up every time.
  # It must not hold the caller's output open, which may be a pipe.
  wineserver -p </dev/null >/dev/null 2>&1 || qli_die "wineserver does not start for $dir"
  wine cmd /c exit >/dev/null 2>&1 || qli_die "wine cannot run a program in $dir"
}

qli_make_prefixes() {
  local dir pids=() k
  qli_make_prefix "$1"
  shift
  [ $# -gt 0 ] || return 0
  local dirs=("$@")
  # The exit step of qli_make_prefix, here (one registered in a subshell is
  # lost), for all of them side by side: each takes a moment.
  local stop=
  for dir in "$@"; do
    stop+="(WINEPREFIX='$dir' wineserver -k 2>/dev/null; WINEPREFIX='$dir' wineserver -w 2>/dev/null) & stopping+=(\$!); "
  done
  qli_at_exit "stopping=(); $stop wait \"\${stopping[@]}\""
  for dir in "${dirs[@]}"; do
    (qli_make_prefix "$dir") &
    pids+=($!)
  done
  for k in "${!pids[@]}"; do
    wait "${pids[$k]}" || qli_die "cannot make the prefix ${dirs[$k]} (above)"
  done
}

# --- Wine as an ordinary user ------------------------------------------------
# Run as root, Wine writes anywhere; only an ordinary Unix user meets the
# rights a folder or a file has (a folder of mode 555 refuses new files with
# error 5). These run Wine as such a user, from a root shell:
#
#   qli_user NAME             the Unix user NAME, made if missing (a system
#                             account without a login shell or a home made);
#                             QLI_USER set
#   qli_user_env DIR          DIR (made, the user's, mode 700) holds the user's
#                             HOME (DIR/home), a fresh prefix (DIR/prefix)
#                             from the user's own template and a copy of this
#                             file (DIR/wine-env.sh, for the user to source
#                             wherever the checkout is); QLI_USER_DIR,
#                             QLI_USER_HOME, QLI_USER_PREFIX set; the prefix's
#                             processes are ended on exit (remove DIR/prefix by
#                             an exit step registered before this call). Every
#                             folder above DIR must let the user pass, and the
#                             DISPLAY (qli_start_xvfb's) must let it connect.
#   qli_user_stop_on_exit DIR...  the user's prefix in each DIR ended on exit,
#                             as qli_user_env does (for qli_user_env run in a
#                             subshell)
#   qli_user_run CMD...       CMD as QLI_USER in its HOME, with its prefix, the
#                             caller's DISPLAY, locale, WINEDEBUG and
#                             WINEDLLOVERRIDES, and nothing else of the
#                             caller's environment; replaces the shell that
#                             calls it, so call it last or in a subshell

qli_user() {
  local name=$1
  command -v useradd >/dev/null 2>&1 || qli_die "useradd is missing (Debian's passwd)"
  command -v runuser >/dev/null 2>&1 || qli_die "runuser is missing (Debian's util-linux)"
  if ! id -u "$name" >/dev/null 2>&1; then
    # Runs started side by side: one makes the user, the others find it.
    (
      flock 8
      id -u "$name" >/dev/null 2>&1 ||
        useradd --system --user-group --no-create-home --home-dir /nonexistent \
          --shell /usr/sbin/nologin "$name"
    ) 8>/tmp/qli-user.lock || qli_die "cannot make the user $name"
  fi
  export QLI_USER=$name
}

qli_user_run() {
  [ -n "${QLI_USER:-}" ] && [ -n "${QLI_USER_PREFIX:-}" ] ||
    qli_die "qli_user_run: call qli_user and qli_user_env first"
  local vars=(PATH=/usr/local/bin:/usr/bin:/bin HOME="$QLI_USER_HOME"
    USER="$QLI_USER" LOGNAME="$QLI_USER" WINEPREFIX="$QLI_USER_PREFIX" WINEARCH=win32
    WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
    WINEDEBUG="${WINEDEBUG:--all}" DISPLAY="${DISPLAY:-}")
  local name
  for name in LANG LC_ALL LOCPATH; do
    [ -z "${!name:-}" ] || vars+=("$name=${!name}")
  done
  # The caller's working folder may be one the user cannot enter.
  exec runuser -u "$QLI_USER" -- env -i -C "$QLI_USER_HOME" "${vars[@]}" "$@"
}

# Connects to DISPLAY as the user and reads the server's answer: 1 is a
# connection accepted (0 refused, 2 asks for authentication).
qli_user_reaches_display() {
  local display=${DISPLAY#:}
  local socket=/tmp/.X11-unix/X${display%%.*}
  (qli_user_run /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(b"l\0\x0b\0\0\0\0\0\0\0\0\0")
sys.exit(0 if s.recv(1) == b"\x01" else 1)' "$socket") 2>/dev/null
}

# qli_user_stop_on_exit DIR...: the processes of the user's prefix in each
# DIR ended on exit, side by side, whatever prefix the variables name by then.
# qli_user_env calls it; a caller that runs qli_user_env in a subshell, where
# that step would be lost, calls it first itself.
qli_user_stop_on_exit() {
  local dir bound stop=
  for dir in "$@"; do
    bound="QLI_USER_HOME='$dir/home' QLI_USER_PREFIX='$dir/prefix'"
    stop+="(($bound qli_user_run wineserver -k); ($bound qli_user_run wineserver -w)) 2>/dev/null & stopping+=(\$!); "
  done
  qli_at_exit "stopping=(); $stop wait \"\${stopping[@]}\""
}

qli_user_env() {
  local dir=$1
  [ -n "${QLI_USER:-}" ] || qli_die "qli_user_env: call qli_user first"
  [ -n "${DISPLAY:-}" ] || qli_die "no DISPLAY: call qli_start_xvfb first"
  mkdir -p "$dir" && chown "$QLI_USER:" "$dir" && chmod 700 "$dir" ||
    qli_die "cannot make $dir for $QLI_USER"
  export QLI_USER_DIR=$dir QLI_USER_HOME=$dir/home QLI_USER_PREFIX=$dir/prefix
  # The stand-in locales of qli_locale are in a folder of ours.
  [ -z "${QLI_LOCPATH:-}" ] || chmod 755 "$QLI_LOCPATH"
  mkdir -p "$QLI_USER_HOME" && chown "$QLI_USER:" "$QLI_USER_HOME" &&
    cp "$QLI_ENV_DIR/wine-env.sh" "$dir/wine-env.sh" && chmod 644 "$dir/wine-env.sh" ||
    qli_die "cannot make $QLI_USER_HOME or $dir/wine-env.sh"
  (qli_user_run /bin/true) 2>/dev/null ||
    qli_die "$QLI_USER cannot reach $dir: a folder above it keeps it out"
  qli_user_reaches_display || qli_die "$QLI_USER cannot connect to the display $DISPLAY"
  # The template and the prefix are made by the user itself: the template is
  # per user id, and Wine refuses a prefix that another user owns.
  (qli_user_run /bin/bash -c 'source "$1" && qli_make_prefix "$2"' _ \
    "$dir/wine-env.sh" "$QLI_USER_PREFIX" </dev/null) ||
    qli_die "cannot make $QLI_USER's prefix in $QLI_USER_PREFIX"
  qli_user_stop_on_exit "$dir"
  # The server of the prefix ended with the shell that made it; one that
  # stays up saves its start-up for every run.
  (qli_user_run wineserver -p </dev/null >/dev/null 2>&1) ||
    qli_die "wineserver does not start for $QLI_USER_PREFIX"
}
