#!/usr/bin/env bash
# The server and its mirror. While the server refuses connections, the
# mirror (the same tree on $MIRROR_PORT) serves a whole run from the current
# AppImage: the update check, the update by blocks, and the relaunched
# version's first run (runtime and jar). Then the server answers 503 to
# everything, and the mirror serves a new jar signed with another key: it is
# refused as it would be from the server, and the launcher starts with the
# player's jar.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
publish "$APPIMAGE_NEXT" "$NEXT_VERSION" || exit 1
start_mirror || exit 1
origin=https://localhost:$PORT
mirror=https://localhost:$MIRROR_PORT

# ---- the server refuses connections ------------------------------------------------
run_copy update "$APPIMAGE_CURRENT"
check "the first loader ends with status 0" test "$(exit_status update)" = 0
check "the update came from the mirror and the relaunched version ran to the launcher" in_order update \
  "Проверка обновлений" "Установка обновления" "Перезапуск" "Проверка обновлений" "Проверка Java" \
  "Загрузка Java" "Установка Java" "Проверка лаунчера" "Загрузка Лаунчера - N%" "Запуск лаунчера"
check "the AppImage file is now the next version" cmp -s "$APPIMAGE_NEXT" "$image"
check "the mirror answered both update checks" test "$(mirror_requests GET "/update/linux/$CURRENT_VERSION")" = 1 \
  -a "$(mirror_requests GET "/update/linux/$NEXT_VERSION")" = 1
release=/releases/$NEXT_VERSION/Ardovane_Loader-$NEXT_VERSION-x86_64.AppImage
check "the mirror served the block index and the blocks" test "$(mirror_requests GET "$release.blocks")" = 1 \
  -a "$(mirror_requests GET "$release")" -ge 1
check "the mirror served the runtime and the jar" test "$(mirror_requests GET "$archive_uri")" = 1 \
  -a "$(mirror_requests GET /Ardovane.jar)" -ge 1
check "the player's jar is the published one" cmp -s "$JAR" "$jar"
check "the diagnostics name the origin that gave no answer and the one that answered" bash -c "
  grep -Fq 'request $origin/update/linux/$CURRENT_VERSION: origin $origin gave no answer' '$work/update.log' &&
  grep -Fq 'request $origin/update/linux/$CURRENT_VERSION: answered by origin $mirror' '$work/update.log' &&
  grep -Fq 'request $origin/Ardovane.jar: answered by origin $mirror' '$work/update.log'"

# ---- the server answers 503; the mirror serves a jar signed with another key -----
start_busy_server || exit 1
cp "$JAR" "$work/new.jar"
add_to_jar "$work/new.jar" assets/new.txt "a jar the key did not sign" || exit 1
cp "$work/new.jar" "$tree/Ardovane.jar"
minisign -G -W -f -p "$work/other.pub" -s "$work/other.key" > /dev/null
sign_served /Ardovane.jar "$work/other.key" || exit 1
: > "$java_log"
: > "$launcher_log"
run_loader second "$image" 1
wait_run_end 60
check "the loader exits 0" test "$(exit_status second)" = 0
# The relaunched version proved itself in the run before: this check reports
# it as installed.
installed="?event=installed&offered=$NEXT_VERSION"
check "the server was asked, with the report of the install, and answered 503" \
  grep -Fq "GET /update/linux/$NEXT_VERSION$installed HTTP/1.1\" 503" "$work/busy-requests"
check "the mirror answered the check: no update" bash -c "
  grep -Fq 'request $origin/update/linux/$NEXT_VERSION$installed: origin $origin answered HTTP 503; asking $mirror' \
    '$work/second.log' && ! grep -Fq 'status: Установка обновления' '$work/second.log'"
check "the jar from the mirror is refused as from the server" \
  grep -Fq "status: Failed to verify '$origin/Ardovane.jar': Verify signature error: the signature was made with key" \
  "$work/second.log"
check "the player's jar is the same byte for byte" cmp -s "$JAR" "$jar"
check "the launcher was started with it" grep -Fxq "arg: $jar" "$java_log"
check "the launcher started" grep -q "started: java.version=" "$launcher_log"
finish
