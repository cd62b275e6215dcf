#!/usr/bin/env bash
# The local AppImage on Debian 13, which no longer ships WebKitGTK 4.0: inside
# a Debian 13 root with a desktop base and no Java (tools/debian13-root), by
# chroot against the reference server on this machine's loopback.
#
#   debian13_test.sh runs     first run (runtime installed, launcher started by
#                             the private Java with the player's directory and
#                             environment), a second run that downloads
#                             nothing, and the shown splash painted
#   debian13_test.sh update   the update 3.4.1 -> 3.4.2 with the relaunch
#   debian13_test.sh prerequisites
#                             the root without GTK 3 and OpenGL ES, then with
#                             an old glibc: clear lines instead of a dynamic
#                             linker error
mode=${1:-runs}
source "$(dirname "$0")/root.sh"
in_private_mounts "$@"
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
removed=()
[[ $mode == prerequisites ]] && removed=('/usr/lib/x86_64-linux-gnu/libgtk-3.so.0*' '/usr/lib/x86_64-linux-gnu/libGLESv2.so.2*')
enter_root "${removed[@]}" || { echo "cannot set up the Debian 13 root" >&2; exit 1; }
[[ $mode == prerequisites ]] || make_root_runtime || exit 1

mkdir -p "$work/app"
image=$work/app/loader.AppImage
java=$runtime/bin/java

# screenshot_when_shown NAME: once run NAME's window is shown, screenshots of
# it (with a compositor, as on a desktop) until one has the splash painted
# (or 60 tries have passed); the last one goes to $ARTEFACTS.
screenshot_when_shown() {
  wait_for_line "$work/$1.log" "service window.show" 60 || return 1
  local id x y attempt shot=${ARTEFACTS:-$work}/debian13-splash.png
  id=$(window_id "Ardovane Loader")
  x=$(xwininfo -id "$id" | awk '/Absolute upper-left X/ {print $4}')
  y=$(xwininfo -id "$id" | awk '/Absolute upper-left Y/ {print $4}')
  mkdir -p "$(dirname "$shot")"
  # The window with a margin of desktop around it.
  for attempt in $(seq 60); do
    import -window root -crop "320x272+$((x - 10))+$((y - 10))" +repage "$shot"
    convert "$shot" txt:- | python3 "$SOURCE_DIR/tests/page/check_pixels.py" 10 10 > "$work/$1.pixels" && break
    sleep 0.3
  done
  echo "screenshot: $shot"
  sed 's/^/    /' "$work/$1.pixels"
  grep -q '^0 failed' "$work/$1.pixels"
}

if [[ $mode == prerequisites ]]; then
  cp "$APPIMAGE_CURRENT" "$image"
  run_in_root missing "$image" 1
  check "a system without GTK 3 and OpenGL ES: the loader does not start" test "$(exit_status missing)" != 0
  check "the player reads that GTK 3 is missing" grep -Fxq \
    "Ardovane Loader needs GTK 3 (libgtk-3.so.0), which this system does not have" "$work/missing.log"
  check "the player reads that OpenGL ES is missing" grep -Fxq \
    "Ardovane Loader needs OpenGL ES (Mesa or the graphics driver) (libGLESv2.so.2), which this system does not have" \
    "$work/missing.log"
  check "no error of the dynamic linker" bash -c "! grep -q 'error while loading shared libraries' '$work/missing.log'"

  mkdir -p "$E2E_ROOT/usr/local/bin"
  printf '#!/bin/sh\necho glibc 2.31\n' > "$E2E_ROOT/usr/local/bin/getconf"
  chmod 0755 "$E2E_ROOT/usr/local/bin/getconf"
  run_in_root old_glibc "$image" 1
  check "a system with glibc 2.31: the loader does not start" test "$(exit_status old_glibc)" != 0
  check "the player reads which glibc is needed and which one the system has" \
    grep -Eq '^Ardovane Loader needs glibc 2\.[0-9]+ or newer; this system has 2\.31$' "$work/old_glibc.log"
  check "nothing was downloaded or started" test ! -e "$home/minecraft"
