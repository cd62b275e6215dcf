#!/usr/bin/env bash
# The event path end to end: the real loader (local variant) under Xvfb
# downloads a large launcher jar from loopback nginx while its page shows
# every progress event; compared with curl fetching the same file in the same
# run. Also checks that the page keeps repainting during the download.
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
trap 'bash "$top/server/run-local" stop --state "$work/state" >/dev/null 2>&1 || true; stop_all; rm -rf "$work"' EXIT
mkdir -p "$work/www"
head -c "$((mebibytes * 1024 * 1024))" /dev/urandom > "$work/www/Ardovane.jar"
bash "$top/server/run-local" start --root "$work/www" --pki "$build/local-pki" --state "$work/state" >/dev/null
start_xvfb

seconds_of() { # the GLib timestamp (HH:MM:SS.mmm) of the first line matching $2 in $1
  grep -m1 -- "$2" "$1" | sed -E 's/.*DEBUG: ([0-9:.]+):.*/\1/' |
    awk -F: '{ printf "%.3f", $1 * 3600 + $2 * 60 + $3 }'
}
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

loader_times=() curl_times=() event_counts=() repaint_ok=0
for round in $(seq "$rounds"); do
  home=$work/home$round
  mkdir -p "$home/minecraft/Ardovane/java/jre-18.0.2-full.jre/bin"
  printf '#!/bin/sh\nexit 0\n' > "$home/minecraft/Ardovane/java/jre-18.0.2-full.jre/bin/java"
  chmod 755 "$home/minecraft/Ardovane/java/jre-18.0.2-full.jre/bin/java"
  log=$work/loader$round.log
  HOME=$home G_MESSAGES_DEBUG=ardovane "$loader" 2>"$log" &
  program_pid=$!
  wait_for_line "$log" "status: Загрузка Лаунчера - " 60 >/dev/null
  shots=()
  for shot in 1 2 3; do
    sleep 0.4
    import -window root -crop 300x40+362+440 "$work/shot$round-$shot.png" 2>/dev/null || true
    shots+=("$work/shot$round-$shot.png")
  done
  wait "$program_pid" || true
  program_pid=""
  begin=$(seconds_of "$log" "status: Загрузка Лаунчера - 0%")
  end=$(seconds_of "$log" "status: Запуск лаунчера")
  loader_times+=("$(awk -v a="$begin" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
  event_counts+=("$(grep -c 'status: Загрузка Лаунчера - ' "$log")")
  if ! cmp -s "${shots[0]}" "${shots[1]}" || ! cmp -s "${shots[1]}" "${shots[2]}"; then
    repaint_ok=$((repaint_ok + 1))
  fi
  rm -rf "$home"

  curl_start=$(date +%s.%N)
  curl -sS --cacert "$build/local-pki/ca.pem" -o "$work/curl.jar" "https://localhost:47443/Ardovane.jar"
  curl_times+=("$(awk -v a="$curl_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')")
  rm -f "$work/curl.jar"
done

loader_median=$(printf '%s\n' "${loader_times[@]}" | median)
curl_median=$(printf '%s\n' "${curl_times[@]}" | median)
events_median=$(printf '%s\n' "${event_counts[@]}" | median)
echo "event path: ${mebibytes} MiB jar over HTTPS loopback, ${rounds} rounds"
echo "  loader download (first to last status line): ${loader_median} s (rounds: ${loader_times[*]})"
echo "  curl -o the same file:                       ${curl_median} s (rounds: ${curl_times[*]})"
echo "  ratio loader / curl: $(awk -v a="$loader_median" -v b="$curl_median" 'BEGIN { printf "%.2f", a / b }')"
echo "  status lines shown per download (median): ${events_median}"
echo "  page repainted during the download: ${repaint_ok}/${rounds} rounds"
