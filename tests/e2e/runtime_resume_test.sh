#!/usr/bin/env bash
# The runtime archive breaks off at about 90 % on a first run: the run shows
# the error, the launcher cannot start without Java, its text stays and the
# loader exits 1. The next run asks nginx for the rest (a 206 for a range
# from where the partial file ends), shows percentages of the whole archive,
# installs the runtime and starts the launcher.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
make_runtime || exit 1
head -c $((4 * 1024 * 1024)) /dev/urandom > "$work/jre/lib/modules"
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_cut_server || exit 1
archive_size=$(stat -c %s "$tree$archive_uri")
cut_after $((archive_size * 9 / 10))

run_loader first "$LOADER" 1
wait_run_end 60
partial=$java_dir/.java-ardovane.zip.ardovane-part
check "the first run exits 1: the launcher could not start" test "$(exit_status first)" = 1
check "the broken download is shown" in_order first \
  "Загрузка Java" "Загрузка Java - N%" "Error while downloading file" "Проверка лаунчера" "Запуск лаунчера"
last=$(statuses first | tail -n 1)
check "the start error stays as the last status" test "${last#Ошибка при запуске: }" != "$last"
check "no archive is in place" test ! -e "$java_dir/java-ardovane.zip"
partial_size=$(stat -c %s "$partial" 2> /dev/null || echo 0)
check "the partial file holds most of the archive" test "$partial_size" -gt $((archive_size * 8 / 10))

cut_after 0
run_loader second "$LOADER" 1
wait_run_end 30
check "the second run exits 0" test "$(exit_status second)" = 0
check "nginx answered the whole archive, then the rest with a 206" \
  equal_text "$(printf '200\n206')" "$(logged "$archive_uri" status)"
check "the rest starts where the partial file ended" \
  equal_text "bytes=$partial_size-" "$(logged "$archive_uri" range | tail -n 1)"
first_percent=$(statuses second | sed -n 's/^Загрузка Java - \([0-9]*\)%$/\1/p' | head -n 1)
check "the percentages count the whole archive: the first is $((partial_size * 100 / archive_size))" \
  test "${first_percent:-0}" = $((partial_size * 100 / archive_size))
check "the runtime is in place" test -x "$java_dir/jre-18.0.2-full.jre/bin/java"
check "no partial file is left" test ! -e "$partial"
check "the launcher started" grep -q "started: java.version=" "$launcher_log"
finish
