#!/usr/bin/env bash
# Shows the real splash under Xvfb with a compositor (xcompmgr paints its own
# root background, so the corners must show that colour) and checks the
# screenshot's pixels, and that the loading animation moves between two
# screenshots (the page is painted in software, without compositing layers).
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
sleep 0.3
later=$work/later.png
import -window root "$later"
convert "$shot" txt:- | python3 "$here/check_pixels.py" "$x" "$y"
status=$?
# The animation's 24 frames take 0.96 s; the shots lie about 0.4 s apart.
spinner="20x24+$((x + 140))+$((y + 212))"
changed=$(compare -metric AE "$shot[$spinner]" "$later[$spinner]" null: 2>&1)
check "the loading animation moves ($changed pixels changed)" test "${changed%% *}" -gt 0
exit $((status || failures))
