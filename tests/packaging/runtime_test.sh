#!/usr/bin/env bash
# The AppImage runtime with a stand-in application: offset, extraction, the
# FUSE start and the extraction fallback, status and signal pass-through,
# clean-up. Environment: RUNTIME (the runtime binary), PACK (pack-appimage).
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

# Stand-in application directory: AppRun reports its environment and
# arguments, then exits with 7 (or sleeps when asked, to be signalled).
appdir=$scratch/AppDir
mkdir -p "$appdir/usr/share/data/nested" "$appdir/private"
cat > "$appdir/AppRun" <<'APPRUN'
#!/bin/sh
echo "APPIMAGE=$APPIMAGE"
echo "APPDIR=$APPDIR"
echo "ARGV0=$ARGV0"
echo "OWD=$OWD"
if grep -qF " $APPDIR " /proc/mounts; then echo "MOUNT=fuse"; else echo "MOUNT=directory"; fi
for argument in "$@"; do echo "ARG=[$argument]"; done
if [ "${1:-}" = read ]; then
  # Several readers at once, as the engine's processes at start, and reads
  # that end at or start beyond the end of a file.
  data=$APPDIR/usr/share/data
  for copy in 1 2 3 4; do
    for name in large.bin text.txt; do cat "$data/$name" > "$2.$name.$copy" & done
  done
  wait
  tail -c 1000 "$data/text.txt" > "$2.tail"
  dd if="$data/text.txt" bs=1M skip=100 2> /dev/null > "$2.beyond"
  exit 0
fi
if [ "${1:-}" = sleep ]; then
  trap 'echo TERM > "$2"; exit 143' TERM
  echo started > "$2.started"
  while :; do sleep 0.1; done
fi
exit 7
APPRUN
chmod 0755 "$appdir/AppRun"
head -c 400000 /dev/urandom > "$appdir/usr/share/data/large.bin"   # several squashfs blocks, stored
seq 1 400000 > "$appdir/usr/share/data/text.txt"                   # and compressed ones
: > "$appdir/usr/share/data/empty"
printf 'text\n' > "$appdir/usr/share/data/nested/small.txt"
chmod 0640 "$appdir/usr/share/data/nested/small.txt"
ln -s usr/share/data/nested/small.txt "$appdir/link"
chmod 0700 "$appdir/private"

image=$scratch/Stand-in-x86_64.AppImage
bash "$PACK" "$RUNTIME" "$appdir" "$image" || { echo "not ok - pack-appimage failed"; exit 1; }

# --- offset -------------------------------------------------------------------
offset=$("$image" --appimage-offset)
check "offset is the size of the runtime" equal "$(stat -c %s "$RUNTIME")" "$offset"
listing=$(unsquashfs -o "$offset" -l "$image" 2>&1)
check "unsquashfs reads the image at the offset" contains "$listing" "squashfs-root/usr/share/data/nested/small.txt"
check "the offset of the bare runtime is its size" equal "$(stat -c %s "$RUNTIME")" "$("$RUNTIME" --appimage-offset)"

# --- extraction ---------------------------------------------------------------
mkdir -p "$scratch/extract"
(cd "$scratch/extract" && "$image" --appimage-extract)
check "--appimage-extract succeeds" test $? -eq 0
root=$scratch/extract/squashfs-root
check "extracted tree equals the AppDir" diff -r --no-dereference "$appdir" "$root"
check "extracted modes are kept" equal "755 640 700 0" \
  "$(stat -c %a "$root/AppRun" "$root/usr/share/data/nested/small.txt" "$root/private" | tr '\n' ' ')$(stat -c %s "$root/usr/share/data/empty")"
check "extracted link stays a link" equal "usr/share/data/nested/small.txt" "$(readlink "$root/link")"
(cd "$scratch/extract" && "$image" --appimage-extract)
check "extracting again over an existing tree succeeds" test $? -eq 0

