#!/usr/bin/env bash
# A second start (runtime and jar installed, no update) as a player far from
# the server meets it: exec to launcher through the project's RTT proxy
# (proxy.py, on the local variant's port, in front of server/run-local on
# another) at an RTT of 0 and of 100 ms, with the connections and requests
# of each start, for the unpacked program and the local AppImage (starts.py).
# It serves on the loopback port 47443: as root it runs in a network
# namespace of its own, else take flock /tmp/ardovane-loopback.lock.
#
#   bench/rtt/run.sh [BUILD_DIR] [ROUNDS] [starts.py options, e.g. --player-store]
#
# Before and after in one run: configure the earlier commit's build with a
# copy of BUILD_DIR's local-pki (cp -a BUILD_DIR/local-pki OTHER/ before its
# first cmake), build its ardovane-loader-local and
# appimage-ardovane-loader-local, and pass --before OTHER.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-5}
shift $(($# < 2 ? $# : 2))
if [[ -z ${BENCH_IN_NAMESPACE:-} ]]; then
  cmake --build "$build" -j2 --target ardovane-loader-local appimage-ardovane-loader-local ardovane-demo-launcher \
    ardovane_block_index > /dev/null
  if ((EUID == 0)); then
    BENCH_IN_NAMESPACE=1 exec unshare --net bash "$0" "$build" "$rounds" "$@"
  fi
else
  ip link set lo up
fi
exec python3 "$here/starts.py" --build "$build" --rounds "$rounds" --rtt 0 100 "$@"
