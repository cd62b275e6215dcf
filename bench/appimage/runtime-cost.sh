#!/usr/bin/env bash
# The runtime's own cost at a start from the kept tree: what it does before
# AppRun runs (the image's key, the walk to the cache directory, the tree's
# check of every entry's type, permissions and size, the sweeps on the way in
# and out) and after. An image with the entries of the real AppDir (or 134
# when it is not built) and an AppRun that exits at once: starts of the image
# against starts of the tree's AppRun itself, alternating, medians. With
# BASELINE_RUNTIME (another build of the runtime, say the last release's), the
# same image behind that runtime is measured in the same rounds.
#
#   [BASELINE_RUNTIME=FILE] bench/appimage/runtime-cost.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-40}
cmake --build "$build" --target ardovane-appimage-runtime > /dev/null
work=$(mktemp -d /tmp/ardovane-bench-runtime.XXXXXX)
trap 'rm -rf "$work"' EXIT

appdir=$work/AppDir
real=$build/appdirs/ardovane-loader-local.AppDir
mkdir -p "$appdir"
if [[ -d $real ]]; then
  # The real tree's shape (directories, files, links), with files of one byte.
  (cd "$real" && find . -mindepth 1 -type d) | (cd "$appdir" && xargs -r mkdir -p)
  (cd "$real" && find . -type f) | (cd "$appdir" && while read -r file; do printf x > "$file"; done)
  (cd "$real" && find . -type l) | (cd "$appdir" && while read -r link; do ln -sf target "$link"; done)
  rm -f "$appdir/AppRun"
else
  mkdir -p "$appdir/usr/lib"
  for index in $(seq 130); do printf x > "$appdir/usr/lib/file$index"; done
fi
cp /bin/true "$appdir/AppRun"
entries=$(find "$appdir" -mindepth 1 | wc -l)
bash "$top/packaging/pack-appimage" "$build/appimage-runtime" "$appdir" "$work/image.AppImage" > /dev/null 2>&1
mkdir -p "$work/home" "$work/tmp"
export HOME=$work/home TMPDIR=$work/tmp
unset XDG_CACHE_HOME APPIMAGE APPDIR
"$work/image.AppImage" --appimage-keep-as "$work/image.AppImage"
tree=$(ls -d "$work/home/.cache/.mount_kept-"*)
baseline=
if [[ -n ${BASELINE_RUNTIME:-} ]]; then
  # The same squashfs bytes (so the same key) behind the other runtime, with
  # its tree made for its own path.
  baseline=$work/baseline.AppImage
  offset=$("$work/image.AppImage" --appimage-offset)
  { cat "$BASELINE_RUNTIME"; tail -c +$((offset + 1)) "$work/image.AppImage"; } > "$baseline"
  chmod 0755 "$baseline"
  "$work/image.AppImage" --appimage-keep-as "$baseline"
fi

python3 - "$rounds" "$entries" "$tree/AppRun" "$work/image.AppImage" $baseline << 'PYTHON'
import statistics, subprocess, sys, time
rounds, entries, apprun, programs = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
names = {apprun: "the tree's AppRun alone", programs[0]: "start from the kept tree"}
if len(programs) > 1:
    names[programs[1]] = "the same, baseline runtime"
def once(program):
    start = time.perf_counter()
    subprocess.run([program], check=True)
    return (time.perf_counter() - start) * 1000
times = {program: [] for program in names}
for _ in range(3):
    for program in names:
        once(program)
for _ in range(rounds):
    for program in names:
        times[program].append(once(program))
direct = statistics.median(times[apprun])
for program, name in names.items():
    median = statistics.median(times[program])
    extra = "" if program == apprun else f", the runtime's own {median - direct:.2f} ms"
    print(f"runtime cost: {name} {median:.2f} ms{extra}")
print(f"runtime cost: {entries} entries checked, medians of {rounds} alternating rounds")
PYTHON
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
