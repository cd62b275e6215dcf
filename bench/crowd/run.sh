#!/usr/bin/env bash
# A release day's crowd of loaders against the reference server
# (server/run-local) on loopback HTTPS: LOADERS loaders at once (all begun
# within 5 s) for SECONDS, each making its starts back to back on a new TLS
# connection a start, full handshakes only (crowd.py says what each kind
# asks for):
#
#   returning players   the update check, both signatures, the jar's size probe
#   updating by blocks  the update check, the block index, a few ranges of the AppImage
#   new players         the update check, the runtime archive and the jar with their signatures
#   slow clients        SLOW of the loaders, new players on a 50 KiB/s line
#
# The tree is a real publication (tools/publish-release with the block
# index of the build's block-index tool) of a stand-in release padded to
# APPIMAGE_MIB (default 80, the size of the real image), a runtime of
# RUNTIME_MIB (default 64) and a jar of JAR_MIB (default 8), all random,
# so incompressible. Where the machine has two cores or more, the server
# (its workers, one a core) and the load tool (crowd.py, one process a core)
# run on cores of their own (taskset): half each, the server on the first.
# The report gives p50 / p99 per kind of request and of start, the failures
# by cause, the bytes a second, the CPU each side used and the server's own
# count of answers by status and of resumed TLS sessions. Exits non-zero when
# a request failed.
#
# It serves on a loopback port: as root it runs in a network namespace of its
# own; else take flock /tmp/ardovane-loopback.lock. The open-file limit is
# raised to the hard limit.
#
#   bench/crowd/run.sh [BUILD_DIR] [LOADERS] [SECONDS] [SLOW]
#   (environment: APPIMAGE_MIB, RUNTIME_MIB, JAR_MIB, SHARES=returning,blocks,new)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
loaders=${2:-2000}
seconds=${3:-30}
slow=${4:-200}
if [[ -z ${BENCH_IN_NAMESPACE:-} ]]; then
  cmake --build "$build" -j2 --target ardovane-appimage-runtime ardovane_block_index > /dev/null
  if ((EUID == 0)); then
    BENCH_IN_NAMESPACE=1 exec unshare --net bash "$0" "$build" "$loaders" "$seconds" "$slow"
  fi
else
  ip link set lo up
fi
appimage_mib=${APPIMAGE_MIB:-80}
runtime_mib=${RUNTIME_MIB:-64}
jar_mib=${JAR_MIB:-8}
shares=${SHARES:-85,12,3}
# Debian's Python, its standard library only.
python=/usr/bin/python3
[[ -x $python ]] || python=python3
pki=$build/local-pki
[[ -f $pki/minisign.key ]] || { echo "crowd: no local PKI in $build (configure the build first)" >&2; exit 1; }

ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= loaders + 200)) ||
  { echo "crowd: the open-file limit $(ulimit -n) is too small for $loaders connections" >&2; exit 1; }

# The cores: the server's and the load tool's.
cores=$(nproc)
if ((cores >= 2)); then
  server_cores=$((cores / 2))
  load_cores=$((cores - server_cores))
  server_cpus=0-$((server_cores - 1))
  load_cpus=$server_cores-$((cores - 1))
  placement="server (nginx, $server_cores worker(s)) on cores $server_cpus, load tool ($load_cores process(es)) on cores $load_cpus"
  ((cores > 2)) || placement="2 cores only: server (nginx, one worker) on core 0, load tool (one process) on core 1"
  on_server_cores() { taskset -c "$server_cpus" "$@"; }
  on_load_cores() { taskset -c "$load_cpus" "$@"; }
else
  server_cores=1 load_cores=1
  placement="1 core: server and load tool share it"
  on_server_cores() { "$@"; }
  on_load_cores() { "$@"; }
fi

work=$(mktemp -d /tmp/ardovane-bench-crowd.XXXXXX)
chmod 0755 "$work" # nginx's workers run as an unprivileged user when started as root
trap 'bash "$top/server/run-local" stop --state "$work/state" > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
port=47443

# ---- a published tree ------------------------------------------------------------
# A stand-in release (the runtime program with the local variant's settings in
# an image behind it, as tests/packaging/lib.sh makes one, padded to the real
# image's size), the jar and a runtime.
mkdir -p "$work/stand-in/usr/bin" "$work/stand-in/usr/share" "$work/jre/bin" "$work/jre/lib"
printf 'server=https://localhost:%s\nupdate_public_key=%s\n\0' "$port" "$(cat "$pki/minisign.pub.b64")" > "$work/settings"
objcopy --add-section .ardovane.settings="$work/settings" --set-section-flags .ardovane.settings=contents,readonly \
  "$build/appimage-runtime" "$work/stand-in/usr/bin/ardovane-loader"
