#!/usr/bin/env bash
# Two starts during a renewal of the runtime: the first downloads the archive
# signed later (slowly, through the trickling forwarder) and installs it; the
# second, started meanwhile, finds the renewal's lock taken and starts the
# launcher on the installed runtime, which keeps the first from starting a
# second launcher. The archive is downloaded once, and the
# renewed runtime keeps its signature, so that an archive signed earlier,
# offered afterwards, is refused.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
make_runtime || exit 1
head -c $((2 * 1024 * 1024)) /dev/urandom > "$work/jre/lib/modules"
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_cut_server || exit 1
first_run
installed=$(signed_timestamp "$runtime/runtime.minisig")
archive_gets=$(requests GET "$archive_uri")

runtime_archive renewed
SOURCE_DATE_EPOCH=$((installed + 60)) sign_served "$archive_uri" || exit 1
: > "$launcher_log"
trickle_after 65536 $((512 * 1024))
run_loader first_start "$LOADER" 1 &
first=$!
part=$java_dir/.java-ardovane.zip.ardovane-part
deadline=$((SECONDS + 60))
until [[ -s $part ]] || ((SECONDS > deadline)); do sleep 0.1; done
check "the first start is downloading" test -s "$part"
# Its launcher runs until well after the first start has renewed the runtime.
run_loader second_start "$LOADER" 12
wait "$first"
wait_run_end 30
trickle_after 0 0

check "both starts exit 0" equal_text "0 0" "$(exit_status first_start) $(exit_status second_start)"
check "the archive was downloaded once" test "$(($(requests GET "$archive_uri") - archive_gets))" = 1
check "the second start did not download the runtime" \
  bash -c "! grep -Eq 'status: Загрузка Java - [0-9]+%' '$work/second_start.log'"
# The second start's launcher runs when the first has renewed the runtime:
# the first then finds the launcher lock taken and starts no second one.
check "the launcher started once" test "$(grep -c "started: java.version=" "$launcher_log")" = 1
check "the first start found the launcher running" grep -q "status: Закройте лаунчер и перезапусите лоадер" \
  "$work/first_start.log"
check "the renewed runtime is in place" test -f "$runtime/lib/renewed.txt"
check "its signature is kept in it" cmp -s "$tree$archive_uri.minisig" "$runtime/runtime.minisig"

runtime_archive older
SOURCE_DATE_EPOCH=$((installed - 86400)) sign_served "$archive_uri" || exit 1
archive_gets=$(requests GET "$archive_uri")
run_loader older "$LOADER" 1
wait_run_end 30
check "older archive: the loader exits 0" test "$(exit_status older)" = 0
check "older archive: not downloaded" test "$(requests GET "$archive_uri")" = "$archive_gets"
check "older archive: the renewed runtime stays" test -f "$runtime/lib/renewed.txt" -a ! -e "$runtime/lib/older.txt"
finish
