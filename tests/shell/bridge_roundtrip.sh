#!/usr/bin/env bash
# Round trips through the real shell: a probe page calls commands, host
# services and events; the test reads the results from the diagnostics output
# and checks the window's X properties before and after the page shows it.
set -u
program=$1
source "$(dirname "$0")/../lib/xvfb.sh"
start_xvfb || exit 1
work=$(mktemp -d)
log=$work/stderr
# The "browser" for https addresses writes down the address and its environment.
mkdir -p "$work/data/applications" "$work/config"
browser=$work/browser.sh
printf '#!/bin/sh\necho "$1" > "%s/opened"\nenv > "%s/opened-env"\n' "$work" "$work" >"$browser"
chmod +x "$browser"
printf '[Desktop Entry]\nType=Application\nName=Probe browser\nExec=%s %%u\nMimeType=x-scheme-handler/https;\n' \
  "$browser" >"$work/data/applications/probe-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/https=probe-browser.desktop\n' >"$work/config/mimeapps.list"
HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config ARDOVANE_PROBE_MARK=start \
  G_MESSAGES_DEBUG=ardovane "$program" 2>"$log" &
program_pid=$!

wait_for_line "$log" "READY" 30 || exit 1
id=$(window_id "Ardovane Loader")
check "the window exists" test -n "$id"
check "the window is not mapped before the page asks" \
  bash -c "xwininfo -id $id | grep -q 'Map State: IsUnMapped'"
result() { grep -o "RESULT $1 .*" "$log" | head -n 1; }
check "a command answers its value" test "$(result archfinder)" = 'RESULT archfinder ok "x86_64"'
check "an unknown command answers the not-found text" \
  test "$(result unknown)" = 'RESULT unknown err "command nothing not found"'
check "a null argument answers the type error" \
  test "$(result nullpath)" = 'RESULT nullpath err "invalid args `path` for command `getfilesize`: invalid type: null, expected a string"'
check "a missing argument answers the missing-key text" \
  test "$(result missingurl)" = 'RESULT missingurl err "invalid args `url` for command `download`: command download missing required key url"'
check "two listeners are called newest first" \
  test "$(result listeners)" = 'RESULT listeners ok ["second:5","first"]'
check "an answer after a throwing listener still settles" \
  test "$(result throwing)" = 'RESULT throwing ok null'
check "the throw goes to the console" grep -Fq "console error: Error: listener failed" "$log"
check "navigation to another origin is refused" \
  test "$(result navigation)" = 'RESULT navigation ok "ardovane://localhost"'

for _ in $(seq 50); do [ -s "$work/opened-env" ] && break; sleep 0.1; done
check "a new window for a web address opens in the browser" \
  test "$(cat "$work/opened" 2>/dev/null)" = "https://example.invalid/news"
check "the browser gets the loader's start environment" grep -qx "ARDOVANE_PROBE_MARK=start" "$work/opened-env"
check "the browser gets none of the engine's options" \
  bash -c "! grep -Eq '^(JSC_useJIT|GDK_GL|WEBKIT_DISABLE_DMABUF_RENDERER)=' '$work/opened-env'"

wait_for_line "$log" "SHOWN" 30 || exit 1
sleep 0.5
info=$(xwininfo -id "$id")
props=$(xprop -id "$id")
check "the window is mapped once the page asks" grep -q 'Map State: IsViewable' <<<"$info"
check "inner size 300 x 252" bash -c "grep -q 'Width: 300' <<<'$info' && grep -q 'Height: 252' <<<'$info'"
check "minimum size hint 300 x 252" grep -q 'program specified minimum size: 300 by 252' <<<"$props"
check "maximum size hint 300 x 252" grep -q 'program specified maximum size: 300 by 252' <<<"$props"
check "no decorations (motif hints)" grep -Eq '_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0' <<<"$props"
check "skip-taskbar hint" grep -q '_NET_WM_STATE_SKIP_TASKBAR' <<<"$props"
check "a refused window operation answers a refusal" grep -q 'RESULT decorations err' "$log"

echo "$failures failed"
((failures == 0)) || { cat "$log"; exit 1; }
