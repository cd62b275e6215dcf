#!/usr/bin/env bash
# An update's cost over the wire and in wall time: the update by blocks
# against the full package, served by the reference nginx on loopback HTTPS,
# for pairs of AppImages (the running one, the offered one):
#
#   version    the local variant 3.4.1 -> 3.4.2: only the version differs
#   page       the local variant -> the release variant of the same version:
#              the compiled-in page (its server constants) and the settings
#              unit (server, key, trust anchors) differ
#   code OLD   OLD (an AppImage built from other loader code, given with
#              --code-from) -> the local variant's next version
#
# Bytes over the wire are the response bodies nginx logged for the install
# (the release document is not part of it); medians of ROUNDS installs.
#
# The last row times the whole way from the update's start to the new
# version's first paint (version pair, by blocks, on Xvfb): the install as
# the loader makes it now (the new program's trial start before the swap,
# its kept tree before the relaunch) and the new program's first start,
# which runs from that tree; beside it the install without both, whose
# first start runs from the FUSE mount.
#
# It serves on the local variant's port 47443: run it while no end-to-end
# test runs (tests take /tmp/loopback-47443.lock, and so does this).
#
#   bench/delta/run.sh [BUILD_DIR] [ROUNDS] [--code-from APPIMAGE]
set -euo pipefail
if [[ -z ${BENCH_LOCKED:-} ]]; then
  BENCH_LOCKED=1 exec flock /tmp/loopback-47443.lock bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-3}
code_from=
[[ ${3:-} == --code-from ]] && code_from=$4

cmake --build "$build" --target appimage-ardovane-loader appimage-ardovane-loader-local \
  appimage-ardovane-loader-local-next bench_delta_install ardovane_block_index bench_first_paint -j2 > /dev/null
version=$(sed -n 's/^ARDOVANE_VERSION:STRING=//p' "$build/CMakeCache.txt")
next=$(sed -n 's/^ARDOVANE_LOCAL_NEXT_VERSION:STRING=//p' "$build/CMakeCache.txt")
# Unset, the next local release is the version with its patch number one
# higher (3.4.1 -> 3.4.2, 3.5.0-rc.1 -> 3.5.1), as the build makes it.
if [[ -z $next && $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+) ]]; then
  next=${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))
fi
local_image=$build/Ardovane_Loader-local-$version-x86_64.AppImage
next_image=$build/Ardovane_Loader-local-$next-x86_64.AppImage
release_image=$build/Ardovane_Loader-$version-x86_64.AppImage
tool=$build/bench/delta/bench_delta_install
pki=$build/local-pki

work=$(mktemp -d /tmp/ardovane-bench-delta.XXXXXX)
chmod 0755 "$work"
state=$work/state
cleanup() {
  bash "$top/server/run-local" stop --state "$state" 2> /dev/null || true
  rm -rf "$work"
}
xvfb_pid=""
trap 'cleanup; [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2> /dev/null' EXIT
# The local images name this server; publish-release checks that they do.
port=47443
origin=https://localhost:$port

# bytes_since LINE: the body bytes nginx logged after line LINE of its log.
bytes_since() {
  tail -n +"$(($1 + 1))" "$state/access.log" | python3 -c '
import json, sys
print(sum(json.loads(line)["bytes"] for line in sys.stdin if line.strip()))'
}
requests_since() { tail -n +"$(($1 + 1))" "$state/access.log" | grep -c . || true; }

