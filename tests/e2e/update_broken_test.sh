#!/usr/bin/env bash
# A release that cannot start on the player's machine never takes the loader
# away. The next version is published by tools/publish-release, signed with
# the operator's key, but built from the real next AppImage with its payload
# damaged:
#
#   crash      the loader program dies of SIGSEGV at once (its entry point
#              overwritten with a null-pointer read);
#   library    a library it carries (the JavaScript engine's) is damaged:
#              the dynamic linker refuses it, exit 127;
#   hang       the loader program never shows a window (its entry point
#              overwritten with an endless loop);
#   first_run  the image passes its trial start but dies of SIGSEGV in
#              its first real run after the swap;
#   web_process  the real next release, whose web process is killed once
#              its page has shown after the swap: the new loader ends at
#              once with status 1.
#
# The player's AppImage keeps working: the run that was offered the release
# and the next one both start the launcher, the AppImage file is the current
# version afterwards, and the next run fetches no more than the release
# document. For crash, the field report too: the next run's update check
# carries the failed trial once, tools/rollout-report counts it from the
# access log and halts the release's rollout.
kind=$1
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1

# The next release, unpacked, damaged and packed as the build packs it.
(cd "$work" && "$APPIMAGE_NEXT" --appimage-extract > /dev/null) || exit 1
root=$work/squashfs-root
loader=$root/usr/bin/ardovane-loader
# The file offset of the program's entry point.
entry_offset() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
entry, phoff = struct.unpack_from("<QQ", data, 24)
phentsize, phnum = struct.unpack_from("<HH", data, 54)
for index in range(phnum):
    kind, flags, offset, vaddr, _, filesz = struct.unpack_from("<IIQQQQ", data, phoff + index * phentsize)
    if kind == 1 and vaddr <= entry < vaddr + filesz:
        print(offset + entry - vaddr)
        break
PY
}
# patch FILE OFFSET HEX: writes the bytes in place.
patch() { printf "$(echo "$3" | sed 's/../\\x&/g')" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
case $kind in
  crash) patch "$loader" "$(entry_offset "$loader")" 31c08b00 ;; # xor eax,eax; mov eax,[rax]
  hang) patch "$loader" "$(entry_offset "$loader")" ebfe ;;      # jmp to itself
  library)
    library=$(find "$root" -name 'libjavascriptcoregtk-4.0.so.*' -type f | head -n 1)
    [[ -n $library ]] || { echo "no carried JavaScript engine library"; exit 1; }
    dd if=/dev/zero of="$library" bs=4096 count=1 conv=notrunc status=none ;;
  first_run)
    # The image's entry passes the trial start on to the real one and dies
    # at any other start (the loader program itself stays as built, so that
    # publish-release can read what it was built for).
    mv "$root/AppRun" "$root/AppRun.real"
    cat > "$root/AppRun" <<'WRAPPER'
#!/bin/sh
case " $* " in *" --ardovane-trial "*) exec "$(dirname "$0")/AppRun.real" "$@" ;; esac
kill -SEGV $$
WRAPPER
    chmod 0755 "$root/AppRun" ;;
  web_process) ;;
  *) echo "unknown kind $kind"; exit 2 ;;
esac
broken=$work/Ardovane_Loader-broken-$NEXT_VERSION-x86_64.AppImage
bash "$SOURCE_DIR/packaging/pack-appimage" "$APPIMAGE_RUNTIME" "$root" "$broken" "$NEXT_VERSION" > /dev/null || exit 1
rm -rf "$root"
publish "$broken" "$NEXT_VERSION" || exit 1
start_server || exit 1

mkdir -p "$work/app"
image=$work/app/loader.AppImage
cp "$APPIMAGE_CURRENT" "$image"

# The relaunched loader's web process is killed as soon as its window shows
# (the window of the run before the relaunch is the first one).
kill_relaunched_web_process() {
  local deadline=$((SECONDS + 120)) first="" pid web
  while ((SECONDS < deadline)); do
    pid=$(xdotool search --onlyvisible --name 'Ardovane' getwindowpid 2> /dev/null | head -n 1)
    if [[ -n $pid && -z $first ]]; then
      first=$pid
    elif [[ -n $pid && $pid != "$first" ]]; then
      web=$(ps -o pid=,comm= --ppid "$pid" | awk '$2 ~ /^WebKitWebProces/ { print $1 }')
      if [[ -n $web ]]; then
        kill -KILL $web && date +%s.%N > "$work/web-process-killed"
        return
      fi
    fi
    sleep 0.05
  done
}
[[ $kind == web_process ]] && { kill_relaunched_web_process & }

