#!/usr/bin/env bash
# The trial start: `PROGRAM --ardovane-trial` goes as far as the page's
# script in a web view that is never shown, prints "ardovane-trial-ok
# VERSION" as its last line, exits 0, and leaves the player's home and TMPDIR
# as they were.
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
echo "$failures failed"
((failures == 0))
