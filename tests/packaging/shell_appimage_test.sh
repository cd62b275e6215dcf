#!/usr/bin/env bash
# The real shell (the bridge probe variant) packed by ardovane_appimage() and
# started from its AppImage on Xvfb: through the FUSE mount and through the
# extraction fallback it passes the packaging check and loads its page with the
# host's WebKitGTK and the bundled libraries; TERM to the runtime ends it and
# leaves nothing behind. Environment: IMAGE.
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

start_xvfb || { echo "not ok - Xvfb does not start"; exit 1; }

mkdir -p "$scratch/home" "$scratch/tmp"
for mode in mount extract; do
  log=$scratch/$mode.log
  if [[ $mode == extract ]]; then
    APPIMAGE_EXTRACT_AND_RUN=1 TMPDIR=$scratch/tmp HOME=$scratch/home G_MESSAGES_DEBUG=ardovane "$IMAGE" 2> "$log" > /dev/null &
  else
    TMPDIR=$scratch/tmp HOME=$scratch/home G_MESSAGES_DEBUG=ardovane "$IMAGE" 2> "$log" > /dev/null &
  fi
  runtime=$!
  for _ in $(seq 300); do
    grep -q 'page loaded' "$log" && break
    kill -0 "$runtime" 2> /dev/null || break
    sleep 0.1
  done
  check "$mode: the shell passes the packaging check and loads its page" grep -q 'page loaded' "$log"
  check "$mode: no packaging refusal" test -z "$(grep 'not detected as an AppImage' "$log")"
  kill -TERM "$runtime"
  wait "$runtime"
  check "$mode: TERM ends the program and the runtime" test $? -ne 0
  check "$mode: nothing is left in TMPDIR" equal "" "$(ls -A "$scratch/tmp")"
  check "$mode: no mount is left" test -z "$(grep -F "$scratch/tmp" /proc/mounts)"
  grep -q 'page loaded' "$log" || cat "$log"
done

finish
