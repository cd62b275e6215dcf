#!/usr/bin/env bash
# The operator's path as the documents give it: the blocks marked "sh operator"
# in packaging/README.md (keys, a build configured with a server, a key and a
# version, the AppImage, the publication, the rollout, a jar alone, the
# loopback server), run as written and in order in a clean checkout, and each
# check command that publish-release prints, run against that server; the
# README's summary must hold the same commands. Only the places are the test's
# own: /srv/ardovane, /path/to/jre (a stand-in runtime) and
# /tmp/ardovane-server lie in the test's directory, and curl reaches
# updates.example.org on the loopback server (a .curlrc; the server's
# certificate is made for that name by the build's local CA).
# Environment: SOURCE_DIR, OPERATOR_DIR (a directory below the build tree,
# where ccache's base_dir finds the project's own objects).
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"
started=$SECONDS
dir=$OPERATOR_DIR
rm -rf "$dir"
mkdir -p "$dir"
chmod 0755 "$dir"
trap 'bash "$SOURCE_DIR/server/run-local" stop --state "$dir/server-state" > /dev/null 2>&1; rm -rf "$dir"; cleanup' EXIT

# operator_blocks FILE: each block marked "sh operator", its lines joined
# where they end in a backslash, NUL-terminated.
operator_blocks() {
  python3 - "$1" <<'PYTHON'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
for block in re.findall(r"^ *```sh operator\n(.*?)^ *```$", text, re.S | re.M):
    lines = [line.strip() for line in block.replace("\\\n", " ").splitlines() if line.strip()]
    sys.stdout.write("\n".join(lines) + "\0")
PYTHON
}
# commands: the blocks' commands, comments dropped, white space collapsed.
commands() { tr '\0' '\n' | sed 's/[[:space:]]#.*//' | tr -s ' \t' ' ' | sed 's/ $//' | grep .; }

mapfile -d '' blocks < <(operator_blocks "$SOURCE_DIR/packaging/README.md")
check "packaging/README.md marks the operator's blocks" test "${#blocks[@]}" -ge 6
missing=$(comm -23 <(operator_blocks "$SOURCE_DIR/README.md" | commands | sort -u) \
  <(printf '%s\0' "${blocks[@]}" | commands | sort -u))
check "the README's summary holds only commands of packaging/README.md" equal "" "$missing"

# A clean checkout: the sources without build trees.
for entry in "$SOURCE_DIR"/*; do
  case ${entry##*/} in build | build-* | out) ;; *) ln -s "$entry" "$dir/${entry##*/}" ;; esac
done
mkdir -p "$dir/jre/bin"
printf '#!/bin/sh\necho java\n' > "$dir/jre/bin/java"
chmod 0755 "$dir/jre/bin/java"
head -c 3000 /dev/urandom > "$dir/Ardovane.jar"
printf 'connect-to = updates.example.org:443:localhost:47443\ncacert = %s\n' "$dir/build/local-pki/ca.pem" \
  > "$dir/.curlrc"
# server_for_example_org: the build's local CA signs a server certificate for
# updates.example.org, which run-local serves.
server_for_example_org() {
  local pki=$dir/build/local-pki
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=updates.example.org \
    -keyout "$pki/server.key" -out "$dir/server.csr" 2> /dev/null &&
    openssl x509 -req -in "$dir/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -days 2 -out "$pki/server.pem" \
      -extfile <(printf 'subjectAltName=DNS:updates.example.org,DNS:localhost\nextendedKeyUsage=serverAuth\n') \
      2> /dev/null
}

export ARDOVANE_MINISIGN_PASSWORD='operator pass' CURL_HOME=$dir
if command -v ccache > /dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
checks_printed=()
number=0
for block in "${blocks[@]}"; do
  number=$((number + 1))
  name="block $number ($(head -n 1 <<<"$block" | cut -c1-60))"
  block=${block//\/srv\/ardovane/$dir/srv/ardovane}
  block=${block//\/path\/to\/jre/$dir/jre}
  block=${block//\/tmp\/ardovane-server/$dir/server-state}
  [[ $block != *"run-local start"* ]] || server_for_example_org || { echo "not ok - a certificate"; exit 1; }
  # The signatures of one second and the next differ (a jar published again).
  sleep 1
  (cd "$dir" && bash -euo pipefail -c "$block") <<<$'operator pass\noperator pass' > "$scratch/block.out" 2>&1
  status=$?
  check "$name runs as written" test $status -eq 0
  if ((status != 0)); then
    tail -n 30 "$scratch/block.out"
    break
  fi
  mapfile -t -O "${#checks_printed[@]}" checks_printed < <(sed -n '/^check it with:$/{n;s/^ *//;p}' "$scratch/block.out")
  if [[ $block == *"run-local start"* ]]; then
    check "publish-release printed its check commands" test "${#checks_printed[@]}" -ge 2
    for command in "${checks_printed[@]}"; do
      (cd "$dir" && bash -c "$command") > "$scratch/check.out" 2>&1
      status=$?
      check "the printed check runs: ${command:0:90}" test $status -eq 0
      ((status == 0)) || cat "$scratch/check.out"
    done
  fi
done
echo "# the operator's path took $((SECONDS - started)) s"
finish
