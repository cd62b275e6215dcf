#!/usr/bin/env bash
# The AppImage runtime under what its parent passes on (ignored and blocked
# signals, an ignored SIGCHLD), under SIGKILL of its processes, and with a
# temporary directory that does not allow running programs. Environment:
# RUNTIME, PACK, LOADER_STANDIN (starts its argument like the loader starts
# the launcher).
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

# AppRun writes down the signal settings it got, then hands over to the
# loader stand-in, which starts the "launcher". Shell built-ins only, so
# that the lines are the shell's own settings. With "sleep FILE" it writes
# its pid to FILE and waits to be killed.
appdir=$scratch/AppDir
mkdir -p "$appdir/usr/share"
head -c 300000 /dev/urandom > "$appdir/usr/share/data.bin"
cat > "$appdir/AppRun" << 'APPRUN'
#!/bin/sh
if [ "${1:-}" = sleep ]; then
  echo $$ > "$2.tmp" && mv "$2.tmp" "$2"
  while :; do sleep 0.1; done
fi
while IFS= read -r line; do case $line in Sig[IB]*) echo "apprun $line";; esac; done < /proc/$$/status
exec "$LOADER_STANDIN" "$LAUNCHER"
APPRUN
chmod 0755 "$appdir/AppRun"
image=$scratch/Signals-x86_64.AppImage
bash "$PACK" "$RUNTIME" "$appdir" "$image" || { echo "not ok - pack-appimage failed"; exit 1; }

export LAUNCHER=$scratch/launcher
cat > "$LAUNCHER" << 'LAUNCHER'
#!/bin/sh
while IFS= read -r line; do case $line in Sig[IB]*) echo "launcher $line";; esac; done < /proc/$$/status
echo "launcher APPIMAGE=${APPIMAGE-unset} APPDIR=${APPDIR-unset} ARGV0=${ARGV0-unset} OWD=${OWD-unset}"
exit 7
LAUNCHER
chmod 0755 "$LAUNCHER"
export LOADER_STANDIN

tmp=$scratch/tmp
mkdir -p "$tmp"

# parent.py STATE COMMAND...: runs COMMAND with the signal settings of a
# parent in STATE (none, hup, int+quit, term-blocked, chld).
cat > "$scratch/parent.py" << 'PYTHON'
import os, signal, sys
state, argv = sys.argv[1], sys.argv[2:]
for number in (signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT):  # Python's own settings
    signal.signal(number, signal.SIG_DFL)
if state == "hup":
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
elif state == "int+quit":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)
elif state == "term-blocked":
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
elif state == "chld":
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
os.execv(argv[0], argv)
PYTHON

# image_processes: pids of processes still running the image file (the
# runtime or its FUSE server).
image_processes() {
  find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/exe' -lname "$image" 2> /dev/null | cut -d/ -f3 | sort -n
}

leftovers() { ls -A "$tmp"; grep -F "$tmp" /proc/mounts; }

# --- what the parent passes on ----------------------------------------------------
# SigIgn bits: HUP 0x1, INT 0x2, QUIT 0x4. AppRun and the launcher keep what
# the parent ignored, but SIGCHLD; nothing stays blocked.
modes=(extract)
fuse_usable && modes=(fuse extract)
for mode in "${modes[@]}"; do
  while read -r state ignored; do
    environment=(env TMPDIR="$tmp")
    [[ $mode == extract ]] && environment+=(APPIMAGE_EXTRACT_AND_RUN=1)
    output=$("${environment[@]}" timeout -k 5 30 python3 "$scratch/parent.py" "$state" "$image" 2>&1)
    status=$?
    name="$mode, parent $state"
    check "$name: the launcher's status comes back within the time limit" equal 7 "$status"
    expected="apprun SigBlk:	0000000000000000
apprun SigIgn:	$ignored
launcher SigBlk:	0000000000000000
launcher SigIgn:	$ignored
launcher APPIMAGE=unset APPDIR=unset ARGV0=unset OWD=unset"
    check "$name: signal settings of AppRun and the launcher, the launcher's environment" equal "$expected" "$output"
    check "$name: nothing is left in TMPDIR" equal "" "$(leftovers)"
    check "$name: no runtime or server is left" equal "" "$(image_processes)"
  done << 'STATES'
none 0000000000000000
hup 0000000000000001
int+quit 0000000000000006
term-blocked 0000000000000000
chld 0000000000000000
STATES
done

# --- SIGKILL -----------------------------------------------------------------------
# start_sleeping MODE: starts the image in a session of its own (so its
# process group can be killed), waits until AppRun runs, and sets runtime,
# apprun and server (the FUSE server, or empty).
start_sleeping() {
  local mode=$1 marker=$scratch/apprun.pid
  rm -f "$marker"
  if [[ $mode == extract ]]; then
    TMPDIR=$tmp APPIMAGE_EXTRACT_AND_RUN=1 setsid "$image" sleep "$marker" > /dev/null 2>&1 &
  else
    TMPDIR=$tmp setsid "$image" sleep "$marker" > /dev/null 2>&1 &
  fi
  runtime=$!
  for _ in $(seq 100); do [[ -s $marker ]] && break; sleep 0.1; done
  apprun=$(cat "$marker")
  server=$(image_processes | grep -vx "$runtime" || true)
}

