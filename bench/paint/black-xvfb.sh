# shellcheck shell=bash
# start_black_xvfb: starts Xvfb with a black root (what bench_first_paint
# needs) on a display of its own, exports DISPLAY and sets xvfb_pid. Sourced
# by the first-paint benchmarks.
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/lib/xvfb-start.sh"
start_black_xvfb() { start_xvfb -br; }
