#!/usr/bin/env bash
# A real Java program started from the installed runtime (the demo runtime,
# made with jlink) keeps running while a start renews the runtime: afterwards
# it still starts a process and draws text on an image, classes and native
# libraries it had not loaded before. The launcher of that start runs on the
# new tree; a start after the program has ended leaves one tree.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
[[ -x $DEMO_JRE/bin/java ]] || bash "$SOURCE_DIR/tools/make-demo-jre" "$DEMO_JRE" || exit 1
cp -a "$DEMO_JRE" "$work/jre"
mkdir -p "$work/classes"
javac --release 11 -d "$work/classes" "$SOURCE_DIR/tests/e2e/RuntimeUser.java" || exit 1
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
start_server || exit 1

first_run
old_tree=$(readlink -f "$runtime")
installed=$(signed_timestamp "$runtime/runtime.minisig")
# The program carries the run's mark, so that the cleanup ends it too.
env ARDOVANE_E2E_RUN="$work" "$runtime/bin/java" -Djava.awt.headless=true -cp "$work/classes" RuntimeUser \
  "$work/go" "$work/used" "$work/waiting" &
user=$!
deadline=$((SECONDS + 30))
until [[ -s $work/waiting ]] || ((SECONDS > deadline)); do sleep 0.1; done
check "the program runs from the installed tree" test "$(readlink -f "/proc/$user/exe")" = "$old_tree/bin/java"

runtime_archive renewed
SOURCE_DATE_EPOCH=$((installed + 60)) sign_served "$archive_uri" || exit 1
: > "$launcher_log"
run_loader renewed "$LOADER" 1
wait_run_end 30
new_tree=$java_dir/jre-18.0.2-full.jre.$((installed + 60))
check "the renewing start exits 0" test "$(exit_status renewed)" = 0
check "the runtime path leads to the new tree" test "$(readlink -f "$runtime")" = "$(readlink -f "$new_tree")"
check "the launcher ran on the new tree" grep -Fq "java.home=$(readlink -f "$new_tree") " "$launcher_log"
check "the program's tree stays" test -x "$old_tree/bin/java" -a -f "$old_tree/lib/modules"

touch "$work/go"
wait "$user"
check "the program still starts a process and draws text" equal_text "$(printf 'process 0\ntext true')" \
  "$(cat "$work/used" 2> /dev/null)"

run_loader after "$LOADER" 1
wait_run_end 30
check "the start after the program's end exits 0" test "$(exit_status after)" = 0
check "one runtime tree is left: the new one" equal_text "$(basename "$new_tree")" "$(runtime_trees)"
finish
