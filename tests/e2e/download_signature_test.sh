#!/usr/bin/env bash
# The loader runs only what the operator signed. On a first run the runtime
# archive has no signature: it is not used, nothing is extracted, and the
# launcher cannot start. Then a jar of another size on the server, unsigned,
# signed with another key, and signed for the runtime archive's path: each
# time the player's jar stays byte for byte and the launcher starts with it.
# Signed right, the new jar replaces it.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_server || exit 1
origin=https://localhost:$PORT

# ---- the runtime archive without its signature -----------------------------------
mv "$tree$archive_uri.minisig" "$work/archive.minisig"
run_loader unsigned_runtime "$LOADER" 1
wait_run_end 30
check "without a runtime the launcher cannot start: exit 1" test "$(exit_status unsigned_runtime)" = 1
check "the refusal names the archive and the reason" in_order unsigned_runtime "Загрузка Java" \
  "Failed to verify '$origin$archive_uri': no signature at '$origin$archive_uri.minisig' (HTTP 404)" \
  "Проверка лаунчера"
check "nothing is extracted and no archive is left" equal_text "" "$(ls -A -I .runtime.lock "$java_dir")"
check "the archive itself is not fetched" test "$(requests GET "$archive_uri")" = 0
check "the signed jar is installed" cmp -s "$JAR" "$jar"

mv "$work/archive.minisig" "$tree$archive_uri.minisig"
run_loader signed_runtime "$LOADER" 1
wait_run_end 30
check "with its signature back the runtime installs: exit 0" test "$(exit_status signed_runtime)" = 0
check "the runtime is in place" test -x "$java_dir/jre-18.0.2-full.jre/bin/java"

# ---- a new jar of another size ----------------------------------------------------
cp "$JAR" "$work/new.jar"
add_to_jar "$work/new.jar" assets/new.txt "the next launcher" || exit 1
minisign -G -W -f -p "$work/other.pub" -s "$work/other.key" > /dev/null
cp "$work/new.jar" "$tree/Ardovane.jar"

# case: name | how the new jar is signed | the reason shown
cases=(
  "unsigned|rm -f '$tree/Ardovane.jar.minisig'|no signature at '$origin/Ardovane.jar.minisig' (HTTP 404)"
  "another key|sign_served /Ardovane.jar '$work/other.key'|Verify signature error: the signature was made with key"
  "signed for the runtime archive|sign_served /Ardovane.jar '$PKI/minisign.key' '$archive_uri'|the signature is for '$archive_uri', not for '/Ardovane.jar'"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name how reason <<< "$entry"
  eval "$how" || exit 1
  : > "$java_log"
  : > "$launcher_log"
  run=${name// /_}
  run_loader "$run" "$LOADER" 1
  wait_run_end 30
  check "$name: the loader exits 0" test "$(exit_status "$run")" = 0
  check "$name: the refusal is shown, then the launcher starts" \
    bash -c "grep -Fq \"status: Failed to verify '$origin/Ardovane.jar': $reason\" '$work/$run.log'"
  check "$name: the player's jar is the same byte for byte" cmp -s "$JAR" "$jar"
  check "$name: the launcher was started with it" grep -Fxq "arg: $jar" "$java_log"
  check "$name: the launcher started" grep -q "started: java.version=" "$launcher_log"
  check "$name: no part file is left" test ! -e "${jar%/*}/.Ardovane Launcher.jar.ardovane-part"
done

sign_served /Ardovane.jar || exit 1
: > "$launcher_log"
run_loader signed "$LOADER" 1
wait_run_end 30
check "signed right: the loader exits 0" test "$(exit_status signed)" = 0
check "signed right: the new jar replaces the player's" cmp -s "$work/new.jar" "$jar"
check "signed right: the launcher started" grep -q "started: java.version=" "$launcher_log"
finish