run_loader offered "$image" 1
check "the run that was offered the release ends" wait_run_end 120
check "it ends with status 0" test "$(exit_status offered)" = 0
check "it tried the install" has_status offered "Установка обновления"
check "it started the launcher" grep -q "started: java.version=" "$launcher_log"
check "the AppImage file is the current version again" cmp -s "$APPIMAGE_CURRENT" "$image"
check "the AppImage keeps its execute bits" test -x "$image"
# A trial out of time is transient (tried again a day later), the rest final.
failure_kind=final
[[ $kind == hang ]] && failure_kind=transient
check "the version is remembered as failed here ($failure_kind)" \
  grep -q "^$NEXT_VERSION $failure_kind [0-9]* " "$home/.cache/ardovane-failed-versions"
check "no work directory is left" \
  bash -c "! compgen -G '$work/tmp/ardovane-update-*' > /dev/null && ! compgen -G '$home/.cache/ardovane-update-*' > /dev/null"
if [[ $kind == web_process ]]; then
  check "the relaunched loader's web process was killed" test -s "$work/web-process-killed"
  check "the relaunched loader names the cause" \
    grep -Fq "the page's web process crashed before the launcher started; the loader ends" "$work/offered.log"
  check "the watch put the previous version back" \
    grep -q "version $NEXT_VERSION ended with status 1 before it reached the launcher; the previous version is put back" \
    "$work/offered.log"
elif [[ $kind == first_run ]]; then
  check "the new version passed its trial and was relaunched" has_status offered "Перезапуск"
  check "the watch put the previous version back" grep -q "the previous version is put back" "$work/offered.log"
else
  check "the trial start failed, so nothing was swapped" grep -q "did not pass its trial start" "$work/offered.log"
  check "no relaunch" bash -c "! grep -Fq 'status: Перезапуск' '$work/offered.log'"
fi

before=$(access_log | wc -l)
: > "$launcher_log"
run_loader next "$image" 1
check "the next run ends" wait_run_end 60
check "the next run ends with status 0" test "$(exit_status next)" = 0
check "the next run starts the launcher" grep -q "started: java.version=" "$launcher_log"
check "the next run does not try the release again" bash -c "! grep -Fq 'status: Установка обновления' '$work/next.log'"
if [[ $kind == hang ]]; then
  check "it holds the release back for a day" grep -q "version $NEXT_VERSION is held back until .* after a transient failure" \
    "$work/next.log"
fi
check "the next run fetches nothing of the release but its document" python3 -c '
import json, sys
lines = [json.loads(line) for line in sys.stdin.read().splitlines()[int(sys.argv[1]):] if line.strip()]
sys.exit(any(entry["uri"].startswith("/releases/") for entry in lines))' "$before" < <(access_log)
check "the AppImage file is still the current version" cmp -s "$APPIMAGE_CURRENT" "$image"

if [[ $kind == crash ]]; then
  reported="/update/linux/$CURRENT_VERSION?event=trial-failed&offered=$NEXT_VERSION&reason=SIGSEGV"
  check "the next run's update check reports the crashed trial, once" test "$(requests GET "$reported")" = 1
  check "the run that was offered the release reported nothing" \
    test "$(requests GET "/update/linux/$CURRENT_VERSION")" = 1
  check "the sent report is removed" test ! -e "$home/.cache/ardovane-field-report"
  said=$(python3 "$SOURCE_DIR/tools/rollout-report" "$state/access.log" --halt-above 50 --min-attempts 1 --out "$tree")
  check "rollout-report counts the failed trial" grep -Fxq "  trial-failed SIGSEGV: 1" <<<"$said"
  check "rollout-report halts the release" \
    grep -Fq "halted the rollout of $NEXT_VERSION: 1 of 1 attempts failed (100.0 %)" <<<"$said"
  check "the published release's rollout is 0" test "$(python3 -c '
import json, sys
print(json.load(open(sys.argv[1]))["platforms"]["linux-x86_64"]["rollout"])' "$tree/update/latest.json")" = 0
fi
finish
