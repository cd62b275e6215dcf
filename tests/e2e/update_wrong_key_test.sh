#!/usr/bin/env bash
# Update signed with another key: the install is refused, the current AppImage
# stays byte for byte, and the run goes on to start the launcher.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
minisign -G -W -p "$work/other.pub" -s "$work/other.key" > /dev/null || exit 1
publish "$APPIMAGE_NEXT" "$NEXT_VERSION" "$work/other.key" || exit 1
start_server || exit 1
mkdir -p "$work/app"
image=$work/app/loader.AppImage
cp "$APPIMAGE_CURRENT" "$image"

run_loader wrongkey "$image" 1
wait_run_end 60

check "the loader exits 0" test "$(exit_status wrongkey)" = 0
check "the install was tried" has_status wrongkey "Установка обновления"
check "no relaunch" bash -c "! grep -Fq 'status: Перезапуск' '$work/wrongkey.log'"
check "no second loader process was started" bash -c "! grep -q ' loader.AppImage ' '$work/wrongkey.reaped'"
check "the AppImage file is unchanged" cmp -s "$APPIMAGE_CURRENT" "$image"
check "the run goes on to the launcher" in_order wrongkey \
  "Проверка обновлений" "Установка обновления" "Проверка Java" "Проверка лаунчера" "Запуск лаунчера"
check "only the current version asked for updates" \
  test "$(requests GET "/update/linux/$NEXT_VERSION") $(requests GET "/update/linux/$CURRENT_VERSION")" = "0 1"
check "the launcher started" grep -q "started: java.version=" "$launcher_log"
finish