# running PID: the process exists and is no zombie.
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2> /dev/null) || return 1
  [[ ${stat##*) } != Z* ]]
}

# gone PID...: waits up to 5 s until none of the processes runs.
gone() {
  local pid
  for _ in $(seq 50); do
    for pid in "$@"; do running "$pid" && break; pid=; done
    [[ -z $pid ]] && return 0
    sleep 0.1
  done
  return 1
}

# normal_start: a plain start of the image with the launcher, which sweeps.
normal_start() { TMPDIR=$tmp timeout -k 5 30 "$image" > /dev/null 2>&1; }

kill_case() {
  local mode=$1 what=$2
  start_sleeping "$mode"
  case $what in
    runtime) kill -KILL "$runtime" ;;
    server) kill -KILL "$server"; kill -TERM "$runtime" ;; # then AppRun ends and the runtime cleans up
    "server and group") kill -KILL "$server"; gone "$server"; kill -KILL -- "-$runtime" ;;
    group) kill -KILL -- "-$runtime" ;;
  esac
  wait "$runtime" 2> /dev/null
  kill -KILL "$apprun" 2> /dev/null
  gone "$runtime" "$apprun" "$server"
  sleep 0.3 # AppRun's last sleep, which holds the directory's lock too
  normal_start
  check "$mode, kill -9 of the $what, then a normal start: no .mount_ entry and no mount remain" equal "" "$(leftovers)"
  check "$mode, kill -9 of the $what: no runtime or server is left" equal "" "$(image_processes)"
}
if fuse_usable; then
  for what in runtime server "server and group" group; do kill_case fuse "$what"; done
fi
for what in runtime group; do kill_case extract "$what"; done

# Never touched: another user's directory, and directories that are in use:
# a live mount and an extracted tree whose runtime was killed but whose
# application still runs.
mkdir -p "$tmp/.mount_Otheruser/usr"
chown -R 65534:65534 "$tmp/.mount_Otheruser" 2> /dev/null
chmod 0755 "$tmp/.mount_Otheruser"
live=()
for mode in "${modes[@]}"; do
  start_sleeping "$mode"
  [[ $mode == extract ]] && kill -KILL "$runtime" && wait "$runtime" 2> /dev/null
  live+=("$apprun:$runtime:$(tr '\0' '\n' < /proc/"$apprun"/environ | sed -n 's/^APPDIR=//p')")
done
before=$(ls -A "$tmp" | sort)
normal_start
check "a normal start leaves the live ones and another user's alone" equal "$before" "$(ls -A "$tmp" | sort)"
if [[ $(stat -c %u "$tmp/.mount_Otheruser") != "$(id -u)" ]]; then
  check "another user's directory keeps its content" test -d "$tmp/.mount_Otheruser/usr"
fi
for entry in "${live[@]}"; do
  apprun=${entry%%:*}
  rest=${entry#*:}
  check "a live image still reads its files after the sweep (${rest#*:})" test -f "${rest#*:}/usr/share/data.bin"
  kill -TERM "${rest%%:*}" 2> /dev/null
  kill -KILL "$apprun" 2> /dev/null
  gone "$apprun" "${rest%%:*}"
done
sleep 0.3
rm -rf "$tmp/.mount_Otheruser"
normal_start
check "once they ended, a normal start removes what they left" equal "" "$(leftovers)"

# --- a temporary directory that does not allow running programs ------------------
if [[ $(id -u) == 0 ]] && unshare -m true 2> /dev/null; then
  mkdir -p "$scratch/noexec" "$scratch/run"
  noexec_run() {
    unshare -m sh -c 'mount -t tmpfs -o noexec tmpfs "$1" && shift && exec env "$@"' sh "$scratch/noexec" \
      "$@" TMPDIR="$scratch/noexec" APPIMAGE_EXTRACT_AND_RUN=1 "$image" 2>&1
  }
  noexec_run XDG_RUNTIME_DIR="$scratch/run" > /dev/null
  check "noexec TMPDIR: extraction falls back to XDG_RUNTIME_DIR" test $? -eq 7
  check "noexec TMPDIR: nothing is left in XDG_RUNTIME_DIR" equal "" "$(ls -A "$scratch/run")"
  output=$(noexec_run -u XDG_RUNTIME_DIR XDG_CACHE_HOME="$scratch/run")
  check "noexec TMPDIR: or to the cache directory" test $? -eq 7
  output=$(noexec_run -u XDG_RUNTIME_DIR -u XDG_CACHE_HOME HOME=/nonexistent)
  status=$?
  check "noexec TMPDIR, no other place: status 1" equal 1 "$status"
  check "noexec TMPDIR, no other place: says what to change" contains "$output" "Set TMPDIR to such a directory"
else
  echo "# skipped: a noexec TMPDIR needs root and unshare"
fi

finish
