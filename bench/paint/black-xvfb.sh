# shellcheck shell=bash
# start_black_xvfb: starts Xvfb with a black root (what bench_first_paint
# needs) on a free display, exports DISPLAY and sets xvfb_pid. Sourced by the
# first-paint benchmarks.
start_black_xvfb() {
  local number
  for number in $(seq 150 199); do
    [ -e "/tmp/.X${number}-lock" ] && continue
    Xvfb ":${number}" -screen 0 1024x768x24 -br -nolisten tcp > /dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X${number}" ] && break
      sleep 0.1
    done
    [ -e "/tmp/.X11-unix/X${number}" ] && { export DISPLAY=":${number}"; return 0; }
  done
  echo "cannot start Xvfb" >&2
  return 1
}
