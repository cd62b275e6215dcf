# Helpers for tests that run the real program on a virtual X display.
# Source it; it sets DISPLAY and stops the server (and any program started with
# start_program) when the test script exits.

xvfb_pid=""
program_pid=""

source "$(dirname "${BASH_SOURCE[0]}")/xvfb-start.sh"

stop_all() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
}
trap stop_all EXIT

# wait_for_line FILE PATTERN SECONDS
wait_for_line() {
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}

# The X window id of the top-level window with this name.
window_id() {
  xwininfo -root -tree | awk -v name="\"$1\"" 'index($0, name) { print $1; exit }'
}

failures=0
check() { # check DESCRIPTION COMMAND...
  local description=$1; shift
  if "$@"; then echo "ok   - $description"; else echo "FAIL - $description"; failures=$((failures + 1)); fi
}
