#!/usr/bin/env bash
# The hand-over: once the page has hidden its content (10 s after the launcher's
# start), the loader's process replaces its image with the waiter, which waits
# for the launcher and exits 0. Throughout, the launcher's parent is the
# loader's process; after the hand-over no engine process is left and no
# window of the loader is mapped; the process keeps its name and command line.
# A launcher exiting 3 still gives the exit status 0; one that ends within
# 10 s ends the loader before any hand-over.
#
#   hand_over_test.sh [plain | appimage | debian13 | noexec]
#
# debian13: the AppImage in the Debian 13 root (tests/e2e/root.sh).
# noexec: the system forbids executing memory files (vm.memfd_noexec = 2 in a
# PID namespace of its own), so the loader drops its page and the engine's
# processes and waits itself.
mode=${1:-plain}
if [[ $mode == debian13 ]]; then
  source "$(dirname "$0")/root.sh"
  in_private_mounts "$@"
fi
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
run=run_loader
if [[ $mode == debian13 ]]; then
  enter_root || { echo "cannot set up the Debian 13 root" >&2; exit 1; }
  make_root_runtime || exit 1
  run=run_in_root
fi
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_server || exit 1

program=$LOADER
if [[ $mode == appimage || $mode == debian13 ]]; then
  mkdir -p "$work/app"
  program=$work/app/loader.AppImage
  cp "$APPIMAGE_CURRENT" "$program"
elif [[ $mode == noexec ]]; then
  # The loader is the child of a shell that is the namespace's first process.
  program=$work/noexec-loader
  printf '#!/bin/sh\nexec unshare --pid --fork --mount-proc sh -c %s "%s"\n' \
    "'echo 2 > /proc/sys/vm/memfd_noexec && { \"\$0\"; exit \$?; }'" "$LOADER" > "$program"
  chmod 0755 "$program"
fi
$run first "$program" 1
wait_run_end 30
check "the first run exits 0" test "$(exit_status first)" = 0

# watched_run NAME SECONDS STATUS: a run whose launcher stays SECONDS and exits
# with STATUS, watched by watch_hand_over.py ($work/NAME.json).
watched_run() {
  local name=$1
  python3 "$SOURCE_DIR/tests/e2e/watch_hand_over.py" "$work" "$work/$name.json" 90 &
  local watcher=$!
  $run "$name" "$program" "$2" ARDOVANE_DEMO_STATUS="$3"
  wait "$watcher"
  wait_run_end 30
}

# seen NAME EXPRESSION: a Python expression over the watcher's report `r`
# (samples before the hand-over: `before`, from 3 s after it: `after`) holds.
seen() {
  python3 - "$work/$1.json" "$2" "$mode" << 'PYTHON' || { cat "$work/$1.json" | head -c 3000 >&2; return 1; }
import json, sys
r = json.load(open(sys.argv[1]))
mode = sys.argv[3]
samples = r["samples"]
if mode == "noexec":
    gone = [s for s in samples if s["mapped_windows"] == 0]
    handed = gone[0]["at"] if gone else None
else:
    handed = next((s["at"] for s in samples if (s["program"] or "").startswith("/memfd:")), None)
before = [s for s in samples if handed is None or s["at"] < handed]
after = [s for s in samples if handed is not None and s["at"] >= handed + 3]
sys.exit(0 if eval(sys.argv[2]) else 1)
PYTHON
}

for status in 0 3; do
  name=long-$status
  watched_run "$name" 20 "$status"
  check "launcher exiting $status: the loader exits 0" test "$(exit_status "$name")" = 0
  check "launcher exiting $status: it was watched to its end" seen "$name" 'r["launcher"] and r["samples"][-1]["at"] > 15'
  check "launcher exiting $status: its parent is the loader's process all its life" \
    seen "$name" 'r["parents"] == [r["loader"]]'
  check "launcher exiting $status: page, window and engine before the hand-over" \
    seen "$name" 'before and before[0]["mapped_windows"] > 0 and before[0]["engine_processes"] >= 2'
  check "launcher exiting $status: the page asked for the exit after the launcher" \
    grep -q 'service process.exit_after_launcher' "$work/$name.log"
  if [[ $mode == noexec ]]; then
    check "launcher exiting $status: the exec is refused, the loader waits without its page" \
      bash -c "grep -q 'the waiter did not start' '$work/$name.log' && grep -q 'the page is gone' '$work/$name.log'"
  else
    # (Seen from the watcher, which found the launcher a moment after its start.)
    check "launcher exiting $status: handed over about 10 s after the launcher's start" \
      seen "$name" 'handed is not None and 8 <= handed <= 16'
    check "launcher exiting $status: the waiter keeps the process name and command line" \
      seen "$name" 'after and all(s["name"] == before[0]["name"] and s["command_line"] == before[0]["command_line"] for s in after)'
  fi
  check "launcher exiting $status: no engine process and no mapped window after the hand-over" \
    seen "$name" 'after and all(s["engine_processes"] == 0 and s["mapped_windows"] == 0 for s in after)'
done

# A launcher that ends within 10 s: the loader ends with it, before any hand-over.
$run short "$program" 2
wait_run_end 30
check "short launcher: the loader exits 0" test "$(exit_status short)" = 0
check "short launcher: no hand-over asked for" \
  bash -c "! grep -q 'exit_after_launcher' '$work/short.log'"
finish
