#!/usr/bin/env bash
# A server that trickles: a new jar served at about 250 bytes a second (never
# idle, only slow) gives way to the minimum speed of every transfer (1 KiB/s
# over 60 s, the shipped setting) within about a minute, and the installed jar
# starts. The run's time limit (150 s) would end a loader that waited longer.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_cut_server || exit 1

first_run

# A new jar of another size, large enough that its body trickles.
cp "$JAR" "$work/new.jar"
add_to_jar "$work/new.jar" assets/noise.bin random:200000 || exit 1
cp "$work/new.jar" "$tree/Ardovane.jar"
sign_served /Ardovane.jar || exit 1

# Small answers (handshakes, signatures, probes) pass; the jar's body trickles.
trickle_after 30000 250
: > "$java_log"
: > "$launcher_log"
started=$SECONDS
run_loader trickled "$LOADER" 1
wait_run_end 30
echo "the trickled run took $((SECONDS - started)) s"
check "the loader exits 0" test "$(exit_status trickled)" = 0
check "the jar download gave way" in_order trickled "Проверка лаунчера" "Error while downloading file" "Запуск лаунчера"
check "the installed jar stays" cmp -s "$JAR" "$jar"
check "the launcher was started with it" grep -Fxq "arg: $jar" "$java_log"
check "the launcher started" grep -q "started: java.version=" "$launcher_log"
finish