python3 "$top/tools/program-version" write "$work/stand-in/usr/bin/ardovane-loader" 3.4.2
head -c "$((appimage_mib * 1024 * 1024))" /dev/urandom > "$work/stand-in/usr/share/padding"
mksquashfs "$work/stand-in" "$work/image" -noappend -quiet -no-progress -noI -noD -noF -noX > /dev/null
cat "$build/appimage-runtime" "$work/image" > "$work/release.AppImage"
python3 "$top/tools/program-version" write "$work/release.AppImage" 3.4.2
head -c "$((jar_mib * 1024 * 1024))" /dev/urandom > "$work/launcher.jar"
printf '#!/bin/sh\n' > "$work/jre/bin/java"
chmod 0755 "$work/jre/bin/java"
head -c "$((runtime_mib * 1024 * 1024))" /dev/urandom > "$work/jre/lib/modules"
bash "$top/tools/publish-release" --appimage "$work/release.AppImage" --version 3.4.2 --out "$work/tree" \
  --secret-key "$pki/minisign.key" --server "https://localhost:$port" \
  --block-index "$build/tools/block-index/block-index" --jar "$work/launcher.jar" --jre "$work/jre" \
  > "$work/publish.log" 2>&1 || { cat "$work/publish.log" >&2; exit 1; }
rm -rf "$work/stand-in" "$work/image" "$work/jre" "$work/launcher.jar" "$work/release.AppImage"
on_server_cores bash "$top/server/run-local" start --root "$work/tree" --pki "$pki" --state "$work/state" \
  --port "$port" --workers "$server_cores" > /dev/null

# CPU seconds the server's processes used so far.
server_cpu() {
  local pid ticks=0 stat
  for pid in $(pgrep -P "$(cat "$work/state/nginx.pid")") "$(cat "$work/state/nginx.pid")"; do
    stat=$(cat "/proc/$pid/stat" 2> /dev/null) || continue
    stat=${stat##*) }
    read -r -a fields <<<"$stat"
    ticks=$((ticks + fields[11] + fields[12]))
  done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t / hz }'
}

# ---- the crowd ---------------------------------------------------------------------
load_before=$(cut -d' ' -f1 /proc/loadavg)
cpu_before=$(server_cpu)
# The connections that wait for nginx to accept them (the listening socket's
# Recv-Q), twice a second: the server's own queue.
(
  most=0
  while [[ ! -e $work/crowd.done ]]; do
    waiting=$(ss -Hltn "sport = :$port" | awk '{ s += $2 } END { print s + 0 }')
    ((waiting > most)) && most=$waiting
    echo "$most" > "$work/accept-queue"
    sleep 0.5
  done
) &
sampler=$!
status=0
on_load_cores "$python" "$here/crowd.py" --tree "$work/tree" --address "127.0.0.1:$port" --host localhost \
  --roots "$pki/roots.pem" --loaders "$loaders" --slow "$slow" --seconds "$seconds" --shares "$shares" \
  --processes "$load_cores" > "$work/crowd.out" 2> "$work/crowd.err" || status=$?
cpu_after=$(server_cpu)
touch "$work/crowd.done"
wait "$sampler" || true
load_after=$(cut -d' ' -f1 /proc/loadavg)
if ! grep -q '^  failed requests: ' "$work/crowd.out"; then
  cat "$work/crowd.out" "$work/crowd.err" >&2
  echo "crowd: the load tool gave no summary" >&2
  exit 1
fi
cat "$work/crowd.out"
echo "  $placement; load average before/after: $load_before / $load_after"
echo "  server CPU: $(awk -v a="$cpu_after" -v b="$cpu_before" 'BEGIN { printf "%.1f", a - b }') s;" \
  "connections waiting for nginx's accept: at most $(cat "$work/accept-queue" 2> /dev/null || echo '?')"

# The server's own count: answers by status, resumed sessions, requests a
# connection carried at most, body bytes.
"$python" - "$work/state/access.log" <<'PY'
import collections, json, sys
statuses, reused, most, sent = collections.Counter(), 0, 0, 0
for line in open(sys.argv[1]):
    if line.strip():
        entry = json.loads(line)
        statuses[entry["status"]] += 1
        reused += entry["ssl_session_reused"] == "r"
        most = max(most, entry["connection_requests"])
        sent += entry["bytes"]
print("  server answers by status:", ", ".join(f"{status}: {count}" for status, count in sorted(statuses.items())))
print(f"  server: TLS sessions resumed: {reused}; requests on one connection at most: {most}; "
      f"body bytes sent: {sent / 2**20:.1f} MiB")
PY
if ((status)) && [[ -s $work/state/error.log ]]; then
  echo "  the server's error log, its last lines:"
  tail -n 20 "$work/state/error.log" | sed 's/^/    /'
fi
exit "$status"
