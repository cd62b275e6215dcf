#!/usr/bin/env bash
# No network: after a first run the server is stopped. The update check and
# the size probe fail, and the loader still starts the launcher it has.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_server || exit 1

run_loader first "$LOADER" 1
wait_run_end 30
check "the first run exits 0" test "$(exit_status first)" = 0
stop_server
: > "$java_log"
: > "$launcher_log"

run_loader offline "$LOADER" 1
wait_run_end 30
check "the offline run exits 0" test "$(exit_status offline)" = 0
check "the offline run reaches the launcher start" in_order offline \
  "Проверка обновлений" "Проверка Java" "Проверка лаунчера" "Запуск лаунчера"
check "the private java was called with the jar on disk" \
  grep -Fxq "arg: $jar" "$java_log"
check "the launcher started" grep -q "started: java.version=" "$launcher_log"
finish