elif [[ $mode == runs ]]; then
  publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
  start_server || exit 1
  cp "$APPIMAGE_CURRENT" "$image"
  run_in_root first "$image" 12
  wait_run_end 30

  check "the first run exits 0" test "$(exit_status first)" = 0
  check "the status sequence of a first run" in_order first \
    "Проверка обновлений" "Проверка Java" "Загрузка Java - N%" "Установка Java" \
    "Проверка лаунчера" "Загрузка Лаунчера - N%" "Запуск лаунчера"
  check "the private runtime is in place" test -x "$java"
  check "the launcher jar is the published one" cmp -s "$JAR" "$jar"
  launch_call=$(awk '/^call$/ { call = "" ; next } { call = call $0 "\n" } END { printf "%s", call }' "$java_log")
  check "the private java started the jar" equal_text "$(printf 'arg: -jar\narg: %s\n' "$jar")" "$launch_call"
  check "the launcher ran on the private runtime" grep -q "started: java.version=" "$launcher_log"
  check "the launcher works in the directory the player started the loader in" \
    equal_text "$work" "$(cat "$work/java.cwd")"
  check "the launcher gets the environment the loader was started with" \
    same_environment first "$work/java.environ"
  check "no image path reaches the launcher" bash -c "! grep -q '\.mount_' '$work/java.environ'"

  before=$(stat -c '%i %Y' "$jar")
  : > "$java_log"
  : > "$launcher_log"
  : > "$state/access.log"
  run_in_root second "$image" 1
  wait_run_end 30
  check_second_run second "$jar" "$before"

  # The splash as a player sees it, held on its first status by an update
  # server that never answers.
  stop_server
  python3 "$SOURCE_DIR/tests/page/stall_server.py" "$PORT" 60 &
  stall_pid=$!
  xcompmgr > /dev/null 2>&1 &
  compositor_pid=$!
  run_in_root splash "$image" 1 &
  runner=$!
  check "the shown splash has its logo and status text painted" screenshot_when_shown splash
  check "the loader and the engine's helpers load from the image only what it carries" image_mappings_sound
  stop_run_processes
  kill "$stall_pid" "$compositor_pid" 2> /dev/null
  wait "$runner" "$stall_pid" "$compositor_pid"
else
  publish "$APPIMAGE_NEXT" "$NEXT_VERSION" || exit 1
  start_server || exit 1
  cp "$APPIMAGE_CURRENT" "$image"
  run_in_root update "$image" 1
  check "the relaunched loader ends" wait_run_end 120
  check "the first loader ends with status 0" test "$(exit_status update)" = 0
  check "the update is installed and the loader relaunched" in_order update \
    "Проверка обновлений" "Установка обновления" "Перезапуск"
  check "the AppImage file is now the next version" cmp -s "$APPIMAGE_NEXT" "$image"
  check_update_by_blocks update
  check "the relaunched version asked /update/linux/$NEXT_VERSION" \
    test "$(requests GET "/update/linux/$NEXT_VERSION")" = 1
  check "the relaunched loader completes the run" in_order update \
    "Перезапуск" "Проверка обновлений" "Проверка Java" "Установка Java" "Проверка лаунчера" "Запуск лаунчера"
  # The first loader's process watches the relaunched one and ends as it ends.
  check "the relaunched loader exits 0 (the first loader's process ends with its status)" \
    test "$(exit_status update)" = 0
  check "the previous version is gone once the new one proved itself" \
    bash -c "! compgen -G '$work/tmp/ardovane-update-*' > /dev/null && ! compgen -G '$home/.cache/ardovane-update-*' > /dev/null"
  check "the launcher started" grep -q "started: java.version=" "$launcher_log"
  check "the relaunched loader's launcher works in the player's directory" \
    equal_text "$work" "$(cat "$work/java.cwd")"
  check "no .mount_ directory is left behind" bash -c "! compgen -G '$work/tmp/.mount_*' > /dev/null"
fi
finish
