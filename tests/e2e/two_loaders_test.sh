#!/usr/bin/env bash
# A player double-clicks: two loaders start 0.7 s apart on one fresh home
# against a slow server (the runtime archive takes about two seconds). One
# installs the runtime while the other waits for that install. Both
# exit 0, the runtime and the jar on disk are whole (the published bytes),
# one launcher starts while the other loader, finding it running, shows the
# locked-jar text, and no partial file or work directory is left.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
make_runtime || exit 1
head -c $((6 * 1024 * 1024)) /dev/urandom > "$work/jre/lib/modules"
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_cut_server $((3 * 1024 * 1024)) || exit 1

# The launchers stay long enough for the later loader's check to find one.
run_loader one "$LOADER" 12 &
first=$!
sleep 0.7
run_loader two "$LOADER" 12 &
second=$!
wait "$first" "$second"
wait_run_end 60

check "the first loader exits 0" test "$(exit_status one)" = 0
check "the second loader exits 0" test "$(exit_status two)" = 0
for name in one two; do
  check "loader $name reaches the launcher check" in_order "$name" "Проверка Java" "Проверка лаунчера"
done
check "one loader starts the launcher, the other shows the locked text" test "$(
  for name in one two; do statuses "$name" | tail -n 1; done | sort | tr '\n' '|'
)" = "Закройте лаунчер и перезапусите лоадер|Запуск лаунчера|"
check "the runtime is whole: the published tree byte for byte (and its kept signature)" \
  diff -r -x runtime.minisig "$work/jre" "$runtime"
check "the jar is the published one" cmp -s "$JAR" "$jar"
check "one launcher started" test "$(grep -c "started: java.version=" "$launcher_log")" = 1
# Both find no runtime, but the Java directory's lock lets one install it
# while the other waits for that install and uses it.
check "the runtime archive is downloaded once" test "$(requests GET "$archive_uri")" = 1
check "one loader shows the runtime's download" test "$(
  for name in one two; do in_order "$name" "Загрузка Java - N%" 2> /dev/null && echo "$name"; done | wc -l
)" = 1
check "no partial file or work directory is left" \
  test -z "$(find "$ardovane" -name '.*.ardovane-part' -o -name '.ardovane-unzip-*')"
finish
