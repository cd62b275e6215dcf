# Helpers for tests that run the real program on a virtual X display.
# Source it; it sets DISPLAY and stops the server (and any program started with
# start_program) when the test script exits.

xvfb_pid=""
program_pid=""

start_xvfb() {
  # Xvfb picks a free display itself and writes its number once it listens:
  # probing for a free number races with other tests starting their own
  # server and can land two tests on one display.
  local number_file
  number_file=$(mktemp) || return 1
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$number_file" > /dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    if [ -s "$number_file" ] && [ -n "$(head -n 1 "$number_file")" ]; then
      export DISPLAY=":$(head -n 1 "$number_file")"
      rm -f "$number_file"
      return 0
    fi
    kill -0 "$xvfb_pid" 2> /dev/null || break
    sleep 0.1
  done
  rm -f "$number_file"
  echo "cannot start Xvfb" >&2
  return 1
}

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
