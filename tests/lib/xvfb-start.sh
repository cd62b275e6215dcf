# shellcheck shell=bash
# start_xvfb [XVFB OPTION...]: starts Xvfb on a display it picks itself,
# exports DISPLAY and sets xvfb_pid. Only the function: sourcing this sets no
# trap (tests/lib/xvfb.sh adds the tests' helpers and the cleanup).
start_xvfb() {
  # Xvfb picks a free display itself and writes its number once it listens:
  # probing for a free number races with other tests starting their own
  # server and can land two tests on one display.
  local number_file
  number_file=$(mktemp) || return 1
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp "$@" 3> "$number_file" > /dev/null 2>&1 &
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
