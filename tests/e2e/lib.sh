# shellcheck shell=bash
# Helpers for the end-to-end runs (sourced): a throwaway HOME, a release tree
# published with tools/publish-release, the reference server on the local
# variant's loopback port and the loader under Xvfb.
#
# Environment (set by tests/e2e/CMakeLists.txt):
#   SOURCE_DIR  repository root          PKI       <build>/local-pki
#   LOADER      ardovane-loader-local    JAR       the demo launcher jar
#   APPIMAGE_CURRENT, APPIMAGE_NEXT      the local AppImages of CURRENT_VERSION
#                                        and NEXT_VERSION (3.4.1 and 3.4.2), which
#                                        carry the local key and the spare
#                                        ($PKI/spare.pub)
#   ONEKEY_LOADER  ardovane-loader-local-onekey, which carries the key
#                  $PKI/other.pub alone
#   APPIMAGE_ONEKEY  its AppImage (of CURRENT_VERSION)
set -uo pipefail
source "$SOURCE_DIR/tests/lib/xvfb.sh"

PORT=47443
# The local variant's mirror (ARDOVANE_LOCAL_MIRROR_PORT), asked when the
# server gives no answer or answers 5xx.
MIRROR_PORT=${MIRROR_PORT:-47444}
CURRENT_VERSION=${CURRENT_VERSION:-3.4.1}
NEXT_VERSION=${NEXT_VERSION:-3.4.2}
STATUS_PREFIX='console info: status: '

work=$(mktemp -d "${TMPDIR:-/tmp}/ardovane-e2e.XXXXXX")
# nginx's workers (an unprivileged user when the tests run as root) read the
# tree and reach the server's state below it.
chmod 0755 "$work"
home=$work/home
tree=$work/tree
state=$work/server
java_log=$work/java-calls
launcher_log=$work/launcher-starts
mkdir -p "$home" "$work/tmp" "$tree"
# The player's files as the loader lays them out, and the runtime archive's
# path on the server.
ardovane=$home/minecraft/Ardovane
jar="$ardovane/launcher/Ardovane Launcher.jar"
java_dir=$ardovane/java
runtime=$java_dir/jre-18.0.2-full.jre
archive_uri=/java/jre18.0.2+10-linux-amd64-full.zip

proxy_pid=
busy_pid=
e2e_cleanup() {
  [[ -n $proxy_pid ]] && kill "$proxy_pid" 2> /dev/null
  [[ -n $busy_pid ]] && kill "$busy_pid" 2> /dev/null
  bash "$SOURCE_DIR/server/run-local" stop --state "$state" 2> /dev/null
  bash "$SOURCE_DIR/server/run-local" stop --state "$work/mirror" 2> /dev/null
  stop_run_processes
  stop_all
  chmod -R u+w "$work" 2> /dev/null
  rm -rf "$work"
}
trap e2e_cleanup EXIT

# Every process of a run carries ARDOVANE_E2E_RUN=$work in its environment:
# the loader, a relaunched loader, the AppImage runtime, Java.
run_processes() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
    tr '\0' '\n' 2> /dev/null < "$environ" | grep -Fxq "ARDOVANE_E2E_RUN=$work" && echo "$pid"
  done
}

