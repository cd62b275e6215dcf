#!/usr/bin/env bash
# Start to first paint of the real loader (local variant) against a bare
# WebKitGTK window showing the same page (the local variant's dist files
# served from disk through a custom scheme). Both run on one Xvfb with a
# black root; the rounds alternate the two; the time runs from the start of
# the program to the first frame that shows the page's white status text
# (both windows appear when the page asks, 500 ms after its document is
# parsed). Prints the medians and the ratio loader / bare.
#
#   bench/paint/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-7}

cmake --build "$build" --target ardovane-loader-local bench_paint_window bench_first_paint -j2 >/dev/null
loader=$build/ardovane-loader-local
bare=$build/bench/paint/bench_paint_window
probe=$build/bench/paint/bench_first_paint
dist=$build/page/local
[ -f "$dist/index.html" ] || { echo "no page at $dist" >&2; exit 1; }

work=$(mktemp -d /tmp/ardovane-bench-paint.XXXXXX)
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
source "$here/black-xvfb.sh"
start_black_xvfb

# The loader with a throwaway home; its update check and probes go nowhere
# (no server), which does not touch the first paint.
export HOME=$work/home
mkdir -p "$HOME"
unset APPIMAGE APPDIR

measure() { "$probe" 20000 "$@" | sed -n 's/^first_paint_ms //p'; }
# One warm-up of each: the first start pays for loading the libraries.
measure "$bare" "$dist" >/dev/null || true
measure "$loader" >/dev/null || true

bare_times=() loader_times=()
for _ in $(seq "$rounds"); do
  bare_times+=("$(measure "$bare" "$dist")")
  loader_times+=("$(measure "$loader")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
bare_median=$(median "${bare_times[@]}")
loader_median=$(median "${loader_times[@]}")
echo "first paint: bare window ${bare_median} ms (rounds: ${bare_times[*]})"
echo "first paint: loader      ${loader_median} ms (rounds: ${loader_times[*]})"
echo "ratio loader / bare: $(awk -v a="$loader_median" -v b="$bare_median" 'BEGIN { printf "%.2f", a / b }')"
