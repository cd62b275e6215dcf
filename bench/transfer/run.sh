#!/bin/sh
# Transfer benchmark: stream_to_file (bench_transfer) against `curl -o` on the
# same body served by a bench-local nginx on loopback, over plain HTTP/1.1 and
# over HTTPS (both clients negotiate HTTP/2 with nginx). stream_to_file runs as
# the download command does with ARDOVANE_DOWNLOAD_SIGNATURES=required: it
# fetches BODY.minisig (made once with the build's local key) first and
# verifies the whole file before it is put in place; curl only downloads. stream_to_file puts a
# download in place only once it is on the disk, so curl's file is flushed too
# (`sync FILE`) before its time stops. The rounds alternate
# the two clients; prints median throughput, the ratio, peak resident memory
# and the number of progress events. A small body shows that the client's
# memory does not grow with the body.
#
#   bench/transfer/run.sh [BUILD_DIR] [ROUNDS] [BODY_MIB]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build-transfers}" && pwd)
rounds=${2:-5}
body_mib=${3:-1024}
work=${TMPDIR:-/tmp}/ardovane-bench-transfer
pki=$build/local-pki
port=${ARDOVANE_BENCH_PORT:-47481}
tls_port=$((port + 1))

cmake --build "$build" --target bench_transfer -j2 >/dev/null
client=$build/bench/transfer/bench_transfer

mkdir -p "$work/www" "$work/temp"
chmod 755 "$work" "$work/www"
make_body() { # name mebibytes
    if [ ! -f "$work/www/$1" ] || [ "$(stat -c %s "$work/www/$1")" -ne $(($2 * 1048576)) ]; then
        head -c $(($2 * 1048576)) /dev/urandom >"$work/www/$1"
        chmod 644 "$work/www/$1"
    fi
}
make_body body.bin "$body_mib"
make_body small.bin 16
for name in body.bin small.bin; do
    # Signed again when the body or the build's key is newer than the
    # signature: another build directory has a key of its own.
    if [ ! -f "$work/www/$name.minisig" ] || [ "$work/www/$name" -nt "$work/www/$name.minisig" ] ||
        [ "$pki/minisign.key" -nt "$work/www/$name.minisig" ]; then
        bash "$here/../../tools/sign-file" --secret-key "$pki/minisign.key" --path "/$name" "$work/www/$name"
        chmod 644 "$work/www/$name.minisig"
    fi
done
key=$pki/minisign.pub.b64

cat >"$work/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path $work/temp/body;
    proxy_temp_path $work/temp/proxy;
    fastcgi_temp_path $work/temp/fastcgi;
    uwsgi_temp_path $work/temp/uwsgi;
    scgi_temp_path $work/temp/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port;
        listen 127.0.0.1:$tls_port ssl http2;
        ssl_certificate $pki/server.pem;
        ssl_certificate_key $pki/server.key;
        root $work/www;
    }
}
NGINX
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; rm -f "$work/out.bin"' EXIT INT TERM
for _ in 1 2 3 4 5 6 7 8 9 10; do
    curl -s -o /dev/null "http://127.0.0.1:$port/small.bin" && break
    sleep 0.2
done

results=$work/results
: >"$results"

run_one() { # label command...
    label=$1
    shift
    rm -f "$work/out.bin"
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/rss" "$@" >"$work/stdout"
    end=$(date +%s%N)
    echo "$label $(( (end - start) / 1000 )) $(tail -1 "$work/rss") $(cat "$work/stdout")" >>"$results"
    cmp -s "$work/out.bin" "$work/www/$body" || { echo "$label: body differs" >&2; exit 1; }
}

# curl, then a flush of the file it wrote to the disk.
durable_curl='curl "$@" && sync "'"$work"'/out.bin"'
body=body.bin
round=1
while [ "$round" -le "$rounds" ]; do
    run_one http-stream_to_file "$client" "http://127.0.0.1:$port/$body" "$work/out.bin" - "$key"
    run_one http-curl sh -c "$durable_curl" curl -s -o "$work/out.bin" "http://127.0.0.1:$port/$body"
    run_one https-stream_to_file "$client" "https://127.0.0.1:$tls_port/$body" "$work/out.bin" "$pki/roots.pem" "$key"
    run_one https-curl sh -c "$durable_curl" curl -s --cacert "$pki/ca.pem" -o "$work/out.bin" \
        "https://127.0.0.1:$tls_port/$body"
    round=$((round + 1))
done
body=small.bin
run_one small-http-stream_to_file "$client" "http://127.0.0.1:$port/$body" "$work/out.bin" - "$key"
run_one small-https-stream_to_file "$client" "https://127.0.0.1:$tls_port/$body" "$work/out.bin" "$pki/roots.pem" "$key"

python3 - "$results" "$body_mib" <<'PYTHON'
import statistics, sys
wall, memory, events = {}, {}, {}
for line in open(sys.argv[1]):
    fields = line.split()
    label, microseconds, kilobytes = fields[0], int(fields[1]), int(fields[2])
    wall.setdefault(label, []).append(microseconds / 1e6)
    memory[label] = max(memory.get(label, 0), kilobytes)
    if len(fields) > 3:
        events.setdefault(label, []).append(int(fields[3]))
mib = int(sys.argv[2])
for scheme in ("http", "https"):
    ours, peer = f"{scheme}-stream_to_file", f"{scheme}-curl"
    rate = {name: mib / statistics.median(wall[name]) for name in (ours, peer)}
    print(f"{scheme:5} stream_to_file {rate[ours]:7.0f} MiB/s, curl {rate[peer]:7.0f} MiB/s, "
          f"ratio {rate[ours] / rate[peer]:.2f} (median of {len(wall[ours])}, {mib} MiB); "
          f"peak RSS {memory[ours] / 1024:.1f} MiB vs curl {memory[peer] / 1024:.1f} MiB; "
          f"events {statistics.median(events[ours]):.0f} (min {min(events[ours])}, max {max(events[ours])})")
    small = f"small-{scheme}-stream_to_file"
    print(f"{scheme:5} stream_to_file on 16 MiB: peak RSS {memory[small] / 1024:.1f} MiB, events {events[small][0]}")
PYTHON
