#!/usr/bin/env bash
# An AppImage made by the build's ardovane_appimage() around a stand-in
# program that links libcurl: it starts through the runtime, gets its
# arguments and environment, loads the bundled libcurl from the image and
# passes its exit status. Environment: IMAGE (the built AppImage).
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

mkdir -p "$scratch/tmp"
output=$(cd "$scratch" && TMPDIR=$scratch/tmp "$IMAGE" "one arg" 2>&1)
status=$?
appdir=$(sed -n 's/^APPDIR=//p' <<<"$output")
check "the program's status passes through AppRun and the runtime" equal 5 "$status"
check "the program runs from the mount directory" contains "$appdir" "$scratch/tmp/.mount_"
check "libcurl is loaded from the image" equal "$appdir/usr/bin/../lib/libcurl.so.4" "$(sed -n 's/^LIBCURL=//p' <<<"$output")"
check "APPIMAGE names the file" contains "$output" $'\nAPPIMAGE='"$IMAGE"$'\n'
check "OWD is the caller's directory" contains "$output" $'\nOWD='"$scratch"$'\n'
check "the argument arrives" contains "$output" 'ARG=[one arg]'
check "the image carries the product icon" \
  cmp <(unsquashfs -o "$("$IMAGE" --appimage-offset)" -cat "$IMAGE" ardovane-loader.png) "$SOURCE_ICON"

finish
