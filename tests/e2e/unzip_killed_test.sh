#!/usr/bin/env bash
# The loader is killed (SIGKILL) while it extracts the runtime archive, half-way
# through its largest file: no runtime is in place afterwards, only the
# extraction's work directory. The next run installs the runtime whole
# (byte for byte the published tree), removes that work directory and starts
# the launcher.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
make_runtime || exit 1
# Large enough that the extraction of this one file takes a moment.
head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/jre/lib/modules"
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_server || exit 1
modules_size=$(stat -c %s "$work/jre/lib/modules")

run_loader first "$LOADER" 1 &
runner=$!
# Kills the loader of this run once the extraction has written part of
# lib/modules into its work directory; prints how much.
python3 - "$java_dir" "$LOADER" "$work" "$modules_size" > "$work/kill-point" <<'PYTHON'
import glob, os, signal, sys, time
java_dir, loader, run, size = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def loader_pids():
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != loader:
                continue
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if f"ARDOVANE_E2E_RUN={run}".encode() in environ.read().split(b"\0"):
                    yield int(entry)
        except OSError:
            pass

deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    for modules in glob.glob(f"{java_dir}/.jre-18.0.2-full.jre.new-*/.ardovane-unzip-*/jre-18.0.2-full.jre/lib/modules"):
        try:
            written = os.stat(modules).st_size
        except OSError:
            continue
        if 0 < written < size:
            for pid in loader_pids():
                os.kill(pid, signal.SIGKILL)
                print(written)
                sys.exit(0)
    time.sleep(0.001)
sys.exit(1)
PYTHON
wait "$runner"
wait_run_end 30
check "the loader was killed half-way through lib/modules" test -s "$work/kill-point"
check "the killed run ended by SIGKILL" test "$(exit_status first)" = 137
check "no runtime is in place after the cut" test ! -e "$runtime"
check "the cut extraction left its work directory" compgen -G "$java_dir/.jre-18.0.2-full.jre.new-*/.ardovane-unzip-*"

: > "$launcher_log"
run_loader second "$LOADER" 1
wait_run_end 30
check "the next run exits 0" test "$(exit_status second)" = 0
check "the next run installs Java and starts the launcher" in_order second \
  "Проверка Java" "Загрузка Java" "Установка Java" "Проверка лаунчера" "Запуск лаунчера"
check "the runtime is whole: the published tree byte for byte (and its kept signature)" \
  diff -r -x runtime.minisig "$work/jre" "$runtime"
check "no work directory is left" bash -c "! compgen -G '$java_dir/.*.new-*'"
check "the launcher started" grep -q "started: java.version=" "$launcher_log"
finish
