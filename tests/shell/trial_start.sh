#!/usr/bin/env bash
# The trial start: `PROGRAM --ardovane-trial` goes as far as the page's
# script in a web view that is never shown, prints "ardovane-trial-ok
# VERSION" as its last line, exits 0, and leaves the player's home and TMPDIR
# as they were. A trial that hangs (its display never answers) ends its whole
# process group once the updater that started it is gone, or once its limit
# and 2 s more have passed.
#
#   trial_start.sh VERSION PROGRAM...   (the plain program, the AppImage)
set -u
version=$1
shift
source "$(dirname "$0")/../lib/xvfb.sh"
start_xvfb || exit 1
work=$(mktemp -d)
trap 'stop_all; rm -rf "$work"' EXIT

for program in "$@"; do
  name=$(basename "$program")
  home=$work/home-$name
  tmp=$work/tmp-$name
  mkdir -p "$home" "$tmp"
  # The window would be mapped within the trial's time if it were shown.
  (while sleep 0.1; do xdotool search --onlyvisible --name 'Ardovane' 2> /dev/null; done) > "$work/seen-$name" &
  watcher=$!
  HOME=$home TMPDIR=$tmp XDG_CACHE_HOME= timeout 60 "$program" --ardovane-trial > "$work/out-$name" 2> "$work/err-$name"
  status=$?
  kill "$watcher" 2> /dev/null
  wait "$watcher" 2> /dev/null
  check "$name: exits 0" test "$status" = 0
  check "$name: its last line is the trial line" \
    test "$(tail -n 1 "$work/out-$name")" = "ardovane-trial-ok $version"
  check "$name: no window was shown" test ! -s "$work/seen-$name"
  check "$name: the home stays empty" test -z "$(ls -A "$home")"
  check "$name: nothing is left in TMPDIR" test -z "$(ls -A "$tmp")"
  if ((failures)); then
    echo "---- stderr of $name"
    tail -n 20 "$work/err-$name"
    ls -laR "$home" "$tmp" | head -40
  fi
done
# A display that takes the connection and never answers holds GTK's start.
silent_display=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$silent_display" <<'PY' &
import socket, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(8)
held = []
while True:
    held.append(server.accept()[0])
PY
display_pid=$!
until python3 -c "import socket; socket.create_connection(('127.0.0.1', $silent_display), 1)" 2> /dev/null; do
  sleep 0.1
done
# running PGID: whether any process of the group is still running.
running_group() { ps -e -o pgid=,stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/ { found = 1 } END { exit !found }'; }
program=$1
for case in "starter gone:30000" "limit:500"; do
  name=${case%%:*}
  sleep 600 &
  starter=$!
  home=$work/hang-home
  mkdir -p "$home"
  # The X display number that makes the connection go to port $silent_display.
  setsid env HOME="$home" TMPDIR="$work" DISPLAY="127.0.0.1:$((silent_display - 6000))" \
    ARDOVANE_TRIAL_HOME="$home/trial" ARDOVANE_TRIAL_WATCH="$starter ${case##*:}" \
    "$program" --ardovane-trial > /dev/null 2> "$work/hang-err" &
  trial=$!
  sleep 1.5
  check "hanging trial ($name): still running after 1.5 s" running_group "$trial"
  [[ $name == "starter gone" ]] && kill "$starter"
  for _ in $(seq 30); do running_group "$trial" || break; sleep 0.1; done
  ! running_group "$trial"
  check "hanging trial ($name): its group is gone within 3 s" test $? = 0
  check "hanging trial ($name): it says why" grep -q "Ardovane Loader trial: .*; the trial ends" "$work/hang-err"
  kill "$starter" 2> /dev/null
  kill -KILL -- "-$trial" 2> /dev/null
  wait "$trial" 2> /dev/null
done
kill "$display_pid"

echo "$failures failed"
((failures == 0))
