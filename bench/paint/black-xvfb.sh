# shellcheck shell=bash
# start_black_xvfb: starts Xvfb with a black root (what bench_first_paint
# needs) on a free display, exports DISPLAY and sets xvfb_pid. Sourced by the
# first-paint benchmarks. Xvfb picks the display itself (-displayfd), so two
# runs never share one.
start_black_xvfb() {
  local number_file
  number_file=$(mktemp) || return 1
  Xvfb -displayfd 3 -screen 0 1024x768x24 -br -nolisten tcp 3> "$number_file" > /dev/null 2>&1 &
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
