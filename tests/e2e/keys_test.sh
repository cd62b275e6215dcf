#!/usr/bin/env bash
# Keys that change. The local loaders carry the local key and a spare; the
# one-key loader carries another key alone. The next release, the jar and the
# runtime are published signed with that other key first and the spare beside
# it: the loader with the spare updates through the document's "signatures"
# and fetches the jar and the runtime through FILE.<SPARE>.minisig; the
# one-key loader takes the same jar and runtime through FILE.minisig, and its
# AppImage updates through the document's "signature". The release it installs
# carries the local key and the spare but not the other key: once installed it
# refuses a jar signed with the other key alone. Then, for the player whose jar
# is kept under the spare's signature, the one-key loader (which does not carry
# the spare) still refuses a jar signed earlier.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
make_runtime || exit 1
key_id() { sed -n 's/.*public key //p' "$PKI/$1.pub"; }
spare_id=$(key_id spare)
bash "$SOURCE_DIR/tools/publish-release" --appimage "$APPIMAGE_NEXT" --version "$NEXT_VERSION" \
  --secret-key "$PKI/other.key" --secret-key "$PKI/spare.key" --out "$tree" --jre "$work/jre" --jar "$JAR" \
  > /dev/null || exit 1
start_server || exit 1
origin=https://localhost:$PORT

# ---- a key and a spare: everything through the spare's signatures ---------------
mkdir -p "$work/app"
image=$work/app/loader.AppImage
cp "$APPIMAGE_CURRENT" "$image"
run_loader spare "$image" 1
check "spare: the relaunched loader ends" wait_run_end 120
check "spare: the update is installed and the loader relaunched" in_order spare \
  "Проверка обновлений" "Установка обновления" "Перезапуск"
check "spare: the AppImage file is now the next version" cmp -s "$APPIMAGE_NEXT" "$image"
check "spare: the jar and the runtime came with the spare's signatures" \
  test "$(requests GET "/Ardovane.jar.$spare_id.minisig")-$(requests GET "$archive_uri.$spare_id.minisig")" = 1-1
check "spare: the jar is installed, its spare signature kept" \
  bash -c "cmp -s '$JAR' '$jar' && cmp -s '$tree/Ardovane.jar.$spare_id.minisig' '$jar.minisig'"
check "spare: the runtime is installed" test -x "$runtime/bin/java"
check "spare: the launcher started" grep -q "started: java.version=" "$launcher_log"

# ---- one key, as before: the same publication through FILE.minisig ----------------
spare_home=$home spare_jar=$jar
home=$work/home-onekey jar=$work/home-onekey/minecraft/Ardovane/launcher/"Ardovane Launcher.jar"
mkdir -p "$home"
spare_gets=$(requests GET "/Ardovane.jar.$spare_id.minisig")
: > "$launcher_log"
run_loader onekey "$ONEKEY_LOADER" 1
wait_run_end 30
check "one key: the loader exits 0" test "$(exit_status onekey)" = 0
check "one key: the jar is installed under FILE.minisig" \
  bash -c "cmp -s '$JAR' '$jar' && cmp -s '$tree/Ardovane.jar.minisig' '$jar.minisig'"
check "one key: the runtime is installed" test -x "$home/minecraft/Ardovane/java/jre-18.0.2-full.jre/bin/java"
check "one key: no further signature was asked for" \
  test "$(requests GET "/Ardovane.jar.$spare_id.minisig")" = "$spare_gets"
check "one key: the launcher started" grep -q "started: java.version=" "$launcher_log"

# ---- the one-key AppImage updates through the document's "signature" ------------
mkdir -p "$work/app-onekey"
image=$work/app-onekey/loader.AppImage
cp "$APPIMAGE_ONEKEY" "$image"
: > "$launcher_log"
run_loader onekey_update "$image" 1
check "one-key update: the relaunched loader ends" wait_run_end 120
check "one-key update: the update is installed and the loader relaunched" in_order onekey_update \
  "Проверка обновлений" "Установка обновления" "Перезапуск"
check "one-key update: the AppImage file is now the next version" cmp -s "$APPIMAGE_NEXT" "$image"
check "one-key update: the launcher started" grep -q "started: java.version=" "$launcher_log"

# ---- the installed release, built without the other key, refuses it ---------------
# A newer jar signed with the other key alone: no signature of a key the next
# release carries beside it.
cp "$jar.minisig" "$work/kept.minisig"
cp "$JAR" "$work/newer.jar"
add_to_jar "$work/newer.jar" assets/newer.txt "a launcher signed with the retired key" || exit 1
cp "$work/newer.jar" "$tree/Ardovane.jar"
rm -f "$tree/Ardovane.jar.$spare_id.minisig"
sign_served /Ardovane.jar "$PKI/other.key" || exit 1
: > "$launcher_log"
run_loader retired "$image" 1
wait_run_end 60
check "retired key: the loader exits 0" test "$(exit_status retired)" = 0
check "retired key: the jar signed with the other key alone is refused" grep -Fq \
  "status: Failed to verify '$origin/Ardovane.jar': Verify signature error: the signature was made with key $(key_id other), which is none of the carried keys $(key_id minisign), $spare_id" \
  "$work/retired.log"
check "retired key: the installed jar and its signature stay byte for byte" \
  bash -c "cmp -s '$JAR' '$jar' && cmp -s '$work/kept.minisig' '$jar.minisig'"
check "retired key: the launcher started" grep -q "started: java.version=" "$launcher_log"

# ---- never older across the key change -------------------------------------------------
home=$spare_home jar=$spare_jar
installed=$(signed_timestamp "$jar.minisig")
cp "$JAR" "$work/older.jar"
add_to_jar "$work/older.jar" assets/older.txt "the previous launcher" || exit 1
cp "$work/older.jar" "$tree/Ardovane.jar"
SOURCE_DATE_EPOCH=$((installed - 86400)) sign_served /Ardovane.jar "$PKI/other.key" || exit 1
: > "$launcher_log"
run_loader older "$ONEKEY_LOADER" 1
wait_run_end 30
check "older: the loader exits 0" test "$(exit_status older)" = 0
check "older: refused by the time of a signature whose key it does not carry" grep -Fq \
  "status: Failed to verify '$origin/Ardovane.jar': the file is signed at $((installed - 86400)), earlier than the installed one (signed at $installed); the installed file stays" \
  "$work/older.log"
check "older: the installed jar stays byte for byte" cmp -s "$JAR" "$jar"
check "older: the launcher started" grep -q "started: java.version=" "$launcher_log"
finish
