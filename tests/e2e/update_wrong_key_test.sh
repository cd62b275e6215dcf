#!/usr/bin/env bash
# Update signed with another key: the install is refused, the current AppImage
# stays byte for byte, and the run goes on to start the launcher.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
minisign -G -W -p "$work/other.pub" -s "$work/other.key" > /dev/null || exit 1
publish "$APPIMAGE_NEXT" "$NEXT_VERSION" "$work/other.key" || exit 1
# Only the update is signed with the other key: the runtime and the jar, which
# the run goes on to download, carry the loader's key.
sign_served /Ardovane.jar && sign_served /java/jre18.0.2+10-linux-amd64-full.zip || exit 1
start_server || exit 1

run_copy wrongkey "$APPIMAGE_CURRENT"
check_update_refused wrongkey "$APPIMAGE_CURRENT"
check "only the current version asked for updates" \
  test "$(requests GET "/update/linux/$NEXT_VERSION") $(requests GET "/update/linux/$CURRENT_VERSION")" = "0 1"
finish
