#!/usr/bin/env bash
# Second run: runtime and jar are in place from a first run, so nothing is
# downloaded (the jar is asked for once, by the size probe, and the runtime
# archive not at all) and the launcher starts. The launcher ends before 10 s,
# so the content is never hidden.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_server || exit 1

run_loader first "$LOADER" 1
wait_run_end 30
check "the first run exits 0" test "$(exit_status first)" = 0
check "the first run left the jar" test -f "$jar"
before=$(stat -c '%i %Y' "$jar")
: > "$java_log"
: > "$launcher_log"
: > "$state/access.log"

run_loader second "$LOADER" 2
wait_run_end 30
check_second_run second "$jar" "$before"
check "the status sequence of a second run" in_order second \
  "Проверка обновлений" "Проверка Java" "Проверка лаунчера" "Запуск лаунчера"
check "a launcher ending before 10 s leaves the content shown" \
  bash -c "! grep -Fq 'console info: hide:' '$work/second.log'"
finish