stop_run_processes() {
  local -a pids
  mapfile -t pids < <(run_processes)
  ((${#pids[@]})) && kill "${pids[@]}" 2> /dev/null
}

# wait_run_end SECONDS: waits until no process of the run is left.
wait_run_end() {
  local deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    [[ -z $(run_processes) ]] && return 0
    sleep 0.2
  done
  return 1
}

# The runtime published as the archive: a directory whose bin/java writes
# every call's arguments (one "arg: ..." line each after a "call" line) to
# $java_log and runs this machine's real Java. Each call also leaves, in
# $children/PID.*, what it got from the loader: "signals" (its SigBlk and
# SigIgn lines, read with shell built-ins before anything forks), "environ"
# (its environment) and "parent-environ" (the environment the loader was
# started with).
children=$work/children
make_runtime() {
  local real_java
  real_java=$(readlink -f "$(command -v java)") || { echo "no java on this machine" >&2; return 1; }
  mkdir -p "$work/jre/bin" "$children"
  cat > "$work/jre/bin/java" <<WRAPPER
#!/bin/sh
while IFS= read -r line; do case \$line in Sig[IB]*) echo "\$line";; esac; done \
  < /proc/\$\$/status > '$children/'\$\$.signals
cp /proc/\$\$/environ '$children/'\$\$.environ
cp /proc/\$PPID/environ '$children/'\$\$.parent-environ
{ echo call; for argument in "\$@"; do printf 'arg: %s\n' "\$argument"; done; } >> '$java_log'
exec '$real_java' "\$@"
WRAPPER
  chmod 0755 "$work/jre/bin/java"
  # A plain file without execute bits: after the loader's chmod it has 0755.
  mkdir -p "$work/jre/lib"
  echo "runtime data" > "$work/jre/lib/data.txt"
  chmod 0644 "$work/jre/lib/data.txt"
}

# publish APPIMAGE VERSION [SECRET_KEY]: a release tree with the update
# package, the runtime archive and the launcher jar.
publish() {
  [[ -d $work/jre ]] || make_runtime || return 1
  bash "$SOURCE_DIR/tools/publish-release" --appimage "$1" --version "$2" \
    --secret-key "${3:-$PKI/minisign.key}" --out "$tree" --notes "end-to-end $2" \
    --jre "$work/jre" --jar "$JAR" > /dev/null
}

# sign_served URI [SECRET_KEY] [SIGNED_PATH]: signs the file the tree serves at
# URI (tools/sign-file, as publish-release does), with SECRET_KEY (default the
# local key) and for SIGNED_PATH (default URI).
sign_served() {
  bash "$SOURCE_DIR/tools/sign-file" --secret-key "${2:-$PKI/minisign.key}" --path "${3:-$1}" "$tree$1"
}

# add_to_jar JAR NAME CONTENT: appends the stored entry NAME to the jar (a
# zip archive), a jar of another size and content; CONTENT "random:N" is N
# random bytes, else the text itself.
add_to_jar() {
  python3 - "$@" << 'ADD'
import os, sys, zipfile
path, name, content = sys.argv[1:]
data = os.urandom(int(content[len("random:"):])) if content.startswith("random:") else content.encode()
with zipfile.ZipFile(path, "a", zipfile.ZIP_STORED) as jar:
    jar.writestr(name, data)
ADD
}

# publish_without_blocks APPIMAGE VERSION: the same, without the block
# index: loaders download the package.
publish_without_blocks() {
  [[ -d $work/jre ]] || make_runtime || return 1
  bash "$SOURCE_DIR/tools/publish-release" --appimage "$1" --version "$2" \
    --secret-key "$PKI/minisign.key" --out "$tree" --notes "end-to-end $2" \
    --jre "$work/jre" --jar "$JAR" --block-index none > /dev/null 2>&1
}

# check_update_by_blocks NAME: the run NAME updated to $NEXT_VERSION by
# blocks: the block index once, a few Range requests for the plain AppImage
# answered 206, no package download, less than 5 % of the AppImage over the
# wire, and the percentage on the splash.
check_update_by_blocks() {
  local name=$1 release=/releases/$NEXT_VERSION/Ardovane_Loader-$NEXT_VERSION-x86_64.AppImage fetched
  check "the block index was fetched once" test "$(requests GET "$release.blocks")" = 1
  check "the blocks came in a few Range requests, each answered 206" python3 -c '
import sys
lines = sys.argv[1].splitlines()
sys.exit(not (1 <= len(lines) <= 16 and all(line.startswith("206 bytes=") for line in lines)))' \
    "$(logged "$release" status range)"
  check "the package was not downloaded" test "$(requests GET "$release.tar.gz")" = 0
  fetched=$(logged "$release" bytes | awk '{ sum += $1 } END { print sum + 0 }')
  check "less than 5 % of the AppImage came over the wire ($fetched bytes)" \
    test "$fetched" -lt "$(($(stat -c %s "$APPIMAGE_NEXT") / 20))"
  check "the install showed its percentage" in_order "$name" "Установка обновления" \
    "Установка обновления - N%" "Перезапуск"
}

# Another test may hold the port for a moment; wait for it to be free.
start_server() {
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    if bash "$SOURCE_DIR/server/run-local" start --root "$tree" --pki "$PKI" --state "$state" \
         --port "$PORT" 2> "$work/server-start"; then
      return 0
    fi
    sleep 1
  done
  cat "$work/server-start" >&2
  return 1
}

stop_server() {
  bash "$SOURCE_DIR/server/run-local" stop --state "$state"
}

# start_mirror: the reference server on $MIRROR_PORT, serving the same tree,
# its state (access.log) in $work/mirror.
start_mirror() { PORT=$MIRROR_PORT state=$work/mirror start_server; }

# mirror_requests METHOD URI: requests the mirror logged for that method and URI.
mirror_requests() { state=$work/mirror requests "$@"; }

# start_busy_server: an HTTPS server on $PORT that answers every request with
# 503 and a small HTML page, one line per request in $work/busy-requests.
start_busy_server() {
  python3 - "$PORT" "$PKI/server.pem" "$PKI/server.key" "$work/busy-requests" << 'BUSY' &
import http.server, ssl, sys
port, certificate, key, log = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

class Busy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"<html><body>503 Service Temporarily Unavailable</body></html>"
        self.send_response(503)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, form, *arguments):
        with open(log, "a") as out:
            out.write(form % arguments + "\n")

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Busy)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
BUSY
  busy_pid=$!
  local deadline=$((SECONDS + 30))
  until python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1)" 2> /dev/null; do
    ((SECONDS < deadline)) || { echo "the busy server does not listen on $PORT" >&2; return 1; }
    sleep 0.2
  done
}

