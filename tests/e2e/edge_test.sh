#!/usr/bin/env bash
# The tree as a real deployment puts it before players, with the loader on the
# local variant's port:
#
#   edge_test.sh edge: a caching nginx (proxy_cache, keeping what the origin's
#     Cache-Control allows, and ten minutes of what it says nothing about, as
#     a CDN edge does) on $PORT in front of the reference server on another
#     port. A first run and a second run through it, tools/check-server
#     against it (clean), then a new release published: the next start sees
#     it through the edge and updates by blocks.
#   edge_test.sh static: a plain static nginx site (a root, no rewrite, no
#     location rule) serving the tree as publish-release wrote it: a first run,
#     whose update check finds the release document at its own path.
mode=${1:-edge}
source "$(dirname "$0")/lib.sh"

front=$work/front
# The loader's requests as the front (edge or static site) logged them: the
# helpers (requests, logged) count what players asked, not what reached the
# reference server behind an edge.
access_log() { cat "$front/access.log" 2> /dev/null; }
front_cleanup() {
  local pid
  pid=$(cat "$front/nginx.pid" 2> /dev/null) && kill "$pid" 2> /dev/null
  e2e_cleanup
}
trap front_cleanup EXIT

# start_front SERVER_LINES...: an nginx of its own on $PORT with TLS (the local
# PKI), logging what each request got and where the edge took it from.
start_front() {
  local user='' worker group listen
  mkdir -p "$front"/{client_body,proxy,fastcgi,uwsgi,scgi,cache}
  if ((EUID == 0)); then
    worker=$(id -u www-data > /dev/null 2>&1 && echo www-data || echo nobody)
    group=$(id -gn "$worker")
    chown "$worker:$group" "$front"/{client_body,proxy,fastcgi,uwsgi,scgi,cache}
    user="user $worker $group;"
  fi
  listen="listen 127.0.0.1:$PORT ssl;"
  grep -q '^00000000000000000000000000000001 .* lo$' /proc/net/if_inet6 2> /dev/null &&
    listen+=" listen [::1]:$PORT ssl;"
  cat > "$front/nginx.conf" <<CONF
$user
worker_processes 1;
pid $front/nginx.pid;
error_log $front/error.log warn;
events { worker_connections 512; }
http {
    client_body_temp_path $front/client_body;
    proxy_temp_path $front/proxy;
    fastcgi_temp_path $front/fastcgi;
    uwsgi_temp_path $front/uwsgi;
    scgi_temp_path $front/scgi;
    proxy_cache_path $front/cache levels=1:2 keys_zone=edge:10m max_size=2g inactive=1h use_temp_path=off;
    log_format front escape=json '{"method":"\$request_method","uri":"\$request_uri","status":\$status,'
        '"bytes":\$body_bytes_sent,"range":"\$http_range","cache":"\$upstream_cache_status"}';
    access_log $front/access.log front;
    server {
        $listen
        ssl_certificate $PKI/server.pem;
        ssl_certificate_key $PKI/server.key;
$(printf '        %s\n' "$@")
    }
}
CONF
  local deadline=$((SECONDS + 60))
  until nginx -p "$front" -c "$front/nginx.conf" -e "$front/error.log" 2> "$work/front-start"; do
    ((SECONDS < deadline)) || { cat "$work/front-start" "$front/error.log" >&2; return 1; }
    sleep 1
  done
  deadline=$((SECONDS + 20))
  until python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1)" 2> /dev/null; do
    ((SECONDS < deadline)) || { echo "the front does not listen on $PORT" >&2; return 1; }
    sleep 0.2
  done
}

# first_run_installs: the first run took the release document, the runtime
# and the jar through the front.
first_run_installs() {
  first_run
  check "the update check found the release document" \
    test "$(logged "/update/linux/$CURRENT_VERSION" status bytes)" = "200 $(stat -c %s "$tree/update/latest.json")"
  check "the page met no error (the update check took the document)" \
    bash -c "! grep -Fq 'console error:' '$work/first.log'"
  check "the runtime archive and the jar came through the front" \
    test "$(requests GET "$archive_uri")" = 1 -a -x "$runtime/bin/java" -a -f "$jar"
  check "the launcher started" grep -q "started: java.version=" "$launcher_log"
}

start_xvfb || exit 1
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1

if [[ $mode == static ]]; then
  # What an object store or any static host does: files by their path.
  start_front "root $tree;" || exit 1
  first_run_installs
  finish
  exit
fi

upstream=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PORT=$upstream start_server || exit 1
start_front "location / {" \
  "    proxy_pass https://127.0.0.1:$upstream;" \
  "    proxy_http_version 1.1;" \
  "    proxy_set_header Connection \"\";" \
  "    proxy_cache edge;" \
  "    proxy_cache_valid 200 206 10m;" \
  "    proxy_cache_revalidate on;" \
  "    proxy_cache_lock on;" \
  "    proxy_force_ranges on;" \
  "}" || exit 1

first_run_installs
before=$(stat -c '%i %Y' "$jar")
: > "$java_log"
: > "$launcher_log"
: > "$front/access.log"
run_loader second "$LOADER" 2
wait_run_end 30
check_second_run second "$jar" "$before"

python3 "$SOURCE_DIR/tools/check-server" --cacert "$PKI/ca.pem" -P "$(sed -n 2p "$PKI/minisign.pub")" \
  "https://localhost:$PORT" > "$work/check-server.log" 2>&1
check "tools/check-server finds no fault through the edge" test $? = 0

# The next release: a start from the current AppImage asks the edge, which
# kept the documents of the runs before for nobody, and updates by blocks.
bash "$SOURCE_DIR/tools/publish-release" --appimage "$APPIMAGE_NEXT" --version "$NEXT_VERSION" \
  --secret-key "$PKI/minisign.key" --out "$tree" --notes "end-to-end $NEXT_VERSION" > /dev/null || exit 1
: > "$front/access.log"
mkdir -p "$work/app"
image=$work/app/loader.AppImage
cp "$APPIMAGE_CURRENT" "$image"
run_loader update "$image" 1
check "the relaunched loader ends" wait_run_end 120
check "the update run exits 0" test "$(exit_status update)" = 0
check "the next start saw the new release through the edge and installed it" in_order update \
  "Проверка обновлений" "Установка обновления" "Перезапуск" "Проверка обновлений" "Запуск лаунчера"
check "the AppImage file is now the next version" cmp -s "$APPIMAGE_NEXT" "$image"
check_update_by_blocks update
served_from_cache() {
  logged "/releases/$NEXT_VERSION/Ardovane_Loader-$NEXT_VERSION-x86_64.AppImage" cache | grep -x HIT > /dev/null
}
check "the edge answered ranges of the AppImage from its cache" served_from_cache
finish
