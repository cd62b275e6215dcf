#!/usr/bin/env bash
# The site for a host's own nginx (server/ardovane-site.conf.in with
# server/ardovane-http.conf in conf.d), rendered by server/render-site and
# checked with `nginx -t` inside each Debian release's own nginx.conf: this
# machine's Debian 12 nginx, and Debian 13's in its root (tools/debian13-root),
# by chroot. Neither warns (Debian 13's nginx deprecates `listen … http2`).
# Environment: PKI, SOURCE_DIR.
if [[ -z ${SITE_IN_NAMESPACE:-} ]]; then
  # The mounts into the cached root vanish with this namespace.
  SITE_IN_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

# site_files DIR NGINX_CONF NGINX_VERSION PREFIX: DIR/nginx.conf is the
# distribution's NGINX_CONF with its conf.d and sites-enabled includes
# replaced by ardovane-http.conf and the site rendered for NGINX_VERSION;
# PREFIX is where DIR is seen by that nginx.
site_files() {
  local dir=$1 conf=$2 version=$3 prefix=$4
  mkdir -p "$dir/tree" "$dir/log"
  cp "$PKI/server.pem" "$PKI/server.key" "$SOURCE_DIR/server/ardovane-http.conf" "$dir/"
  bash "$SOURCE_DIR/server/render-site" --server-name "updates.example.org" --root "$prefix/tree" \
    --cert "$prefix/server.pem" --key "$prefix/server.key" --access-log "$prefix/log/ardovane.access.log" \
    --nginx-version "$version" > "$dir/site.conf" || return 1
  grep -q 'include /etc/nginx/conf.d/\*.conf;' "$conf" && grep -q 'include /etc/nginx/sites-enabled/\*;' "$conf" ||
    { echo "    $conf includes no conf.d or sites-enabled"; return 1; }
  sed -e "s|include /etc/nginx/conf.d/\*.conf;|include $prefix/ardovane-http.conf;|" \
    -e "s|include /etc/nginx/sites-enabled/\*;|include $prefix/site.conf;|" "$conf" > "$dir/nginx.conf"
}
# clean_test OUTPUT: nginx -t said only that the configuration is good.
clean_test() {
  equal "nginx: the configuration file $2/nginx.conf syntax is ok
nginx: configuration file $2/nginx.conf test is successful" "$1"
}

version12=$(nginx -v 2>&1 | sed -n 's|^nginx version: [^/]*/||p')
site_files "$scratch/12" /etc/nginx/nginx.conf "$version12" "$scratch/12"
output=$(nginx -t -c "$scratch/12/nginx.conf" -e "$scratch/12/log/error.log" 2>&1)
check "Debian 12's nginx $version12 accepts the site without a warning" clean_test "$output" "$scratch/12"
site=$(cat "$scratch/12/site.conf")
check "nginx $version12: HTTP/2 by the listen parameter, IPv4 and IPv6" \
  equal $'    listen 443 ssl http2;\n    listen [::]:443 ssl http2;' "$(grep -E '^ *(listen|http2) ' <<<"$site")"

root=$(bash "$SOURCE_DIR/tools/debian13-root") || { echo "not ok - no Debian 13 root"; exit 1; }
version13=$(chroot "$root" nginx -v 2>&1 | sed -n 's|^nginx version: [^/]*/||p')
check "the Debian 13 root has nginx 1.25.1 or later" python3 -c '
import sys
sys.exit(tuple(map(int, sys.argv[1].split("."))) < (1, 25, 1))' "$version13"
mount -t tmpfs tmpfs "$root/tmp"
site_files "$root/tmp/site" "$root/etc/nginx/nginx.conf" "$version13" /tmp/site
output=$(chroot "$root" nginx -t -c /tmp/site/nginx.conf -e /tmp/site/log/error.log 2>&1)
check "Debian 13's nginx $version13 accepts the site without a warning" clean_test "$output" /tmp/site
check "nginx $version13: HTTP/2 by http2 on, IPv4 and IPv6" \
  equal $'    listen 443 ssl;\n    listen [::]:443 ssl;\n    http2 on;' "$(grep -E '^ *(listen|http2) ' "$root/tmp/site/site.conf")"
# The older form warns there, which the check above would catch.
sed -i 's/listen \(.*\) ssl;/listen \1 ssl http2;/; /http2 on;/d' "$root/tmp/site/site.conf"
output=$(chroot "$root" nginx -t -c /tmp/site/nginx.conf -e /tmp/site/log/error.log 2>&1)
check "Debian 13's nginx warns about the listen parameter http2" contains "$output" "[warn]"
umount "$root/tmp"
finish
