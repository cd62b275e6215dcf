#!/usr/bin/env bash
# Never older than what is installed. The first run keeps the signature that
# admitted the jar beside it and the runtime's inside its tree. A jar signed a
# day earlier than the installed one never replaces it: the installed jar
# starts and the status says why. A runtime archive signed later than the
# installed runtime replaces a working runtime (first-install statuses), and
# the launcher starts with it; one signed earlier afterwards changes nothing
# and costs only its signature's request. A jar of the installed one's length
# signed later is renewed all the same; one signed earlier then is not.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_server || exit 1
origin=https://localhost:$PORT

first_run
check "the jar's signature is kept beside it" cmp -s "$tree/Ardovane.jar.minisig" "$jar.minisig"
check "the runtime's signature is kept in its tree" cmp -s "$tree$archive_uri.minisig" "$runtime/runtime.minisig"
installed=$(signed_timestamp "$jar.minisig")
check "the kept jar signature has a timestamp" test -n "$installed"

# ---- a jar signed a day earlier ------------------------------------------------------
cp "$JAR" "$work/older.jar"
add_to_jar "$work/older.jar" assets/older.txt "the previous launcher" || exit 1
cp "$work/older.jar" "$tree/Ardovane.jar"
SOURCE_DATE_EPOCH=$((installed - 86400)) sign_served /Ardovane.jar || exit 1
jar_gets=$(requests GET /Ardovane.jar)
: > "$java_log"
: > "$launcher_log"
run_loader older_jar "$LOADER" 1
wait_run_end 30
check "older jar: the loader exits 0" test "$(exit_status older_jar)" = 0
check "older jar: the status says why" grep -Fq "status: Failed to verify '$origin/Ardovane.jar': the file is signed at $((installed - 86400)), earlier than the installed one (signed at $installed); the installed file stays" "$work/older_jar.log"
check "older jar: the installed jar stays byte for byte" cmp -s "$JAR" "$jar"
check "older jar: its kept signature stays" test "$(signed_timestamp "$jar.minisig")" = "$installed"
check "older jar: only the size probe asked for the jar" test "$(($(requests GET /Ardovane.jar) - jar_gets))" = 1
check "older jar: the launcher was started with the installed jar" grep -Fxq "arg: $jar" "$java_log"
check "older jar: the launcher started" grep -q "started: java.version=" "$launcher_log"

# ---- a jar of the same length signed later, then one signed earlier ---------------------
# same_length_jar STAMP: the published jar as served, the modification time
# of its first entry's local header changed by STAMP: other bytes, the same
# length, still a jar the launcher starts from.
same_length_jar() {
  python3 - "$JAR" "$tree/Ardovane.jar" "$1" << 'PATCH'
import sys
source, target, stamp = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = bytearray(open(source, "rb").read())
assert data[:4] == b"PK\x03\x04"
data[10] ^= stamp
open(target, "wb").write(data)
PATCH
}
same_length_jar 1 || exit 1
SOURCE_DATE_EPOCH=$((installed + 60)) sign_served /Ardovane.jar || exit 1
cp "$tree/Ardovane.jar" "$work/later.jar"
check "the later jar has the installed one's length and other bytes" \
  bash -c "test $(stat -c %s "$JAR") = $(stat -c %s "$work/later.jar") && ! cmp -s '$JAR' '$work/later.jar'"
: > "$launcher_log"
run_loader later_jar "$LOADER" 1
wait_run_end 30
check "same length, signed later: the loader exits 0" test "$(exit_status later_jar)" = 0
check "same length, signed later: the jar is renewed" cmp -s "$work/later.jar" "$jar"
check "same length, signed later: its signature is kept" test "$(signed_timestamp "$jar.minisig")" = $((installed + 60))
check "same length, signed later: the download shows, then the start" in_order later_jar \
  "Проверка лаунчера" "Загрузка Лаунчера - N%" "Запуск лаунчера"
check "same length, signed later: the launcher started" grep -q "started: java.version=" "$launcher_log"

same_length_jar 2 || exit 1
SOURCE_DATE_EPOCH=$((installed + 30)) sign_served /Ardovane.jar || exit 1
jar_gets=$(requests GET /Ardovane.jar)
jar_signature_gets=$(requests GET /Ardovane.jar.minisig)
: > "$launcher_log"
run_loader earlier_jar "$LOADER" 1
wait_run_end 30
check "same length, signed earlier: the loader exits 0" test "$(exit_status earlier_jar)" = 0
check "same length, signed earlier: the renewed jar stays" cmp -s "$work/later.jar" "$jar"
check "same length, signed earlier: the size probe and one signature request, no download" \
  test "$(($(requests GET /Ardovane.jar) - jar_gets))-$(($(requests GET /Ardovane.jar.minisig) - jar_signature_gets))" = 1-1
check "same length, signed earlier: no download status" \
  bash -c "! grep -q 'status: Загрузка Лаунчера' '$work/earlier_jar.log'"
check "same length, signed earlier: the launcher started" grep -q "started: java.version=" "$launcher_log"

# ---- a runtime archive signed later --------------------------------------------------
runtime_signed=$(signed_timestamp "$runtime/runtime.minisig")
runtime_archive renewed
SOURCE_DATE_EPOCH=$((runtime_signed + 60)) sign_served "$archive_uri" || exit 1
: > "$java_log"
: > "$launcher_log"
run_loader renewed "$LOADER" 1
wait_run_end 30
check "newer runtime: the loader exits 0" test "$(exit_status renewed)" = 0
check "newer runtime: it replaced the working one" test -f "$runtime/lib/renewed.txt"
check "newer runtime: its signature is kept in the tree" cmp -s "$tree$archive_uri.minisig" "$runtime/runtime.minisig"
check "newer runtime: first-install statuses" in_order renewed "Проверка Java" "Загрузка Java - N%" \
  "Установка Java" "Проверка лаунчера" "Запуск лаунчера"
check "newer runtime: its java is executable" test -x "$runtime/bin/java"
check "newer runtime: nothing but the runtime path and its one tree is left in the Java directory" \
  equal_text "jre-18.0.2-full.jre jre-18.0.2-full.jre.$((runtime_signed + 60))" \
  "$(ls -A -I .runtime.lock "$java_dir" | xargs)"
check "newer runtime: the launcher started with it" grep -Fxq "arg: $jar" "$java_log"
check "newer runtime: the launcher started" grep -q "started: java.version=" "$launcher_log"

# ---- then one signed earlier -----------------------------------------------------------
runtime_archive older
SOURCE_DATE_EPOCH=$((runtime_signed - 86400)) sign_served "$archive_uri" || exit 1
archive_gets=$(requests GET "$archive_uri")
signature_gets=$(requests GET "$archive_uri.minisig")
: > "$launcher_log"
run_loader older_runtime "$LOADER" 1
wait_run_end 30
check "older runtime: the loader exits 0" test "$(exit_status older_runtime)" = 0
check "older runtime: the renewed runtime stays" test -f "$runtime/lib/renewed.txt" -a ! -e "$runtime/lib/older.txt"
check "older runtime: the archive is not asked for" test "$(requests GET "$archive_uri")" = "$archive_gets"
check "older runtime: one request for its signature" \
  test "$(($(requests GET "$archive_uri.minisig") - signature_gets))" = 1
check "older runtime: no Java status" bash -c "! grep -Eq 'status: (Загрузка|Установка) Java' '$work/older_runtime.log'"
check "older runtime: the launcher started" grep -q "started: java.version=" "$launcher_log"
finish