# --- running ------------------------------------------------------------------
tmp=$scratch/tmp
mkdir -p "$tmp" "$scratch/work dir"
# run_case MODE: runs the image from another directory with odd arguments and
# leaves AppRun's MOUNT= line in mount_line.
run_case() {
  local mode=$1 output status
  local -a environment=(env TMPDIR="$tmp")
  [[ $mode == extract ]] && environment+=(APPIMAGE_EXTRACT_AND_RUN=1)
  output=$(cd "$scratch/work dir" && "${environment[@]}" ../Stand-in-x86_64.AppImage "two words" "" --flag 2>&1)
  status=$?
  local appdir_line
  appdir_line=$(grep '^APPDIR=' <<<"$output")
  check "$mode: exit status 7 passes through" equal 7 "$status"
  check "$mode: APPIMAGE is the absolute file path" contains "$output" "APPIMAGE=$image"$'\n'
  check "$mode: APPDIR is a .mount_ directory under TMPDIR" \
    contains "$appdir_line" "APPDIR=$tmp/.mount_Stand-"
  check "$mode: ARGV0 is the name it was started by" contains "$output" $'\nARGV0=../Stand-in-x86_64.AppImage\n'
  check "$mode: OWD is the caller's directory" contains "$output" $'\nOWD='"$scratch/work dir"$'\n'
  check "$mode: arguments pass unchanged" contains "$output" $'ARG=[two words]\nARG=[]\nARG=[--flag]'
  check "$mode: nothing is left in TMPDIR" equal "" "$(ls -A "$tmp")"
  mount_line=$(grep '^MOUNT=' <<<"$output")
}
if fuse_usable; then
  run_case fuse
  check "fuse: the image is mounted" equal "MOUNT=fuse" "$mount_line"
  check "fuse: no mount remains" test -z "$(grep -F "$tmp" /proc/mounts)"
  mkdir -p "$scratch/read"
  TMPDIR=$tmp "$image" read "$scratch/read/out" > /dev/null 2>&1
  for name in large.bin text.txt; do
    check "fuse: $name read by four readers at once is whole each time" bash -c '
      [[ $(ls "$3"/out."$2".* | wc -l) == 4 ]] || exit 1
      for copy in "$3"/out."$2".*; do cmp -s "$1/usr/share/data/$2" "$copy" || exit 1; done' _ "$appdir" "$name" "$scratch/read"
  done
  check "fuse: the last bytes of a file" cmp -s <(tail -c 1000 "$appdir/usr/share/data/text.txt") "$scratch/read/out.tail"
  check "fuse: a read beyond the end gives nothing" test -e "$scratch/read/out.beyond" -a ! -s "$scratch/read/out.beyond"
else
  echo "# /dev/fuse is not usable here: the normal start takes the extraction fallback"
  run_case fallback
  check "fallback: the image was extracted" equal "MOUNT=directory" "$mount_line"
fi
run_case extract
check "extract: APPIMAGE_EXTRACT_AND_RUN=1 extracts" equal "MOUNT=directory" "$mount_line"

# FUSE present in the kernel but its device unusable: the normal start falls
# back to extraction (needs a private mount namespace to hide the device).
if [[ $(id -u) == 0 ]] && unshare -m true 2> /dev/null; then
  output=$(TMPDIR=$tmp unshare -m sh -c 'mount --bind /dev/null /dev/fuse && exec "$0"' "$image" 2>&1)
  status=$?
  check "no FUSE device: exit status 7 passes through" equal 7 "$status"
  check "no FUSE device: the image was extracted" contains "$output" $'\nMOUNT=directory'
  check "no FUSE device: nothing is left in TMPDIR" equal "" "$(ls -A "$tmp")"
else
  echo "# skipped: hiding /dev/fuse needs root and unshare"
fi

output=$(env -u TMPDIR "$image" 2>&1)
check "TMPDIR unset: the directory lies in /tmp" contains "$output" $'\nAPPDIR=/tmp/.mount_Stand-'

# --- signals --------------------------------------------------------------------
# A TERM sent to the runtime reaches AppRun; the runtime cleans up and ends
# by the same signal.
for mode in normal extract; do
  rm -f "$scratch/term" "$scratch/term.started"
  if [[ $mode == extract ]]; then
    TMPDIR=$tmp APPIMAGE_EXTRACT_AND_RUN=1 "$image" sleep "$scratch/term" > /dev/null &
  else
    TMPDIR=$tmp "$image" sleep "$scratch/term" > /dev/null &
  fi
  pid=$!
  for _ in $(seq 100); do [[ -e $scratch/term.started ]] && break; sleep 0.1; done
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  check "$mode: TERM reaches AppRun" equal "TERM" "$(cat "$scratch/term" 2>/dev/null)"
  check "$mode: the runtime ends with AppRun's status" equal 143 "$status"
  check "$mode: nothing is left after TERM" equal "" "$(ls -A "$tmp")"
done