# start_cut_server [BYTES_PER_SECOND]: the reference server on a free port
# behind tests/e2e/cut_proxy.py on $PORT, which lets everything through until
# cut_after says otherwise (at that rate, when given).
start_cut_server() {
  local upstream
  upstream=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cut_after 0
  PORT=$upstream start_server || return 1
  python3 "$SOURCE_DIR/tests/e2e/cut_proxy.py" "$PORT" "$upstream" "$work/cut-after" ${1:+"$1"} &
  proxy_pid=$!
  local deadline=$((SECONDS + 60))
  until python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1)" 2> /dev/null; do
    ((SECONDS < deadline)) || { echo "the forwarder does not listen on $PORT" >&2; return 1; }
    sleep 0.2
  done
}

# cut_after BYTES: from now on every connection is closed once the server has
# sent BYTES on it (0: never).
cut_after() { echo "$1" > "$work/cut-after"; }

# trickle_after FREE RATE: from now on every connection passes its first FREE
# bytes at full speed and the rest at RATE bytes a second, in small steady
# pieces (trickle_after 0 0: everything at full speed again).
trickle_after() { echo "0 $2 $1" > "$work/cut-after"; }

# runtime_archive NAME: the runtime with a marker file lib/NAME.txt, published
# as the archive (not yet signed).
runtime_archive() {
  rm -rf "${work:?}/$1" && mkdir -p "$work/$1/jre-18.0.2-full.jre"
  cp -a "$work/jre/." "$work/$1/jre-18.0.2-full.jre/"
  echo "$1" > "$work/$1/jre-18.0.2-full.jre/lib/$1.txt"
  rm -f "$tree$archive_uri"
  (cd "$work/$1" && zip -r -q -X "$tree$archive_uri" jre-18.0.2-full.jre)
}

# runtime_trees: the versioned runtime trees in the Java directory, by name.
runtime_trees() { (cd "$java_dir" && compgen -G 'jre-18.0.2-full.jre.*'); }

# signed_timestamp FILE: the timestamp field of a signature file's trusted comment.
signed_timestamp() { sed -n 's/^trusted comment: timestamp:\([0-9]*\).*/\1/p' "$1"; }

# Requests nginx logged, one JSON object per line.
access_log() { cat "$state/access.log" 2> /dev/null; }

# logged URI FIELD...: for each request nginx logged for URI, the values of
# the fields, separated by spaces, one request a line.
logged() {
  access_log | python3 -c '
import json, sys
uri, fields = sys.argv[1], sys.argv[2:]
for line in sys.stdin:
    if line.strip() and json.loads(line)["uri"] == uri:
        print(" ".join(str(json.loads(line)[field]) for field in fields))' "$@"
}

# requests METHOD URI: how many requests nginx logged for that method and URI.
requests() {
  access_log | python3 -c '
import json, sys
method, uri = sys.argv[1:]
print(sum(1 for line in sys.stdin if line.strip()
          and json.loads(line)["method"] == method and json.loads(line)["uri"] == uri))' "$1" "$2"
}

# run_loader NAME PROGRAM [SECONDS] [ENV=VALUE...]: runs the loader with the
# throwaway HOME and waits for it; its diagnostics go to $work/NAME.log, its
# exit status to $work/NAME.status, and every process of the run that ended
# without its parent waiting for it (a relaunched loader) to $work/NAME.reaped
# as "PID NAME STATUS". The launcher stays SECONDS (default 2).
# The update check trusts SSL_CERT_FILE, so it names the local CA.
run_loader() {
  local name=$1 program=$2 seconds=${3:-2}
  shift 3 2> /dev/null || shift $#
  (
    cd "$work" || exit 1
    env HOME="$home" TMPDIR="$work/tmp" G_MESSAGES_DEBUG=ardovane SSL_CERT_FILE="$PKI/ca.pem" \
      ARDOVANE_DEMO_SECONDS="$seconds" ARDOVANE_DEMO_MARKER="$launcher_log" \
      ARDOVANE_E2E_RUN="$work" "$@" \
      python3 "$SOURCE_DIR/tests/e2e/reap.py" "$work/$name.reaped" 120 \
      timeout 150 "$program" > "$work/$name.out" 2> "$work/$name.log"
  )
  echo $? > "$work/$name.status"
}

