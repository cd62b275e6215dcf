#!/usr/bin/env bash
# A second start while the launcher of the first runs, once while the first
# loader still waits with its page and once after it has handed its wait to
# the waiter: each second loader shows the locked-jar text, asks the server
# for nothing of the jar, replaces nothing, starts no launcher and exits 0.
# Meanwhile the server offers a newer jar, of another size and signed later;
# the running launcher's jar stays byte for byte.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_server || exit 1
locked="Закройте лаунчер и перезапусите лоадер"

# within SECONDS COMMAND...: COMMAND succeeds within SECONDS.
within() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

first_run
cp "$jar" "$work/installed.jar"
: > "$launcher_log"

run_loader running "$LOADER" 25 &
running=$!
within 30 grep -q "started: java.version=" "$launcher_log" || { echo "the first launcher did not start" >&2; exit 1; }
add_to_jar "$tree/Ardovane.jar" assets/newer.txt "the next launcher" || exit 1
SOURCE_DATE_EPOCH=$(($(signed_timestamp "$jar.minisig") + 60)) sign_served /Ardovane.jar || exit 1
: > "$state/access.log"

run_loader before "$LOADER" 1 &
before=$!
check "the start before the hand-over shows the locked text" within 20 has_status before "$locked"
check "... while the first loader still waits with its page" \
  bash -c "! grep -q 'handing the wait' '$work/running.log'"
check "the first loader hands its wait to the waiter" within 20 grep -q 'handing the wait for launcher' "$work/running.log"
run_loader after "$LOADER" 1
wait "$before" "$running"
wait_run_end 30

check "the first loader's waiter took over" bash -c "! grep -q 'the waiter did not start' '$work/running.log'"
for name in before after; do
  check "$name: the loader exits 0" test "$(exit_status "$name")" = 0
  check "$name: its last status is the locked text" test "$(statuses "$name" | tail -n 1)" = "$locked"
  check "$name: no launcher start" bash -c "! grep -Fq 'status: Запуск лаунчера' '$work/$name.log'"
done
check "one launcher started in all" test "$(grep -c "started: java.version=" "$launcher_log")" = 1
check "neither the jar nor its signature was asked for" \
  test "$(requests GET /Ardovane.jar)-$(requests GET /Ardovane.jar.minisig)" = 0-0
check "the running launcher's jar is unchanged" cmp -s "$work/installed.jar" "$jar"
check "no partial jar was begun" test -z "$(find "$ardovane/launcher" -name '*.ardovane-part')"
finish
