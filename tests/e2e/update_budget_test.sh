#!/usr/bin/env bash
# An update whose ranges trickle gives way at the install's budget (lowered to
# 20 s for the test with ARDOVANE_UPDATE_BUDGET_SECONDS, which only the local
# variant reads): the AppImage stays byte for byte, no work directory is left,
# and the run goes on to the Java check and the launcher.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
publish "$APPIMAGE_NEXT" "$NEXT_VERSION" || exit 1
start_cut_server || exit 1

# The plain program cannot update itself: it installs the runtime and the jar.
first_run

# The release document and the block index pass; the ranges come at 2000
# bytes a second (above the minimum speed, so only the budget ends them).
index=$tree/releases/$NEXT_VERSION/Ardovane_Loader-$NEXT_VERSION-x86_64.AppImage.blocks
trickle_after $(($(stat -c %s "$index") + 16384)) 2000
mkdir -p "$work/app"
image=$work/app/loader.AppImage
cp "$APPIMAGE_CURRENT" "$image"
: > "$launcher_log"
started=$SECONDS
run_loader budget "$image" 1 ARDOVANE_UPDATE_BUDGET_SECONDS=20
wait_run_end 60
echo "the run with the budget took $((SECONDS - started)) s"
check_update_refused budget "$APPIMAGE_CURRENT"
check "the ranges were asked for" \
  test "$(logged "/releases/$NEXT_VERSION/Ardovane_Loader-$NEXT_VERSION-x86_64.AppImage" status | grep -c 206)" -ge 1
check "the budget ended the install" \
  grep -Fq "the update did not end within its budget of 20 s; nothing was changed" "$work/budget.log"
check "no work directory is left" bash -c "! ls -d '$work'/tmp/ardovane-update-* 2> /dev/null"
finish
