#!/usr/bin/env bash
# tools/check-server against the reference server on the local variant's
# port, and against edges in front of it that each break one thing a loader
# relies on (faulty_edge.py). Environment: CHECK_SERVER, PUBLISH, RUN_LOCAL,
# PKI, ARDOVANE_BLOCK_INDEX, RUNTIME.
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"
chmod 0755 "$scratch"

publish_standin_release "$scratch/tree" || { echo "not ok - publish"; exit 1; }
check "publish-release prints check-server as its check command" \
  contains "$(cat "$scratch/publish.out")" "tools/check-server -P $(sed -n 2p "$PKI/minisign.pub") https://localhost:47443"

state=$scratch/state
edge_pid=
trap 'bash "$RUN_LOCAL" stop --state "$state"; [[ -n $edge_pid ]] && kill "$edge_pid"; cleanup' EXIT
bash "$RUN_LOCAL" start --root "$scratch/tree" --pki "$PKI" --state "$state" || { echo "not ok - server"; exit 1; }
origin=https://localhost:47443
python3 "$(dirname "$0")/faulty_edge.py" --upstream "$origin" --cert "$PKI/server.pem" --key "$PKI/server.key" \
  --cacert "$PKI/ca.pem" --ports "$scratch/edges" &
edge_pid=$!
for _ in $(seq 100); do [[ -s $scratch/edges ]] && break; sleep 0.1; done
edge() { echo "https://localhost:$(sed -n "s/^$1 //p" "$scratch/edges")"; }

key=(--public-key "$PKI/minisign.pub")
# case: name | arguments | exit status | a FAULT row that names the fault
cases=(
  "the reference server|${key[*]} $origin|0|"
  "no key given: the served AppImage's own|$origin|0|"
  "a mirror that serves the same|${key[*]} --mirror $(edge pass) $origin|0|"
  "an edge that compresses|${key[*]} $(edge compress)|1|package: served whole .* Content-Encoding: gzip"
  "an edge that drops Range|${key[*]} $(edge no-range)|1|block index: Range .* status 200 to a Range request"
  "an edge that caches the document|${key[*]} $(edge cached)|1|release document: not cached .* max-age=3600"
  "a file that its signature does not match|${key[*]} $(edge tamper)|1|launcher jar: signature .* does not verify"
  "a mirror that serves other bytes|${key[*]} --mirror $(edge tamper) $origin|1|same as the first origin +https://localhost:[0-9]+/Ardovane.jar +FAULT"
  "a key that the loaders do not carry|--public-key $(dirname "$0")/fixtures/locked.pub $origin|1|package: signature .* does not verify"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name arguments status fault <<<"$entry"
  before=$failures
  # shellcheck disable=SC2086
  python3 "$CHECK_SERVER" --cacert "$PKI/ca.pem" $arguments > "$scratch/out" 2>&1
  check "$name: exit status $status" equal "$status" "$?"
  if [[ -n $fault ]]; then
    check "$name: the fault is named" grep -Eq "$fault" "$scratch/out"
  else
    check "$name: no fault" bash -c "! grep -q FAULT '$scratch/out'"
  fi
  ((failures == before)) || cat "$scratch/out"
done
check "the caching edge: the document's policy is its one fault" \
  equal "1" "$(python3 "$CHECK_SERVER" --cacert "$PKI/ca.pem" "${key[@]}" "$(edge cached)" | grep -c FAULT)"

finish
