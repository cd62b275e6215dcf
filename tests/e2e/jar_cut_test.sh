#!/usr/bin/env bash
# The launcher jar grows on the server, and its download breaks off half-way:
# the jar of the first run stays whole and the launcher starts with it; the
# partial file is kept beside it for the next run.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_cut_server || exit 1

first_run
check "the first run installed the published jar" cmp -s "$JAR" "$jar"

# A new jar of another size: the old one plus 2 MiB stored, cut at half.
add_to_jar "$tree/Ardovane.jar" assets/padding.bin random:$((2 * 1024 * 1024)) || exit 1
# Signed anew, as the operator publishes it (the signature names its length).
sign_served /Ardovane.jar || exit 1
new_size=$(stat -c %s "$tree/Ardovane.jar")
cut_after $((new_size / 2))
: > "$launcher_log"
: > "$java_log"

run_loader cut "$LOADER" 1
wait_run_end 30
check "the run exits 0" test "$(exit_status cut)" = 0
check "the broken download is shown, then the launcher starts" in_order cut \
  "Проверка лаунчера" "Загрузка Лаунчера - N%" "Error while downloading file" "Запуск лаунчера"
check "the jar of the first run is whole" cmp -s "$JAR" "$jar"
check "the launcher was started with that jar" grep -Fxq "arg: $jar" "$java_log"
check "the launcher started" grep -q "started: java.version=" "$launcher_log"
partial="$ardovane/launcher/.Ardovane Launcher.jar.ardovane-part"
check "the partial file is kept beside the jar" test -s "$partial"
check "it holds less than the new jar" test "$(stat -c %s "$partial")" -lt "$new_size"
finish
