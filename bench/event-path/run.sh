#!/usr/bin/env bash
# The event path end to end: the real loader (local variant) under Xvfb
# downloads a large launcher jar from loopback nginx while its page shows
# every progress event, compared with curl fetching the same file in the same
# run. The loader's download time is its whole run with the large jar less its
# whole run with a one-byte jar (same start-up, same page, same exit), without
# diagnostics. Each jar is published as an operator publishes it
# (tools/publish-release with the local key, signed for /Ardovane.jar). The
# loader fetches the signature, flushes the jar to the disk and verifies it
# before it uses it, so curl is timed alone, with sync -f of its file, and with
# that and minisign -V too. One more round with diagnostics counts the status
# lines shown and checks, from screenshots, that the page keeps repainting
# meanwhile. Beside the wall times, the machine's busy CPU seconds during each
# run show what the loader does beyond curl: the hash of the jar, its
# write-back, and a repaint of the page for each percentage; where curl
# already keeps every core busy, that work adds to the wall time.
#
#   bench/event-path/run.sh [build dir] [rounds] [MiB]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-3}
mebibytes=${3:-512}
loader=$build/ardovane-loader-local
source "$top/tests/lib/xvfb.sh"

work=$(mktemp -d /tmp/ardovane-bench-event.XXXXXX)
chmod 0755 "$work" # nginx's workers run as an unprivileged user when started as root
trap 'bash "$top/server/run-local" stop --state "$work/state" >/dev/null 2>&1 || true; stop_all; rm -rf "$work"' EXIT
mkdir -p "$work/www"
head -c "$((mebibytes * 1024 * 1024))" /dev/urandom > "$work/big.jar"
echo x > "$work/tiny.jar"
bash "$top/server/run-local" start --root "$work/www" --pki "$build/local-pki" --state "$work/state" >/dev/null
start_xvfb

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# The whole machine's busy CPU time so far, in seconds (every process, every
# core): what a run costs beside its wall time.
ticks_per_second=$(getconf CLK_TCK)
busy() { awk -v hz="$ticks_per_second" '/^cpu / { printf "%.2f", ($2 + $3 + $4 + $7 + $8 + $9) / hz }' /proc/stat; }

# A home with the runtime in place (a java that exits at once), no jar.
fresh_home() {
  rm -rf "$work/home"
  local bin=$work/home/minecraft/Ardovane/java/jre-18.0.2-full.jre/bin
  mkdir -p "$bin"
  printf '#!/bin/sh\nexit 0\n' > "$bin/java"
  chmod 755 "$bin/java"
}

# publish JAR: the jar and its signature in the served tree.
publish() {
  bash "$top/tools/publish-release" --jar "$work/$1" --secret-key "$build/local-pki/minisign.key" \
    --public-key "$build/local-pki/minisign.pub" --out "$work/www" > /dev/null
}

# Runs the loader once with the given jar published; prints its wall time
# and the machine's busy CPU seconds meanwhile.
timed_run() {
  publish "$1"
  fresh_home
  local start cpu
  start=$(now)
  cpu=$(busy)
  HOME=$work/home "$loader" >/dev/null 2>&1
  echo "$(elapsed "$start" "$(now)") $(elapsed "$cpu" "$(busy)")"
  # A loader that refused the jar would be quick for nothing.
  cmp -s "$work/$1" "$work/home/minecraft/Ardovane/launcher/Ardovane Launcher.jar" ||
    { echo "event path: the loader did not install $1" >&2; return 1; }
}

loader_times=() curl_times=() synced_times=() verified_times=() loader_cpu=() curl_cpu=()
for _ in $(seq "$rounds"); do
  read -r big big_cpu <<< "$(timed_run big.jar)"
  read -r tiny tiny_cpu <<< "$(timed_run tiny.jar)"
  loader_times+=("$(elapsed "$tiny" "$big")")
  loader_cpu+=("$(elapsed "$tiny_cpu" "$big_cpu")")
  publish big.jar
  start=$(now)
  cpu=$(busy)
  curl -sS --cacert "$build/local-pki/ca.pem" -o "$work/curl.jar" "https://localhost:47443/Ardovane.jar"
  curl_times+=("$(elapsed "$start" "$(now)")")
  curl_cpu+=("$(elapsed "$cpu" "$(busy)")")
  # The loader flushes a download to the disk before it uses it; curl does
  # not, so the same with the flush is shown too.
  sync -f "$work/curl.jar"
  synced_times+=("$(elapsed "$start" "$(now)")")
  # ... and verifies it against its signature before it puts it in place.
  minisign -V -q -p "$build/local-pki/minisign.pub" -m "$work/curl.jar" -x "$work/www/Ardovane.jar.minisig"
  verified_times+=("$(elapsed "$start" "$(now)")")
  rm -f "$work/curl.jar"
done

# One round with diagnostics: status lines shown, and repainting.
publish big.jar
fresh_home
log=$work/loader.log
HOME=$work/home G_MESSAGES_DEBUG=ardovane "$loader" 2>"$log" &
program_pid=$!
wait_for_line "$log" "status: Загрузка Лаунчера - " 60 >/dev/null
for shot in 1 2 3; do
  sleep 0.3
  import -window root -crop 300x40+362+440 "$work/shot$shot.png" 2>/dev/null || true
done
wait "$program_pid" || true
program_pid=""
events=$(grep -c 'status: Загрузка Лаунчера - ' "$log" || true)
repainted=no
if ! cmp -s "$work/shot1.png" "$work/shot2.png" || ! cmp -s "$work/shot2.png" "$work/shot3.png"; then
  repainted=yes
fi

loader_median=$(printf '%s\n' "${loader_times[@]}" | median)
curl_median=$(printf '%s\n' "${curl_times[@]}" | median)
synced_median=$(printf '%s\n' "${synced_times[@]}" | median)
verified_median=$(printf '%s\n' "${verified_times[@]}" | median)
echo "event path: ${mebibytes} MiB signed jar over HTTPS loopback, ${rounds} rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  loader, run with the jar less run with a 1-byte jar: ${loader_median} s (rounds: ${loader_times[*]})"
echo "  curl -o the same file:                              ${curl_median} s (rounds: ${curl_times[*]})"
echo "  curl -o and sync -f of its file:                    ${synced_median} s (rounds: ${synced_times[*]})"
echo "  the same and minisign -V of the file:               ${verified_median} s (rounds: ${verified_times[*]})"
echo "  ratio loader / curl: $(awk -v a="$loader_median" -v b="$curl_median" 'BEGIN { printf "%.2f", a / b }')"
echo "  ratio loader / curl with the flush: $(awk -v a="$loader_median" -v b="$synced_median" 'BEGIN { printf "%.2f", a / b }')"
echo "  ratio loader / curl with the flush and the check: $(awk -v a="$loader_median" -v b="$verified_median" 'BEGIN { printf "%.2f", a / b }')"
loader_cpu_median=$(printf '%s\n' "${loader_cpu[@]}" | median)
curl_cpu_median=$(printf '%s\n' "${curl_cpu[@]}" | median)
echo "  busy CPU seconds of the whole machine ($(nproc) cores), loader less the 1-byte run: ${loader_cpu_median} (rounds: ${loader_cpu[*]})"
echo "  busy CPU seconds of the whole machine, curl -o (server included):   ${curl_cpu_median} (rounds: ${curl_cpu[*]})"
echo "  status lines shown in the diagnostics round: ${events}"
echo "  page repainted during the download: ${repainted}"
