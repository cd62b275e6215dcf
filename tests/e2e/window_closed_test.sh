#!/usr/bin/env bash
# The window closed by the window manager (its close button or Alt+F4: a
# WM_DELETE_WINDOW message) while a large download sends the page progress
# events (one per percent: the percentage only rises). The loader stops using the window and its view, and ends
# with status 0; in the sanitizer build, without any report. The download is
# slowed down so that it is still running. (A window destroyed outright by
# another X client ends any GTK program through the toolkit's X error
# handler; no window manager does that.)
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
mkdir -p "$tree/java"
truncate -s 1G "$tree$archive_uri"
sign_served "$archive_uri" || exit 1
start_cut_server $((4 * 1024 * 1024)) || exit 1

# events_seen: how many progress events the loader has sent so far.
log=$work/closed.log
events_seen() { grep -c 'event downloadProcent' "$log" 2> /dev/null; }

(
  cd "$work" || exit 1
  env HOME="$home" TMPDIR="$work/tmp" G_MESSAGES_DEBUG=ardovane SSL_CERT_FILE="$PKI/ca.pem" \
    ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ARDOVANE_E2E_RUN="$work" timeout 120 "$LOADER" > "$work/closed.out" 2> "$log"
  echo $? > "$work/closed.status"
) &
runner=$!
deadline=$((SECONDS + 90))
until (($(events_seen) >= 5)) || ((SECONDS > deadline)); do sleep 0.2; done
id=$(window_id "Ardovane Loader")
check "progress events flow and the window is there" test -n "$id" -a "$(events_seen)" -ge 5
[[ -n $id ]] && python3 "$SOURCE_DIR/tests/e2e/close_window.py" "$id"
wait "$runner"
check "the loader exits 0" test "$(cat "$work/closed.status")" = 0
check "no sanitizer report" bash -c "! grep -Eq 'AddressSanitizer|LeakSanitizer|runtime error:' '$log'"
check "no critical toolkit message" bash -c "! grep -q 'CRITICAL' '$log'"
finish
