#!/usr/bin/env bash
# A crowd of loaders against the reference server (server/nginx.conf.in, run
# by server/run-local) on loopback: LOADERS loaders at once, each replaying a
# returning player's requests in the loader's order, every request on a new
# connection as the loader makes them (a new transfer client per command):
#
#   GET /update/linux/3.4.1                            the update check
#   GET /java/jre18.0.2+10-linux-amd64-full.zip.minisig the runtime's signature
#   GET /Ardovane.jar.minisig                          the jar's signature
#   GET /Ardovane.jar                                  the jar's size probe
#
# The size probe reads only the response head and drops the connection; wrk
# reads whole bodies, so the jar here is small (JAR_KIB, default 256 KiB)
# and the probe costs a little more than a loader's. The files are a real
# publication (tools/publish-release: a stand-in release, the jar and the
# runtime archive, each signed). wrk (Debian package wrk) drives the load
# from its own threads; the run reports the latency percentiles over all
# requests, the request rate, and every failure: connection errors,
# timeouts and answers other than 200. A request times out after 30 s, the
# loader's own limit for a transfer that receives nothing. wrk keeps every
# connection busy, so the latency is the crowd's queue: LOADERS divided by
# the rate the server (and wrk, on the same cores) manages. Exits non-zero when a
# request failed. Only loopback addresses; the open-file limit is raised
# to the hard limit for the server and wrk.
#
#   bench/crowd/run.sh [BUILD_DIR] [LOADERS] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
loaders=${2:-2000}
seconds=${3:-30}
jar_kib=${JAR_KIB:-256}
threads=$(nproc)
command -v wrk > /dev/null || { echo "crowd: wrk is not installed (apt-get install wrk)" >&2; exit 1; }
pki=$build/local-pki
[[ -f $pki/minisign.key ]] || { echo "crowd: no local PKI in $build (configure the build first)" >&2; exit 1; }

# Two descriptors a connection for wrk, and nginx's workers get their own
# limit from worker_rlimit_nofile.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= loaders * 2 + 100)) ||
  { echo "crowd: the open-file limit $(ulimit -n) is too small for $loaders connections" >&2; exit 1; }

work=$(mktemp -d /tmp/ardovane-bench-crowd.XXXXXX)
chmod 0755 "$work" # nginx's workers run as an unprivileged user when started as root
trap 'bash "$top/server/run-local" stop --state "$work/state" > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# ---- a published tree ------------------------------------------------------------
# A stand-in release (the runtime program with the local variant's settings in
# an image behind it, as tests/packaging/lib.sh makes one), the jar and a runtime.
mkdir -p "$work/stand-in/usr/bin" "$work/jre/bin"
printf 'server=https://localhost:%s\nupdate_public_key=%s\n\0' "$port" "$(cat "$pki/minisign.pub.b64")" > "$work/settings"
objcopy --add-section .ardovane.settings="$work/settings" --set-section-flags .ardovane.settings=contents,readonly \
  "$build/appimage-runtime" "$work/stand-in/usr/bin/ardovane-loader"
python3 "$top/tools/program-version" write "$work/stand-in/usr/bin/ardovane-loader" 3.4.2
mksquashfs "$work/stand-in" "$work/image" -noappend -quiet -no-progress > /dev/null
cat "$build/appimage-runtime" "$work/image" > "$work/release.AppImage"
python3 "$top/tools/program-version" write "$work/release.AppImage" 3.4.2
head -c "$((jar_kib * 1024))" /dev/urandom > "$work/launcher.jar"
printf '#!/bin/sh\n' > "$work/jre/bin/java"
chmod 0755 "$work/jre/bin/java"
bash "$top/tools/publish-release" --appimage "$work/release.AppImage" --version 3.4.2 --out "$work/tree" \
  --secret-key "$pki/minisign.key" --server "https://localhost:$port" --block-index none \
  --jar "$work/launcher.jar" --jre "$work/jre" > /dev/null 2>&1
bash "$top/server/run-local" start --root "$work/tree" --pki "$pki" --state "$work/state" --port "$port" > /dev/null

# ---- the crowd ---------------------------------------------------------------------
cat > "$work/crowd.lua" <<'LUA'
-- Each connection replays a loader's requests in order, one per connection.
local paths = {"/update/linux/3.4.1", "/java/jre18.0.2+10-linux-amd64-full.zip.minisig",
               "/Ardovane.jar.minisig", "/Ardovane.jar"}
local next_path = 0
wrk.headers["Connection"] = "close"
wrk.headers["User-Agent"] = "Ardovane Loader crowd"
wrk.headers["Accept"] = "*/*"

request = function()
  next_path = next_path % #paths + 1
  return wrk.format("GET", paths[next_path])
end

done = function(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format("requests: %d in %.1f s\n", summary.requests, summary.duration / 1e6))
  io.write(string.format("failures: connect %d, read %d, write %d, timeout %d, status %d\n",
                         errors.connect, errors.read, errors.write, errors.timeout, errors.status))
  for _, p in ipairs({50, 90, 99, 99.9}) do
    io.write(string.format("latency p%g: %.1f ms\n", p, latency:percentile(p) / 1000))
  end
  io.write(string.format("latency max: %.1f ms\n", latency.max / 1000))
end
LUA

load_before=$(cut -d' ' -f1 /proc/loadavg)
wrk --threads "$threads" --connections "$loaders" --duration "${seconds}s" --timeout 30s --script "$work/crowd.lua" \
  "https://127.0.0.1:$port" > "$work/wrk.out" 2>&1 || true
load_after=$(cut -d' ' -f1 /proc/loadavg)

# The server's own count of what it answered, by status.
statuses=$(python3 -c '
import collections, json, sys
counts = collections.Counter(json.loads(line)["status"] for line in open(sys.argv[1]) if line.strip())
print(" ".join(f"{status}: {count}" for status, count in sorted(counts.items())))' "$work/state/access.log")

requests=$(sed -n 's/^requests: \([0-9]*\) in \([0-9.]*\) s$/\1/p' "$work/wrk.out")
duration=$(sed -n 's/^requests: \([0-9]*\) in \([0-9.]*\) s$/\2/p' "$work/wrk.out")
failures=$(sed -n 's/^failures: //p' "$work/wrk.out")
echo "crowd: $loaders loaders at once for $seconds s, wrk with $threads threads, a new TLS connection per request"
echo "  load average before/after: $load_before / $load_after"
if [[ -z $requests ]]; then
  cat "$work/wrk.out" >&2
  echo "  wrk gave no summary" >&2
  exit 1
fi
echo "  requests: $requests ($(awk -v r="$requests" -v d="$duration" 'BEGIN { printf "%.0f", r / d }') a second," \
  "$(awk -v r="$requests" -v d="$duration" 'BEGIN { printf "%.0f", r / d / 4 }') loader runs a second)"
grep '^latency' "$work/wrk.out" | sed 's/^/  /'
echo "  failures: $failures"
echo "  server answers by status: $statuses"
failed=$(awk -F'[ ,]+' '{ s = 0; for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) s += $i; print s }' <<<"$failures")
# 499: requests that wrk dropped when its time was up.
others=$(tr ' ' '\n' <<<"$statuses" | paste - - | awk '$1 != "200:" && $1 != "499:" { s += $2 } END { print s + 0 }')
echo "  failed requests: $((failed + others))"
((failed + others == 0))
