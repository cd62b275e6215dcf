#!/usr/bin/env bash
# Started by a parent that ignores SIGCHLD and SIGHUP and blocks SIGUSR1 (all
# three survive exec), with a runtime and a jar from a first run: java_check
# still sees the runtime, so nothing is downloaded again, and the launcher
# ends the loader with status 0. Every started Java keeps SIGHUP ignored (as
# under nohup), gets SIGCHLD and every other signal at its default action,
# nothing blocked, and exactly the environment the loader was
# started with: none of the variables the loader sets for itself (it sets
# SSL_CERT_DIR for its update check when that is unset).
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_server || exit 1

first_run
rm -f "$children"/*
: > "$state/access.log"

cat > "$work/careless-parent" << PARENT
#!/usr/bin/env python3
import os, signal
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
for number in (signal.SIGPIPE, signal.SIGXFSZ):  # Python's own settings
    signal.signal(number, signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
# The loader sets a default for the update check's certificate directory.
os.environ.pop("SSL_CERT_DIR", None)
os.execv("$LOADER", ["$LOADER"])
PARENT
chmod 0755 "$work/careless-parent"
run_loader careless "$work/careless-parent" 1
wait_run_end 30

check "the run exits 0" test "$(exit_status careless)" = 0
check "java_check finds the runtime: no Java download" \
  bash -c "! grep -Fq 'status: Загрузка Java' '$work/careless.log'"
check "the runtime archive is not asked for" test "$(requests GET "$archive_uri")" = 0
mapfile -t calls < <(ls "$children"/*.signals 2> /dev/null)
check "java was started twice (java_check and the launcher)" test "${#calls[@]}" = 2
for call in "${calls[@]}"; do
  pid=$(basename "$call" .signals)
  check "java $pid: SIGHUP still ignored, all else at its default, nothing blocked" \
    equal_text "$(printf 'SigBlk:\t0000000000000000\nSigIgn:\t0000000000000001')" "$(cat "$call")"
  check "java $pid: the environment the loader was started with" \
    cmp -s "$children/$pid.environ" "$children/$pid.parent-environ"
  check "java $pid: no certificate variable added" \
    bash -c "! tr '\0' '\n' < '$children/$pid.environ' | grep -q '^SSL_CERT_DIR='"
done
finish