# first_run [SECONDS]: the run named "first", which installs the runtime and
# the jar; checks that it exits 0.
first_run() {
  run_loader first "$LOADER" "${1:-1}"
  wait_run_end 30
  check "the first run exits 0" test "$(exit_status first)" = 0
}

# statuses NAME: the status lines of that run, one per line.
statuses() {
  grep -o -- "${STATUS_PREFIX}.*" "$work/$1.log" | sed "s/^${STATUS_PREFIX}//"
}

# has_status NAME TEXT: TEXT is one of the run's status lines.
# (grep reads to the end: an early exit would fail the pipeline with SIGPIPE
# under pipefail when many status lines follow the match.)
has_status() { statuses "$1" | grep -Fx -- "$2" > /dev/null; }

# has_progress NAME PREFIX: a line "PREFIX - N%" with N a number.
has_progress() { statuses "$1" | grep -E -- "^$2 - [0-9]+%$" > /dev/null; }

# in_order NAME TEXT...: the texts appear in this order among the status lines.
in_order() {
  local name=$1 text line
  shift
  local -a wanted=("$@")
  local index=0
  while IFS= read -r line; do
    ((index < ${#wanted[@]})) || break
    text=${wanted[$index]}
    if [[ $line == "$text" ]] || { [[ $text == *'%' ]] && [[ $line =~ ^${text%N%}[0-9]+%$ ]]; }; then
      index=$((index + 1))
    fi
  done < <(statuses "$name")
  ((index == ${#wanted[@]})) && return 0
  echo "    status sequence of $name lacks '${wanted[$index]}' in order:" >&2
  statuses "$name" | sed 's/^/      /' >&2
  return 1
}

exit_status() { cat "$work/$1.status"; }

# check_second_run NAME JAR STAMP: run NAME, made with runtime and jar in
# place and the logs emptied before it, exited 0, downloaded nothing and
# started the launcher; STAMP is the jar's "inode mtime" (stat -c '%i %Y')
# from before the run.
check_second_run() {
  check "the second run exits 0" test "$(exit_status "$1")" = 0
  check "no download status in the second run" \
    bash -c "! grep -Eq 'status: (Загрузка|Установка)' '$work/$1.log'"
  check "the runtime archive is not asked for" test "$(requests GET "$archive_uri")" = 0
  check "the jar is asked for once, by the size probe" test "$(requests GET /Ardovane.jar)" = 1
  check "the jar on disk is the same file, untouched" test "$(stat -c '%i %Y' "$2")" = "$3"
  check "the launcher started" grep -q "started: java.version=" "$launcher_log"
}

mode_of() { stat -c %a "$1"; }

finish() {
  echo "$failures failed"
  if ((failures)); then
    for log in "$work"/*.log "$state/access.log"; do
      [[ -f $log ]] && { echo "==== $log"; tail -n 60 "$log"; }
    done
  fi
  ((failures == 0))
}

# equal_text EXPECTED ACTUAL: true if equal, else prints both.
equal_text() {
  [[ $1 == "$2" ]] && return 0
  printf '    expected: %q\n    actual:   %q\n' "$1" "$2" >&2
  return 1
}

# run_copy NAME APPIMAGE: runs a copy of APPIMAGE, $image
# ($work/app/loader.AppImage), as the run NAME and waits for all of it.
run_copy() {
  mkdir -p "$work/app"
  image=$work/app/loader.AppImage
  cp "$2" "$image"
  run_loader "$1" "$image" 1
  wait_run_end 60
}

# check_update_refused NAME ORIGINAL: the run NAME tried the install, which
# was refused: no relaunch, $image is still ORIGINAL byte for byte, and the
# run went on to start the launcher.
check_update_refused() {
  local name=$1 original=$2
  check "the loader exits 0" test "$(exit_status "$name")" = 0
  check "the install was tried" has_status "$name" "Установка обновления"
  check "no relaunch" bash -c "! grep -Fq 'status: Перезапуск' '$work/$name.log'"
  check "no second loader process was started" bash -c "! grep -q ' loader.AppImage ' '$work/$name.reaped'"
  check "the AppImage file is unchanged" cmp -s "$original" "$image"
  check "the run goes on to the launcher" in_order "$name" \
    "Проверка обновлений" "Установка обновления" "Проверка Java" "Проверка лаунчера" "Запуск лаунчера"
  check "the launcher started" grep -q "started: java.version=" "$launcher_log"
}
