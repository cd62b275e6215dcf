#!/usr/bin/env bash
# The real shell (the bridge probe variant) packed by ardovane_appimage() and
# started from its AppImage on Xvfb: through the FUSE mount and through the
# extraction fallback, with TMPDIR given in unusual forms, it passes the
# packaging check and loads its page with the host's WebKitGTK and the
# bundled libraries; the player's browser, opened by the page, starts in the
# player's directory without the image's variables; TERM to the runtime ends
# it and leaves nothing behind. Environment: IMAGE.
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

start_xvfb || { echo "not ok - Xvfb does not start"; exit 1; }

# The "browser" for https addresses writes down its directory and environment.
mkdir -p "$scratch/home" "$scratch/tmp" "$scratch/player dir" "$scratch/data/applications" "$scratch/config"
ln -s tmp "$scratch/tmp-link"
browser=$scratch/browser.sh
printf '#!/bin/sh\npwd > "%s/opened-cwd"\nenv > "%s/opened-env"\n' "$scratch" "$scratch" > "$browser"
chmod +x "$browser"
printf '[Desktop Entry]\nType=Application\nName=Probe browser\nExec=%s %%u\nMimeType=x-scheme-handler/https;\n' \
  "$browser" > "$scratch/data/applications/probe-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/https=probe-browser.desktop\n' > "$scratch/config/mimeapps.list"

# mode, TMPDIR as the player's shell has it (relative to "player dir")
while read -r mode tmpdir; do
  log=$scratch/$mode.log
  rm -f "$scratch/opened-cwd" "$scratch/opened-env"
  environment=(env TMPDIR="$tmpdir" HOME="$scratch/home" XDG_DATA_HOME="$scratch/data"
    XDG_CONFIG_HOME="$scratch/config" G_MESSAGES_DEBUG=ardovane)
  [[ $mode == extract ]] && environment+=(APPIMAGE_EXTRACT_AND_RUN=1)
  (cd "$scratch/player dir" && exec "${environment[@]}" "$IMAGE" 2> "$log" > /dev/null) &
  runtime=$!
  for _ in $(seq 300); do
    grep -q 'page loaded' "$log" && [[ -s $scratch/opened-env ]] && break
    kill -0 "$runtime" 2> /dev/null || break
    sleep 0.1
  done
  name="$mode, TMPDIR=$tmpdir"
  check "$name: the shell passes the packaging check and loads its page" grep -q 'page loaded' "$log"
  check "$name: no packaging refusal" test -z "$(grep 'not detected as an AppImage' "$log")"
  check "$name: the browser starts in the player's directory" equal "$scratch/player dir" "$(cat "$scratch/opened-cwd" 2> /dev/null)"
  check "$name: the browser gets none of the image's variables" \
    test -s "$scratch/opened-env" -a -z "$(grep -E '^(APPIMAGE|APPDIR|ARGV0|OWD)=' "$scratch/opened-env")"
  kill -TERM "$runtime"
  wait "$runtime"
  check "$name: TERM ends the program and the runtime" test $? -ne 0
  check "$name: nothing is left in TMPDIR" equal "" "$(ls -A "$scratch/tmp")"
  check "$name: no mount is left" test -z "$(grep -F "$scratch/tmp" /proc/mounts)"
  grep -q 'page loaded' "$log" || cat "$log"
done << EOF_CASES
mount $scratch/tmp-link/
extract ../tmp
EOF_CASES

finish
