#!/usr/bin/env bash
# A renewal of the runtime cut by SIGKILL of the loader at spread points: the
# local variant stops dead where ARDOVANE_TEST_KILL_AT names. Each case starts
# from an older loader's install (a directory at the runtime path), offers an
# archive signed later and kills the loader at its point; then a start with
# the server stopped starts the launcher on a runtime that works.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
make_runtime || exit 1
# Large enough that the download reports percentages between 0 and 100.
head -c $((4 * 1024 * 1024)) /dev/urandom > "$work/jre/lib/modules"
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_server || exit 1

# What an older loader installed: the published tree itself at the runtime
# path, made executable, with its kept signature; and the jar.
mkdir -p "$work/older-install" "$(dirname "$jar")"
cp -a "$work/jre" "$work/older-install/jre-18.0.2-full.jre"
chmod -R 0755 "$work/older-install"
cp "$tree$archive_uri.minisig" "$work/older-install/jre-18.0.2-full.jre/runtime.minisig"
cp "$JAR" "$jar"
installed=$(signed_timestamp "$tree$archive_uri.minisig")
runtime_archive renewed
SOURCE_DATE_EPOCH=$((installed + 60)) sign_served "$archive_uri" || exit 1

# point | what the runtime path leads to after the kill
cases=(
  "moving|older"
  "download|older"
  "extracted|older"
  "modes|older"
  "placed|older"
  "switched|renewed"
)
for case in "${cases[@]}"; do
  IFS='|' read -r point expected <<< "$case"
  rm -rf "${java_dir:?}" && mkdir -p "$java_dir"
  cp -a "$work/older-install/." "$java_dir/"
  run_loader "killed_$point" "$LOADER" 1 ARDOVANE_TEST_KILL_AT="$point"
  # What the killed loader had started goes too, as at a logout.
  stop_run_processes
  wait_run_end 30
  check "$point: the loader was killed there" test "$(exit_status "killed_$point")" = 137

  stop_server
  : > "$launcher_log"
  run_loader "offline_$point" "$LOADER" 1
  wait_run_end 30
  check "$point: the offline start exits 0" test "$(exit_status "offline_$point")" = 0
  check "$point: the launcher started" grep -q "started: java.version=" "$launcher_log"
  check "$point: the runtime path is a link to a versioned tree" test -L "$runtime"
  if [[ $expected == renewed ]]; then
    check "$point: the renewed runtime with its kept signature" \
      test -f "$runtime/lib/renewed.txt" -a "$(signed_timestamp "$runtime/runtime.minisig")" = $((installed + 60))
  else
    check "$point: the installed runtime, whole" diff -r "$work/older-install/jre-18.0.2-full.jre" "$runtime/"
  fi
  # (A download's part file stays for the next one to go on with.)
  check "$point: one tree and no leftover of the cut install" \
    equal_text "jre-18.0.2-full.jre $(readlink "$runtime")" \
    "$(ls -A -I .runtime.lock -I .java-ardovane.zip.ardovane-part "$java_dir" | xargs)"
  start_server || exit 1
done
finish