# --- the kept tree ----------------------------------------------------------------
# A start unpacks the image into the cache directory while the application
# runs (here at once: no delay); later starts run from there, with no mount.
home=$scratch/home
cache=$home/.cache
mkdir -p "$home"
keep_env=(env -u XDG_CACHE_HOME HOME="$home" TMPDIR="$tmp")
kept_trees() { find "$cache" -maxdepth 1 -name '.mount_kept-*' -printf '%f\n' 2> /dev/null | sort; }
# start_sleeper FILE [ENV...]: runs the image's sleeping AppRun in the
# background (pid in sleeper) and waits until it runs.
start_sleeper() {
  local file=$1
  shift
  rm -f "$scratch/sleep" "$scratch/sleep.started"
  "${keep_env[@]}" "$@" "$image" sleep "$scratch/sleep" > /dev/null 2>&1 &
  sleeper=$!
  for _ in $(seq 100); do [[ -e $scratch/sleep.started ]] && break; sleep 0.1; done
}
start_sleeper "$scratch/sleep" ARDOVANE_IMAGE_KEEP_DELAY=0
for _ in $(seq 300); do [[ -n $(kept_trees | grep -v part) ]] && break; sleep 0.1; done
kill -TERM "$sleeper"
wait "$sleeper"
tree=$(kept_trees)
check "keep: one tree is made, nothing half made is left" test "$(wc -l <<<"$tree")" -eq 1 -a -n "$tree"
check "keep: its name" bash -c '[[ $1 =~ ^\.mount_kept-[0-9a-f]{8}-[0-9a-f]{16}$ ]]' _ "$tree"
check "keep: the tree equals the AppDir (and the runtime's mark)" \
  diff -r --no-dereference --exclude=.ardovane-runtime "$appdir" "$cache/$tree"
check "keep: the tree carries the runtime's mark" test -f "$cache/$tree/.ardovane-runtime"
check "keep: no keeper is left running" test -z "$(pgrep -f "$image" || true)"

output=$("${keep_env[@]}" "$image" 2>&1)
status=$?
check "kept: exit status 7 passes through" equal 7 "$status"
check "kept: AppRun runs from the tree" contains "$output" $'\nAPPDIR='"$cache/$tree"$'\n'
check "kept: nothing is mounted" contains "$output" $'\nMOUNT=directory'
check "kept: nothing is made in TMPDIR" equal "" "$(ls -A "$tmp")"

output=$("${keep_env[@]}" ARDOVANE_IMAGE_KEEP=0 "$image" 2>&1)
check "ARDOVANE_IMAGE_KEEP=0: the tree is not used" contains "$output" $'\nAPPDIR='"$tmp/.mount_Stand-"
check "ARDOVANE_IMAGE_KEEP=0: the image's unheld tree goes" equal "" "$(kept_trees)"
"${keep_env[@]}" "$image" --appimage-keep-as "$image"
check "--appimage-keep-as makes the tree again" equal "$tree" "$(kept_trees)"

# Left overs: a part directory nobody holds, trees of other places.
mkdir -p "$cache/$tree.part-AbCdEf" "$cache/.mount_kept-00000000-0123456789abcdef" \
  "$cache/.mount_kept-11111111-0123456789abcdef"
touch -d '40 days ago' "$cache/.mount_kept-00000000-0123456789abcdef"
"${keep_env[@]}" "$image" > /dev/null 2>&1
check "sweep: an unheld part directory and a tree of another place unused for 40 days go" \
  equal "$(printf '%s\n' .mount_kept-11111111-0123456789abcdef "$tree" | sort)" "$(kept_trees)"

# A damaged tree is not used and goes.
rm "$cache/$tree/usr/share/data/text.txt"
output=$("${keep_env[@]}" "$image" 2>&1)
check "damaged: the image is mounted instead" contains "$output" $'\nAPPDIR='"$tmp/.mount_Stand-"
check "damaged: the tree is removed" equal ".mount_kept-11111111-0123456789abcdef" "$(kept_trees)"

# An update puts another image at the same path: its tree replaces the old
# one, which stays while something started from it runs.
start_sleeper "$scratch/sleep" ARDOVANE_IMAGE_KEEP_DELAY=0
for _ in $(seq 300); do [[ $(kept_trees | grep -vc part) == 2 ]] && break; sleep 0.1; done
kill -TERM "$sleeper"
wait "$sleeper"
old_tree=$(kept_trees | grep -v 11111111)
start_sleeper "$scratch/sleep"
printf 'new\n' > "$appdir/usr/share/data/new.txt"
bash "$PACK" "$RUNTIME" "$appdir" "$image.new" > /dev/null 2>&1 && mv "$image.new" "$image"
"${keep_env[@]}" "$image" > /dev/null 2>&1
check "update: the old tree stays while in use" contains "$(kept_trees)" "$old_tree"
kill -TERM "$sleeper"
wait "$sleeper"
"${keep_env[@]}" "$image" > /dev/null 2>&1
check "update: the old tree goes once unused" test -z "$(kept_trees | grep -F "$old_tree")"

# --- failures -------------------------------------------------------------------
cp "$RUNTIME" "$scratch/bare"
TMPDIR=$tmp "$scratch/bare" > "$scratch/bare.out" 2>&1
check "a runtime without an image fails" test $? -ne 0
check "a runtime without an image leaves nothing behind" equal "" "$(ls -A "$tmp")"
"$image" --appimage-unknown > /dev/null 2>&1
check "an unknown --appimage- option fails" test $? -eq 1

finish
