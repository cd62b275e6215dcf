#!/usr/bin/env bash
# AppRun's memory of a passed system check: a start on an unchanged system
# skips the check, any change the check's verdict depends on runs it again,
# and a failed check is never remembered. Environment: APPRUN (the AppRun
# binary).
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

# A stand-in image: the check counts its runs and exits with $CHECK_STATUS,
# the loader says that it started.
appdir=$scratch/AppDir
mkdir -p "$appdir/usr/bin" "$appdir/usr/lib/ardovane-loader" "$scratch/libraries" "$scratch/cache"
cp "$APPRUN" "$appdir/AppRun"
cat > "$appdir/usr/lib/ardovane-loader/check-system" <<'CHECK'
#!/bin/sh
echo run >> "$COUNT"
[ "${CHECK_STATUS:-0}" = 0 ] || echo "Ardovane Loader needs GTK 3 (libgtk-3.so.0), which this system does not have" >&2
exit "${CHECK_STATUS:-0}"
CHECK
printf '#!/bin/sh\necho started\n' > "$appdir/usr/bin/ardovane-loader"
chmod 0755 "$appdir/usr/bin/ardovane-loader" "$appdir/usr/lib/ardovane-loader/check-system"
head -c 100 /dev/zero > "$scratch/one.AppImage"
head -c 100 /dev/zero > "$scratch/other.AppImage"
export COUNT=$scratch/count

# start [VAR=value...]: one start of AppRun with a clean environment plus the
# given variables; prints the loader's output and the exit status.
start() {
  env -i PATH=/usr/bin:/bin COUNT="$COUNT" XDG_CACHE_HOME="$scratch/cache" APPIMAGE="$scratch/one.AppImage" \
    "$@" "$appdir/AppRun" 2> "$scratch/stderr"
  echo "status $?"
}
runs() { [[ -e $COUNT ]] && wc -l < "$COUNT" || echo 0; }

check "the first start runs the check and the loader" equal $'started\nstatus 0' "$(start)"
check "so it ran the check once" equal 1 "$(runs)"
check "a second start on the same system starts the loader" equal $'started\nstatus 0' "$(start)"
check "without running the check" equal 1 "$(runs)"
check "the stamp lies in the cache directory" test -s "$scratch/cache/ardovane-loader/system-check"

# Each change that can change the check's verdict runs it once again; the
# start after it skips the check again.
while IFS='|' read -r case setup variables; do
  eval "$setup"
  before=$(runs)
  # shellcheck disable=SC2086
  start $variables > /dev/null
  check "$case: the check runs again" equal $((before + 1)) "$(runs)"
  # shellcheck disable=SC2086
  start $variables > /dev/null
  check "$case: and is remembered" equal $((before + 1)) "$(runs)"
done <<EOF
LD_LIBRARY_PATH set|:|LD_LIBRARY_PATH=$scratch/libraries
a library added to a directory of LD_LIBRARY_PATH|touch "$scratch/libraries/libnew.so.1"|LD_LIBRARY_PATH=$scratch/libraries
LD_PRELOAD set|:|LD_PRELOAD=libextra.so
another AppImage file|:|APPIMAGE=$scratch/other.AppImage
another check in the image|echo '# new requirements' >> "$appdir/usr/lib/ardovane-loader/check-system"|
another loader in the image|echo '# rebuilt' >> "$appdir/usr/bin/ardovane-loader"|
EOF

# A system that lacks a piece (no stamp yet): the refusal at every start, the
# loader never.
rm -rf "$COUNT" "$scratch/cache/ardovane-loader"
for attempt in 1 2; do
  check "failed check, start $attempt: status 1 and no loader" equal "status 1" "$(start CHECK_STATUS=1)"
  check "failed check, start $attempt: the refusal is printed" \
    grep -Fxq "Ardovane Loader needs GTK 3 (libgtk-3.so.0), which this system does not have" "$scratch/stderr"
done
check "a failed check is run at every start" equal 2 "$(runs)"
check "a failed check leaves no stamp" test ! -e "$scratch/cache/ardovane-loader/system-check"
check "once the system is mended, the loader starts" equal $'started\nstatus 0' "$(start CHECK_STATUS=0)"
check "after a check" equal 3 "$(runs)"

# Without a cache directory to keep the stamp in, every start checks.
rm -f "$COUNT"
for attempt in 1 2; do
  env -i PATH=/usr/bin:/bin COUNT="$COUNT" HOME=relative "$appdir/AppRun" > /dev/null 2>&1
done
check "no cache directory: the check runs at every start" equal 2 "$(runs)"
finish
