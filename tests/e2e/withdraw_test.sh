#!/usr/bin/env bash
# A withdrawn release: $CURRENT_VERSION and then $NEXT_VERSION are published,
# and $NEXT_VERSION is withdrawn with tools/publish-release --withdraw. A
# loader at $NEXT_VERSION goes back to $CURRENT_VERSION (the update by
# blocks, the trial, the relaunch) and starts the launcher; the relaunched
# $CURRENT_VERSION stays. Then a withdrawal signed with another key moves a
# loader at $NEXT_VERSION nowhere.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
bash "$SOURCE_DIR/tools/publish-release" --appimage "$APPIMAGE_NEXT" --version "$NEXT_VERSION" \
  --secret-key "$PKI/minisign.key" --out "$tree" > /dev/null || exit 1
bash "$SOURCE_DIR/tools/publish-release" --withdraw "$NEXT_VERSION" --secret-key "$PKI/minisign.key" \
  --out "$tree" > /dev/null || exit 1
start_server || exit 1

mkdir -p "$work/app"
image=$work/app/loader.AppImage
cp "$APPIMAGE_NEXT" "$image"
run_loader back "$image" 1
check "the relaunched loader ends" wait_run_end 120
check "the loader at $NEXT_VERSION exits 0" test "$(exit_status back)" = 0
check "the AppImage file is $CURRENT_VERSION again" cmp -s "$APPIMAGE_CURRENT" "$image"
check "it went back through the trial" grep -q "update: the trial of version $CURRENT_VERSION passed" "$work/back.log"
check "the relaunched $CURRENT_VERSION asked for its update once and completed the run" in_order back \
  "Проверка обновлений" "Установка обновления" "Перезапуск" "Проверка обновлений" "Проверка Java" \
  "Проверка лаунчера" "Запуск лаунчера"
check "the relaunched $CURRENT_VERSION stayed: one install in the run" \
  test "$(statuses back | grep -cFx "Установка обновления")" = 1
check "each version asked once" test \
  "$(requests GET "/update/linux/$NEXT_VERSION") $(requests GET "/update/linux/$CURRENT_VERSION")" = "1 1"
check "the launcher started" grep -q "started: java.version=" "$launcher_log"

# The same withdrawal, signed with another key.
minisign -G -W -p "$work/other.pub" -s "$work/other.key" > /dev/null || exit 1
printf 'withdraw %s for %s' "$NEXT_VERSION" "$CURRENT_VERSION" > "$work/withdrawal"
minisign -S -s "$work/other.key" -m "$work/withdrawal" -x "$work/withdrawal.minisig" > /dev/null || exit 1
python3 - "$tree/update/latest.json" "$work/withdrawal.minisig" <<'PYTHON' || exit 1
import base64, json, sys
path, signature = sys.argv[1:]
document = json.load(open(path))
document["withdrawn"]["signature"] = base64.b64encode(open(signature, "rb").read()).decode()
json.dump(document, open(path, "w"), indent=2)
PYTHON
: > "$launcher_log"
run_copy forged "$APPIMAGE_NEXT"
check "with a forged withdrawal the loader at $NEXT_VERSION exits 0" test "$(exit_status forged)" = 0
check "it stays at $NEXT_VERSION" cmp -s "$APPIMAGE_NEXT" "$image"
check "it says why" grep -q "update: the withdrawal of version $NEXT_VERSION for $CURRENT_VERSION is not signed" \
  "$work/forged.log"
check "it installs nothing and starts the launcher" in_order forged \
  "Проверка обновлений" "Проверка Java" "Проверка лаунчера" "Запуск лаунчера"
check "no install was tried" bash -c "! grep -Fq 'status: Установка обновления' '$work/forged.log'"
check "the launcher started" grep -q "started: java.version=" "$launcher_log"
finish
