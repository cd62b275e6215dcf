#!/usr/bin/env bash
# tools/rollout-report: the table from a fixture access log, the refusals of
# unreadable logs and bad options, and --halt-above on a published tree.
# Environment: REPORT (the tool), PUBLISH (tools/publish-release).
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

fixture=$(dirname "$0")/fixtures/rollout-access.log
# A rotated log is gzipped: the fixture in two parts, the older one gzipped.
head -n 8 "$fixture" | gzip > "$scratch/access.log.1.gz"
tail -n +9 "$fixture" > "$scratch/access.log"
logs=("$scratch/access.log.1.gz" "$scratch/access.log")

# 3.4.2: four index fetches (one fell back to the package, one range request
# is no attempt), one installed, three failures; the check answered 500 sends
# its report again later and does not count; SIGFOO is no signal.
table='version  checks  attempts  installed  failed  failed %
3.4.1         5         1          0       0       0.0
3.4.2         2         4          1       3      75.0
  trial-failed SIGSEGV: 1
  rolled-back no-page: 1
  refused signature: 1
  jar-refused size: 1
malformed lines left out: 1
reports with an unknown event or reason left out: 1'
check "the table counts checks, attempts, installs and failures per version" \
  equal "$table" "$(python3 "$REPORT" "${logs[@]}")"

# The closed set of events and reasons: each query below is one check by 3.4.1
# reporting on 3.4.2; the unknown ones count only in the footer.
known='event=installed&offered=3.4.2
event=trial-failed&offered=3.4.2&reason=status-139
event=trial-failed&offered=3.4.2&reason=not-started
event=rolled-back&offered=3.4.2&reason=deadline
event=rolled-back&offered=3.4.2&reason=SIGABRT
event=refused&offered=3.4.2&reason=older
event=runtime-refused&offered=3.4.2&reason=signature'
unknown='event=installed&offered=3.4.2&reason=SIGSEGV
event=trial-failed&offered=3.4.2&reason=no-page
event=trial-failed&offered=3.4.2
event=refused&offered=3.4.2&reason=size
event=jar-refused&offered=3.4.2&reason=budget
event=crashed&offered=3.4.2&reason=timeout
event=installed&offered=latest'
while read -r query; do
  printf '{"method":"GET","uri":"/update/linux/3.4.1?%s","status":200}\n' "$query"
done <<<"$known
$unknown" > "$scratch/events.log"
table='version  checks  attempts  installed  failed  failed %
3.4.1        14         0          0       0         -
3.4.2         0         0          1       5         -
  trial-failed not-started: 1
  trial-failed status-139: 1
  rolled-back SIGABRT: 1
  rolled-back deadline: 1
  refused older: 1
  runtime-refused signature: 1
malformed lines left out: 0
reports with an unknown event or reason left out: 7'
check "only the loader's events and reasons count" equal "$table" "$(python3 "$REPORT" "$scratch/events.log")"

# Each refusal: the arguments, then a text the message must hold.
while IFS='|' read -r arguments expected; do
  read -ra words <<<"$arguments"
  message=$(python3 "$REPORT" "${words[@]}" 2>&1 > /dev/null)
  status=$?
  check "refused: $arguments" test "$status" -ne 0
  check "refused with its reason: $arguments" contains "$message" "$expected"
done <<EOT
$scratch/missing.log|the log $scratch/missing.log cannot be read (No such file or directory)
$scratch/access.log --halt-above 10|--halt-above and --out go together
$scratch/access.log --halt-above ten --out $scratch|'ten' is no percentage from 0 to 100
$scratch/access.log --halt-above 10 --out $scratch/nothing|no release document can be read at $scratch/nothing/update/latest.json
EOT
head -c 100 "$scratch/access.log.1.gz" > "$scratch/cut.log.gz"
check "a gzip log cut short is refused" \
  contains "$(python3 "$REPORT" "$scratch/cut.log.gz" 2>&1)" "the log $scratch/cut.log.gz cannot be read"

# --halt-above on a tree whose document publishes a version at rollout 100.
# Each case: published version, options, the rollout afterwards, the line said.
while IFS='|' read -r published options rollout line; do
  tree=$scratch/tree-$published-${options// /}
  mkdir -p "$tree/update"
  printf '{"version": "%s", "platforms": {"linux-x86_64": {"url": "u", "signature": "s", "rollout": 100}}}\n' \
    "$published" > "$tree/update/latest.json"
  read -ra words <<<"$options"
  said=$(PUBLISH_RELEASE=$PUBLISH python3 "$REPORT" "${logs[@]}" "${words[@]}" --out "$tree")
  check "$options on $published exits 0" test $? -eq 0
  check "$options on $published: rollout $rollout" \
    equal "$rollout" "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["platforms"]["linux-x86_64"]["rollout"])' \
      "$tree/update/latest.json")"
  check "$options on $published says so" contains "$said" "$line"
done <<'EOT'
3.4.2|--halt-above 50 --min-attempts 4|0|halted the rollout of 3.4.2: 3 of 4 attempts failed (75.0 %), above 50 %; its rollout is now 0
3.4.2|--halt-above 75 --min-attempts 4|100|left the rollout of 3.4.2 alone: 3 of 4 attempts failed (75.0 %), not above 75 %
3.4.2|--halt-above 50|100|left the rollout of 3.4.2 alone: 3 of 4 attempts failed (75.0 %), but fewer attempts than 20 (--min-attempts)
3.4.1|--halt-above 50 --min-attempts 1|100|left the rollout of 3.4.1 alone: 0 of 1 attempts failed (0.0 %), not above 50 %
3.4.3|--halt-above 50 --min-attempts 1|100|left the rollout of 3.4.3 alone: no attempts to install it
EOT

finish
