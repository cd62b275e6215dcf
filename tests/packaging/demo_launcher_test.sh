#!/usr/bin/env bash
# The demo launcher jar: without a display it prints and exits 0 at once; on
# an X display it shows its window for ARDOVANE_DEMO_SECONDS and exits 0.
# Environment: JAR, JAVA.
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

marker=$scratch/marker
output=$(env -u DISPLAY -u WAYLAND_DISPLAY ARDOVANE_DEMO_MARKER="$marker" "$JAVA" -jar "$JAR" one two 2>&1)
check "headless: exits 0" test $? -eq 0
check "headless: says it is the launcher" contains "$output" "Ardovane launcher (demo) started:"
check "headless: names the arguments" contains "$output" "arguments=one two"
check "headless: says there is no display" contains "$output" "no display"
java_home=$("$JAVA" -XshowSettings:properties -version 2>&1 | sed -n 's/^ *java.home = //p')
check "the marker names the Java runtime that started it" contains "$(cat "$marker")" "java.home=$java_home "

if [[ ! -e $java_home/lib/libawt_xawt.so ]]; then
  echo "# skipped the window: $java_home has no desktop libraries"
  finish
  exit
fi
start_xvfb || { echo "not ok - Xvfb does not start"; exit 1; }

ARDOVANE_DEMO_SECONDS=4 "$JAVA" -jar "$JAR" > "$scratch/out" 2>&1 &
launcher=$!
window=
for _ in $(seq 80); do
  window=$(xwininfo -root -tree 2> /dev/null | grep -F '"Ardovane Launcher"')
  [[ -n $window ]] && break
  sleep 0.1
done
check "display: the window \"Ardovane Launcher\" appears" test -n "$window"
wait "$launcher"
check "display: exits 0 after its time" test $? -eq 0
check "display: the window is gone afterwards" test -z "$(xwininfo -root -tree 2> /dev/null | grep -F '"Ardovane Launcher"')"
check "display: no window error" test -z "$(grep 'cannot open a window' "$scratch/out")"

finish
