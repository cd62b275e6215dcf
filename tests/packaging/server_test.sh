#!/usr/bin/env bash
# The reference server: nginx from server/run-local serving a published tree
# over HTTPS on a loopback port. Environment: PUBLISH, RUN_LOCAL, PKI.
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"
# nginx's workers (an unprivileged user when run as root) read below it.
chmod 0755 "$scratch"

tree=$scratch/tree
publish_standin_release "$tree" || { echo "not ok - publish"; exit 1; }
package_path=/releases/3.4.2/Ardovane_Loader-3.4.2-x86_64.AppImage.tar.gz
runtime_path=/java/jre18.0.2+10-linux-amd64-full.zip

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
state=$scratch/state
trap 'bash "$RUN_LOCAL" stop --state "$state"; chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT
bash "$RUN_LOCAL" start --root "$tree" --pki "$PKI" --state "$state" --port "$port"
check "run-local starts nginx" test $? -eq 0
bash "$RUN_LOCAL" start --root "$tree" --pki "$PKI" --state "$state" --port "$port" 2> /dev/null
check "a second start from the same state is refused" test $? -ne 0
if ((EUID == 0)); then
  master=$(cat "$state/nginx.pid")
  check "started as root, the workers run as www-data" \
    equal "www-data" "$(ps -o user= --ppid "$master" | sort -u | tr -d ' ')"
  # A tree the workers cannot reach is refused with the reason.
  mkdir -p "$scratch/private/tree"
  chmod 0700 "$scratch/private"
  bash "$RUN_LOCAL" start --root "$scratch/private/tree" --pki "$PKI" --state "$scratch/private-state" \
    --port "$port" 2> "$scratch/private.err"
  check "a tree that the workers cannot read is refused" test $? -ne 0
  check "the refusal names the user and the tree" \
    contains "$(cat "$scratch/private.err")" "run as www-data, who cannot read $scratch/private/tree"
fi

origin=https://localhost:$port
# fetch PATH [curl options...]: prints the status line's code and the headers,
# lower-cased, then writes the body to $scratch/body.
fetch() {
  local path=$1
  shift
  curl -sS --cacert "$PKI/ca.pem" -D - -o "$scratch/body" "$@" "$origin$path" | tr -d '\r' | tr 'A-Z' 'a-z'
}
header() { grep "^$1:" <<<"$2" | head -n 1 | cut -d' ' -f2-; }

# --- the release document under any version --------------------------------------
for version in 3.4.1 0.0.1-beta.2+7 v9; do
  headers=$(fetch "/update/linux/$version" -H 'Accept: application/json')
  check "/update/linux/$version answers 200" contains "$headers" " 200"
  check "/update/linux/$version is the release document" cmp "$scratch/body" "$tree/update/latest.json"
done
check "release document: application/json" equal "application/json" "$(header content-type "$headers")"
check "release document: Content-Length" equal "$(stat -c %s "$tree/update/latest.json")" "$(header content-length "$headers")"
check "release document: not cached" equal "no-cache" "$(header cache-control "$headers")"
for path in /update/linux/ /update/linux/3.4.1/x /update/windows/3.4.1 /update/linux3.4.1; do
  check "$path answers 404" contains "$(fetch "$path")" " 404"
done

# --- files: length announced, never chunked or compressed, over HTTP/1.1 and 2 ---
# case: path | local file | cache policy
cases=(
  "$package_path|$tree$package_path|public, max-age=31536000, immutable"
  "$package_path.minisig|$tree$package_path.minisig|public, max-age=31536000, immutable"
  "/Ardovane.jar|$tree/Ardovane.jar|public, max-age=0, must-revalidate"
  "$runtime_path|$tree$runtime_path|public, max-age=0, must-revalidate"
  "/Ardovane.jar.minisig|$tree/Ardovane.jar.minisig|public, max-age=0, must-revalidate"
  "$runtime_path.minisig|$tree$runtime_path.minisig|public, max-age=0, must-revalidate"
  "${package_path%.tar.gz}|$tree${package_path%.tar.gz}|public, max-age=31536000, immutable"
  "${package_path%.tar.gz}.blocks|$tree${package_path%.tar.gz}.blocks|public, max-age=31536000, immutable"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r path file policy <<<"$entry"
  for protocol in --http1.1 --http2; do
    headers=$(fetch "$path" "$protocol" -H 'Accept-Encoding: gzip, deflate')
    check "$path $protocol: 200" contains "$headers" " 200"
    check "$path $protocol: Content-Length is the file size" equal "$(stat -c %s "$file")" "$(header content-length "$headers")"
    check "$path $protocol: not chunked" equal "" "$(header transfer-encoding "$headers")"
    check "$path $protocol: not compressed" equal "" "$(header content-encoding "$headers")"
    check "$path $protocol: the body is the file" cmp "$scratch/body" "$file"
  done
  check "$path: cache policy" equal "$policy" "$(header cache-control "$headers")"
done
# The update by blocks asks for ranges of the plain AppImage.
headers=$(fetch "${package_path%.tar.gz}" -H 'Range: bytes=100-4099')
check "a range of the AppImage: 206" contains "$headers" " 206"
check "a range of the AppImage: exactly those bytes" \
  cmp "$scratch/body" <(tail -c +101 "$tree${package_path%.tar.gz}" | head -c 4000)
headers=$(fetch /Ardovane.jar -I)
check "HEAD announces the jar's length" equal "4321" "$(header content-length "$headers")"
check "127.0.0.1 is served with the same certificate" \
  equal "200" "$(curl -sS --cacert "$PKI/ca.pem" -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/Ardovane.jar")"

# --- access log --------------------------------------------------------------------
curl -sS --cacert "$PKI/ca.pem" -o /dev/null -A 'probe-agent/1.0' -H 'Accept: application/octet-stream' \
  "$origin/update/linux/3.4.1?probe=1"
logged=$(python3 - "$state/access.log" <<'PYTHON'
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
records = [json.loads(line) for line in lines]
last = records[-1]
print(last["method"], last["uri"], last["status"], last["bytes"] > 0, last["user_agent"], last["accept"])
print(any(record["method"] == "HEAD" and record["uri"] == "/Ardovane.jar" for record in records))
PYTHON
)
check "access log: one JSON object per request with method, URI, status, bytes, User-Agent, Accept" \
  equal "GET /update/linux/3.4.1?probe=1 200 True probe-agent/1.0 application/octet-stream" "$(head -n 1 <<<"$logged")"
check "access log: HEAD requests are told apart" equal "True" "$(tail -n 1 <<<"$logged")"

# --- stop --------------------------------------------------------------------------
pid=$(cat "$state/nginx.pid")
bash "$RUN_LOCAL" stop --state "$state"
check "stop ends nginx" test ! -e "/proc/$pid"
curl -sS --cacert "$PKI/ca.pem" -o /dev/null --max-time 5 "$origin/Ardovane.jar" 2> /dev/null
check "after stop nothing answers on the port" test $? -ne 0
check "stop when nothing runs succeeds" bash "$RUN_LOCAL" stop --state "$state"

finish
