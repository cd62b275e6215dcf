#!/usr/bin/env bash
# The packaging-environment check: with APPIMAGE set, the program must run
# from an AppImage mount directory, else it refuses with the exact text.
set -u
program=$1
source "$(dirname "$0")/../lib/xvfb.sh"
start_xvfb || exit 1
work=$(mktemp -d)
expected='`APPDIR` or `APPIMAGE` environment variable found but this application was not detected as an AppImage; this might be a security issue.'

APPIMAGE=$work/fake.AppImage HOME=$work timeout 20 "$program" 2>"$work/refused" >/dev/null
status=$?
check "refused start exits non-zero" test "$status" -ne 0 -a "$status" -ne 124
check "refusal text on standard error" test "$(cat "$work/refused")" = "$expected"

mount_dir=/tmp/.mount_ardovane_test_$$
mkdir -p "$mount_dir"
cp "$program" "$mount_dir/"
(unset TMPDIR; APPIMAGE=$work/fake.AppImage HOME=$work G_MESSAGES_DEBUG=ardovane \
   exec "$mount_dir/$(basename "$program")" 2>"$work/started") &
program_pid=$!
check "the same program under /tmp/.mount_* starts" wait_for_line "$work/started" "page loaded" 30
rm -rf "$mount_dir"
echo "$failures failed"
((failures == 0))
