#!/usr/bin/env bash
# Shows the real splash under Xvfb with a compositor (xcompmgr paints its own
# root background, so the corners must show that colour) and checks the
# screenshot's pixels.
set -u
program=$1
artefacts=$2
here=$(dirname "$0")
source "$here/../lib/xvfb.sh"
start_xvfb || exit 1
mkdir -p "$artefacts"
work=$(mktemp -d)

python3 "$here/stall_server.py" 47443 60 &
stall_pid=$!
xcompmgr >/dev/null 2>&1 &
compositor_pid=$!
HOME=$work G_MESSAGES_DEBUG=ardovane "$program" 2>"$work/log" &
program_pid=$!
trap 'kill $stall_pid $compositor_pid 2>/dev/null; stop_all' EXIT

wait_for_line "$work/log" "status: Проверка обновлений" 30 || exit 1
sleep 1
id=$(window_id "Ardovane Loader")
x=$(xwininfo -id "$id" | awk '/Absolute upper-left X/ {print $4}')
y=$(xwininfo -id "$id" | awk '/Absolute upper-left Y/ {print $4}')
shot=$artefacts/splash.png
import -window root "$shot"
echo "screenshot: $shot (window at $x,$y)"
convert "$shot" txt:- | python3 "$here/check_pixels.py" "$x" "$y"