# measure LABEL OLD NEW
measure() {
  local label=$1 old=$2 new=$3 carried tree name release
  if [[ $label == page ]]; then
    # The release variant names another server and carries no key, which
    # publish-release refuses: only the plan of its update by blocks.
    "$build/tools/block-index/block-index" write "$new" "$work/page.blocks"
    echo "page: $("$build/tools/block-index/block-index" plan "$old" "$work/page.blocks")"
    return
  fi
  carried=$(python3 "$top/tools/program-version" read "$new")
  tree=$work/tree-$label
  bash "$top/tools/publish-release" --appimage "$new" --version "$carried" --secret-key "$pki/minisign.key" \
    --out "$tree" --server "$origin" --block-index "$build/tools/block-index/block-index" > /dev/null
  bash "$top/server/run-local" stop --state "$state" 2> /dev/null || true
  rm -rf "$state"
  bash "$top/server/run-local" start --root "$tree" --pki "$pki" --state "$state" --port "$port" > /dev/null
  name=Ardovane_Loader-$carried-x86_64.AppImage
  release=$tree/releases/$carried
  local url=$origin/releases/$carried
  local package_size appimage_size
  package_size=$(stat -c %s "$release/$name.tar.gz")
  appimage_size=$(stat -c %s "$new")
  local plan
  plan=$("$build/tools/block-index/block-index" plan "$old" "$release/$name.blocks")
  echo "$label: $plan"
  for path in blocks package; do
    local walls=() bytes=() requests=() line out
    for ((round = 0; round < rounds; round++)); do
      cp "$old" "$work/program.AppImage"
      line=$(wc -l < "$state/access.log")
      local offer=()
      [[ $path == blocks ]] && offer=("$url/$name.blocks" "$release/$name.blocks.minisig" "$url/$name")
      out=$(TMPDIR=$work "$tool" "$work/program.AppImage" "$carried" "$pki/minisign.pub" "$pki/ca.pem" \
        "$url/$name.tar.gz" "$release/$name.tar.gz.minisig" "${offer[@]}")
      grep -q "^path $path$" <<<"$out" || { echo "$label $path: took another path: $out" >&2; exit 1; }
      cmp -s "$new" "$work/program.AppImage" || { echo "$label $path: the result differs" >&2; exit 1; }
      walls+=("$(sed -n 's/^wall_ms //p' <<<"$out")")
      bytes+=("$(bytes_since "$line")")
      requests+=("$(requests_since "$line")")
    done
    python3 - "$label" "$path" "$package_size" "$appimage_size" "${walls[*]}" "${bytes[*]}" "${requests[*]}" <<'PYTHON'
import statistics, sys
label, path, package, appimage = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
wall = statistics.median(float(x) for x in sys.argv[5].split())
sent = statistics.median(int(x) for x in sys.argv[6].split())
requests = statistics.median(int(x) for x in sys.argv[7].split())
print(f"{label} {path}: {sent} bytes ({100 * sent / package:.2f} % of the package's {package}), "
      f"{requests:.0f} requests, wall {wall:.0f} ms")
PYTHON
  done
}

# to_paint LABEL OLD NEW: update start to the new version's first paint.
to_paint() {
  local label=$1 old=$2 new=$3 carried name release url probe=$build/bench/paint/bench_first_paint
  carried=$(python3 "$top/tools/program-version" read "$new")
  name=Ardovane_Loader-$carried-x86_64.AppImage
  release=$work/tree-$label/releases/$carried
  url=$origin/releases/$carried
  [[ -n $xvfb_pid ]] || { source "$top/bench/paint/black-xvfb.sh" && start_black_xvfb; }
  for how in whole plain; do
    local installs=() paints=()
    for ((round = 0; round < rounds; round++)); do
      local run=$work/run-$how
      rm -rf "$run" && mkdir -p "$run/home" "$run/tmp"
      cp "$old" "$run/program.AppImage"
      local out install_ms paint_ms
      out=$(env HOME="$run/home" TMPDIR="$run/tmp" BENCH_TRIAL=$([[ $how == whole ]] && echo 1 || echo 0) \
        "$tool" "$run/program.AppImage" "$carried" "$pki/minisign.pub" "$pki/ca.pem" "$url/$name.tar.gz" \
        "$release/$name.tar.gz.minisig" "$url/$name.blocks" "$release/$name.blocks.minisig" "$url/$name")
      grep -q "^status DONE" <<<"$out" || { echo "$label $how: $out" >&2; exit 1; }
      install_ms=$(sed -n 's/^wall_ms //p' <<<"$out")
      paint_ms=$("$probe" 20000 env HOME="$run/home" TMPDIR="$run/tmp" "$run/program.AppImage" |
        sed -n 's/^first_paint_ms //p')
      installs+=("$install_ms")
      paints+=("$paint_ms")
      rm -rf "$run"
    done
    python3 - "$label" "$how" "${installs[*]}" "${paints[*]}" <<'PYTHON'
import statistics, sys
label, how = sys.argv[1], sys.argv[2]
install = statistics.median(float(x) for x in sys.argv[3].split())
paint = statistics.median(float(x) for x in sys.argv[4].split())
what = ("trial start and kept tree included, first start from the tree" if how == "whole"
        else "without trial and tree, first start from the mount")
print(f"{label} update to first paint ({what}): install {install:.0f} ms + first paint {paint:.0f} ms "
      f"= {install + paint:.0f} ms")
PYTHON
  done
}

measure version "$local_image" "$next_image"
to_paint version "$local_image" "$next_image"
measure page "$local_image" "$release_image"
[[ -n $code_from ]] && measure code "$code_from" "$next_image"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
