#!/usr/bin/env bash
# Update run: the loader runs from the current AppImage while the server
# offers the next version signed with the compiled-in key. The AppImage file is
# replaced by the next one, the loader relaunches from it, the new version asks
# for its own update path and completes the run.
#
#   update_test.sh [mount|extract]: the AppImage runtime mounts the image with
#   FUSE (where the machine allows it) or extracts it (APPIMAGE_EXTRACT_AND_RUN).
#   Both update by blocks: the signed block index, then a few Range requests
#   for the plain AppImage, and no package download.
#   update_test.sh package: the release is published without block index, so
#   the package is downloaded.
mode=${1:-mount}
source "$(dirname "$0")/lib.sh"
extract=()
[[ $mode == extract ]] && extract=(APPIMAGE_EXTRACT_AND_RUN=1)
start_xvfb || exit 1
if [[ $mode == package ]]; then
  publish_without_blocks "$APPIMAGE_NEXT" "$NEXT_VERSION" || exit 1
else
  publish "$APPIMAGE_NEXT" "$NEXT_VERSION" || exit 1
fi
start_server || exit 1
mkdir -p "$work/app"
image=$work/app/loader.AppImage
cp "$APPIMAGE_CURRENT" "$image"

run_loader update "$image" 1 "${extract[@]}"
# The relaunched loader is a new process: wait for every process of the run.
check "the relaunched loader ends" wait_run_end 120

check "the first loader ends with status 0" test "$(exit_status update)" = 0
check "the update is installed and the loader relaunched" in_order update \
  "Проверка обновлений" "Установка обновления" "Перезапуск"
check "the AppImage file is now the next version" cmp -s "$APPIMAGE_NEXT" "$image"
check "the AppImage keeps its execute bits" test -x "$image"
check "the current version asked /update/linux/$CURRENT_VERSION" \
  test "$(requests GET "/update/linux/$CURRENT_VERSION")" = 1
check "the relaunched version asked /update/linux/$NEXT_VERSION" \
  test "$(requests GET "/update/linux/$NEXT_VERSION")" = 1
release=/releases/$NEXT_VERSION/Ardovane_Loader-$NEXT_VERSION-x86_64.AppImage
if [[ $mode == package ]]; then
  check "the package was downloaded once" test "$(requests GET "$release.tar.gz")" = 1
  check "no block was asked for" test "$(requests GET "$release")" = 0
else
  check_update_by_blocks update
fi
check "the relaunched loader completes the run" in_order update \
  "Перезапуск" "Проверка обновлений" "Проверка Java" "Загрузка Java" "Установка Java" \
  "Проверка лаунчера" "Загрузка Лаунчера - N%" "Запуск лаунчера"
# The first loader's process watched the relaunched one until it proved
# itself, then ended as it ended.
check "the first loader's process ends as the relaunched one (status 0)" test "$(exit_status update)" = 0
check "the new version passed its trial start before the swap" grep -q "update: the trial of" "$work/update.log"
check "the relaunched loader started from the kept tree made before it" \
  bash -c "cat '$children'/*.parent-environ | tr '\\0' '\\n' | grep -q '^APPDIR=$home/.cache/.mount_kept-'"
check "the previous version is gone once the new one proved itself" \
  bash -c "! compgen -G '$work/tmp/ardovane-update-*' > /dev/null && ! compgen -G '$home/.cache/ardovane-update-*' > /dev/null"
check "no version is recorded as failed" test ! -e "$home/.cache/ardovane-failed-versions"
check "the launcher started" grep -q "started: java.version=" "$launcher_log"
check "no .mount_ directory is left behind" bash -c "! compgen -G '$work/tmp/.mount_*' > /dev/null"
finish
