#!/usr/bin/env bash
# First run on a machine with neither the private Java runtime nor the
# launcher: the loader downloads and installs both, starts the launcher with
# the private runtime, hides its content while the launcher runs longer than
# 10 s, and exits 0. Also checks every request nginx logged.
#
#   first_run_test.sh [plain|appimage]: the program as built, or the local
#   AppImage (which carries its own web engine).
mode=${1:-plain}
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_server || exit 1
program=$LOADER
if [[ $mode == appimage ]]; then
  mkdir -p "$work/app"
  program=$work/app/loader.AppImage
  cp "$APPIMAGE_CURRENT" "$program"
fi

run_loader first "$program" 12
wait_run_end 30

check "the loader exits 0" test "$(exit_status first)" = 0
check "the status sequence of a first run" in_order first \
  "Проверка обновлений" "Проверка Java" "Загрузка Java" "Загрузка Java - N%" "Установка Java" \
  "Проверка лаунчера" "Загрузка Лаунчера - N%" "Запуск лаунчера"
check "Java download progress ends at 100%" has_status first "Загрузка Java - 100%"
check "launcher download progress ends at 100%" has_status first "Загрузка Лаунчера - 100%"
check "no update is installed when the server has the same version" \
  bash -c "! grep -Fq 'status: Установка обновления' '$work/first.log'"
check "the content hides while the launcher runs past 10 s" grep -Fq "console info: hide: true" "$work/first.log"

java=$ardovane/java/jre-18.0.2-full.jre/bin/java
check "the private runtime is in place" test -x "$java"
check "the runtime tree has mode 0755" \
  equal_text "755 755 755 755" "$(mode_of "$ardovane/java/jre-18.0.2-full.jre/") $(mode_of "$ardovane/java/jre-18.0.2-full.jre/bin") $(mode_of "$java") $(mode_of "$ardovane/java/jre-18.0.2-full.jre/lib/data.txt")"
check "the runtime archive is removed after extraction" test ! -e "$ardovane/java/java-ardovane.zip"
check "the launcher jar is the published one" cmp -s "$JAR" "$jar"

# The wrapper logs each call as "call" and one "arg: ..." line per argument.
launch_call=$(awk '/^call$/ { call = "" ; next } { call = call $0 "\n" } END { printf "%s", call }' "$java_log")
check "the private java got -jar and the jar path as two arguments" \
  equal_text "$(printf 'arg: -jar\narg: %s\n' "$jar")" "$launch_call"
check "the launcher ran on the private runtime" grep -q "started: java.version=" "$launcher_log"

# What nginx saw.
check "the update check asks /update/linux/$CURRENT_VERSION" test "$(requests GET "/update/linux/$CURRENT_VERSION")" -ge 1
check "the runtime archive is fetched once" test "$(requests GET "$archive_uri")" = 1
check "the jar is fetched once (no size probe: there is no local jar)" test "$(requests GET /Ardovane.jar)" = 1
check "no request uses HEAD" test "$(access_log | grep -c '"method":"HEAD"')" = 0
check "jar and runtime requests carry User-Agent VorlinAgent/1.0.0 and Accept */*" \
  python3 -c '
import json, sys
entries = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
transfers = [e for e in entries if e["uri"] in ("/Ardovane.jar", "/java/jre18.0.2+10-linux-amd64-full.zip")]
bad = [e for e in transfers if e["user_agent"] != "VorlinAgent/1.0.0" or e["accept"] != "*/*" or e["method"] != "GET"]
sys.exit(1 if not transfers or bad else 0)' "$state/access.log"
finish
