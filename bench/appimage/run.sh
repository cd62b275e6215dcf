#!/usr/bin/env bash
# The AppImage's cost to a player: its size, the size of the update package
# made from it, and start to first paint of the local AppImage on this
# machine and inside the Debian 13 root (tools/debian13-root), each against
# the unpacked program on this machine, in the same rounds. The paint is
# seen from outside (bench_first_paint: the page's white status text on the
# screen); the loader runs against no server, which does not touch the first
# paint. Needs root (chroot, mounts). Prints the medians and the ratios,
# first with a warm page cache, then with a cold one (all caches dropped
# before each start, as at a player's first start of the day). The runs here
# and in the root keep separate homes, so that each system keeps its own
# stamp of the image's system check and its own kept tree, as a player's
# does. Every start but the first of an image runs from the kept tree in the
# cache directory; the first start of a new image (after an install)
# runs from the FUSE mount and is measured too (ARDOVANE_IMAGE_KEEP=0), and
# so is the first start after an update, whose kept tree the install made
# before the relaunch. Before that, the runtime's own cost at a start from
# the kept tree (runtime-cost.sh: key, ownership walk, the tree's check,
# sweeps).
#
#   bench/appimage/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-5}
if [[ -z ${BENCH_IN_NAMESPACE:-} ]]; then
  BENCH_IN_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$build" "$rounds"
fi

cmake --build "$build" --target appimage-ardovane-loader appimage-ardovane-loader-local bench_first_paint -j2 \
  > /dev/null
version=$(sed -n 's/^ARDOVANE_VERSION:STRING=//p' "$build/CMakeCache.txt")
release_image=$build/Ardovane_Loader-$version-x86_64.AppImage
local_image=$build/Ardovane_Loader-local-$version-x86_64.AppImage
plain=$build/ardovane-loader-local
probe=$build/bench/paint/bench_first_paint
root=$(bash "$top/tools/debian13-root")

work=$(mktemp -d /tmp/ardovane-bench-appimage.XXXXXX)
chmod 0755 "$work"
xvfb_pid="" bus_pid=""
cleanup() {
  [[ -n $bus_pid ]] && kill "$bus_pid" 2> /dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2> /dev/null
  wait 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# ---- sizes ------------------------------------------------------------------
# The local image: publish-release signs only an image that carries the
# signing key, and the two variants differ only in their settings.
bash "$top/tools/publish-release" --appimage "$local_image" --version "$version" \
  --secret-key "$build/local-pki/minisign.key" --out "$work/tree" --notes bench > /dev/null
package=$(find "$work/tree/releases" -name '*.AppImage.tar.gz')
echo "size: AppImage $(stat -c %s "$local_image") bytes"
echo "size: update package $(stat -c %s "$package") bytes"

# ---- the runtime's own cost at a start from the kept tree -------------------------
bash "$here/runtime-cost.sh" "$build" 40 | grep '^runtime cost'

# ---- start to first paint -----------------------------------------------------
source "$here/../paint/black-xvfb.sh"
start_black_xvfb

for directory in /proc /dev /sys; do mount --rbind "$directory" "$root$directory"; done
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mkdir -p "$root/tmp/.X11-unix" "$root$work"
mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
mount --bind "$work" "$root$work"
bus=$(chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin dbus-daemon --session --fork --print-address=1 --print-pid=1)
bus_pid=$(sed -n 2p <<<"$bus")
cp "$local_image" "$work/loader.AppImage"
mkdir -p "$work/home" "$work/home-root" "$work/home-mounted" "$work/home-root-mounted" "$work/tmp"
unset APPIMAGE APPDIR

measure() { "$probe" 20000 "$@" | sed -n 's/^first_paint_ms //p'; }
plain_run() { measure env HOME="$work/home" "$plain"; }
image_run() { measure env HOME="$work/home" TMPDIR="$work/tmp" "$work/loader.AppImage"; }
# ARDOVANE_IMAGE_KEEP=0 removes the image's trees: a home of its own.
mounted_run() { measure env HOME="$work/home-mounted" TMPDIR="$work/tmp" ARDOVANE_IMAGE_KEEP=0 "$work/loader.AppImage"; }
# The first start of a new image after an update: the install has made its
# kept tree for the player's path (--appimage-keep-as, untimed) before the
# relaunch, which then starts from it.
relaunched_run() {
  rm -rf "$work/home-relaunch" "$work/new" && mkdir -p "$work/home-relaunch" "$work/new"
  cp "$work/loader.AppImage" "$work/new/new_app.AppImage"
  HOME="$work/home-relaunch" TMPDIR="$work/tmp" "$work/new/new_app.AppImage" \
    --appimage-keep-as "$work/relaunch.AppImage" > /dev/null 2>&1 || echo "no kept tree made before the relaunch" >&2
  mv "$work/new/new_app.AppImage" "$work/relaunch.AppImage"
  [[ ${1:-} == cold ]] && sync && echo 3 > /proc/sys/vm/drop_caches
  measure env HOME="$work/home-relaunch" TMPDIR="$work/tmp" "$work/relaunch.AppImage"
}
root_run() {
  local home=$work/home-root
  [[ $* == *ARDOVANE_IMAGE_KEEP=0* ]] && home=$work/home-root-mounted
  measure chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME="$home" TMPDIR="$work/tmp" \
    DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p <<<"$bus")" "$@" "$work/loader.AppImage"
}
# The first start of the image makes its kept tree while the loader runs
# (here at once, and the loader is given the time).
HOME="$work/home" TMPDIR="$work/tmp" ARDOVANE_IMAGE_KEEP_DELAY=0 timeout 10 "$work/loader.AppImage" \
  > /dev/null 2>&1 || true
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME="$work/home-root" TMPDIR="$work/tmp" DISPLAY="$DISPLAY" \
  DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p <<<"$bus")" ARDOVANE_IMAGE_KEEP_DELAY=0 \
  timeout 10 "$work/loader.AppImage" > /dev/null 2>&1 || true
for home in home home-root; do
  ls -d "$work/$home/.cache/.mount_kept-"* > /dev/null 2>&1 || echo "no kept tree was made in $home" >&2
done
# One warm-up of each: the first start pays for reading the files.
plain_run > /dev/null || true
image_run > /dev/null || true
mounted_run > /dev/null || true
root_run > /dev/null || true

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
cold() { sync && echo 3 > /proc/sys/vm/drop_caches && "$@"; }
for temperature in warm cold; do
  prefix=() label=""
  [[ $temperature == cold ]] && prefix=(cold) label=" cold"
  plain_times=() image_times=() root_times=() mounted_times=() root_mounted_times=() relaunched_times=()
  for _ in $(seq "$rounds"); do
    plain_times+=("$("${prefix[@]}" plain_run)")
    image_times+=("$("${prefix[@]}" image_run)")
    root_times+=("$("${prefix[@]}" root_run)")
    mounted_times+=("$("${prefix[@]}" mounted_run)")
    root_mounted_times+=("$("${prefix[@]}" root_run ARDOVANE_IMAGE_KEEP=0)")
    relaunched_times+=("$(relaunched_run "$temperature")")
  done
  plain_median=$(median "${plain_times[@]}")
  ratio() { awk -v a="$1" -v b="$plain_median" 'BEGIN { printf "%.2f", a / b }'; }
  echo "first paint$label: unpacked program     ${plain_median} ms (rounds: ${plain_times[*]})"
  for row in "image:AppImage here" "root:AppImage, Debian 13" "mounted:first start of an image here" \
    "root_mounted:first start of an image, Debian 13" "relaunched:first start after an update here"; do
    name=${row%%:*}
    times_name="${name}_times[*]"
    times=${!times_name}
    # shellcheck disable=SC2086
    row_median=$(median $times)
    printf 'first paint%s: %-36s %s ms (rounds: %s), ratio to unpacked %s\n' "$label" "${row#*:}" \
      "$row_median" "$times" "$(ratio "$row_median")"
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
