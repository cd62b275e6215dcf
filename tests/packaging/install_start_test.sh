#!/usr/bin/env bash
# What the update install asks of a downloaded image before it takes the
# player's path: a trial start (--ardovane-trial), which leaves the player's
# kept trees and remembered system check alone, and --appimage-keep-as, which
# makes the kept tree that the image will use at the player's path.
# Environment: RUNTIME, APPRUN, PACK.
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

# The loader's image in small: the real AppRun, a check that counts its
# runs, and a loader that reports where it runs and its arguments, and waits
# for $HOLD to appear when that is set.
appdir=$scratch/AppDir
mkdir -p "$appdir/usr/bin" "$appdir/usr/lib/ardovane-loader" "$appdir/usr/share"
cp "$APPRUN" "$appdir/AppRun"
cat > "$appdir/usr/lib/ardovane-loader/check-system" << 'CHECK'
#!/bin/sh
echo run >> "$COUNT"
CHECK
cat > "$appdir/usr/bin/ardovane-loader" << 'LOADER'
#!/bin/sh
echo "APPDIR=$APPDIR"
if grep -qF " $APPDIR " /proc/mounts; then echo "MOUNT=fuse"; else echo "MOUNT=directory"; fi
for argument in "$@"; do echo "ARG=[$argument]"; done
if [ -n "${HOLD:-}" ]; then while [ ! -e "$HOLD" ]; do sleep 0.1; done; fi
exit 5
LOADER
chmod 0755 "$appdir/usr/bin/ardovane-loader" "$appdir/usr/lib/ardovane-loader/check-system"
head -c 300000 /dev/urandom > "$appdir/usr/share/data.bin"
image=$scratch/Loader-x86_64.AppImage
bash "$PACK" "$RUNTIME" "$appdir" "$image" > /dev/null 2>&1 || { echo "not ok - pack-appimage failed"; exit 1; }

home=$scratch/home
cache=$home/.cache
tmp=$scratch/tmp
mkdir -p "$home" "$tmp"
export COUNT=$scratch/count
run() { env -u XDG_CACHE_HOME -u APPIMAGE -u APPDIR HOME="$home" TMPDIR="$tmp" "$@"; }
kept_trees() { find "$cache" -maxdepth 1 -name '.mount_kept-*' -printf '%f\n' 2> /dev/null | sort; }
runs() { [[ -e $COUNT ]] && wc -l < "$COUNT" || echo 0; }
stamp=$cache/ardovane-loader/system-check
modes=(extract)
fuse_usable && modes=(fuse extract)

# --- the trial start -------------------------------------------------------------
# A normal start (held until its keeper made the tree) leaves a tree and a
# stamp; trial starts, with and without FUSE, use neither and change neither.
run ARDOVANE_IMAGE_KEEP_DELAY=0 HOLD="$scratch/release" "$image" > /dev/null 2>&1 &
normal=$!
for _ in $(seq 300); do [[ -n $(kept_trees | grep -v part) ]] && break; sleep 0.1; done
touch "$scratch/release"
wait "$normal"
tree=$(kept_trees)
check "setup: a normal start made a tree and a stamp" test -n "$tree" -a -s "$stamp"
stamp_before=$(stat -c '%i %Y' "$stamp")
for mode in "${modes[@]}"; do
  environment=(ARDOVANE_IMAGE_KEEP_DELAY=0)
  [[ $mode == extract ]] && environment+=(APPIMAGE_EXTRACT_AND_RUN=1)
  before=$(runs)
  output=$(run "${environment[@]}" "$image" --ardovane-trial "two words" "" 2>&1)
  status=$?
  check "trial, $mode: the loader's status comes back" equal 5 "$status"
  check "trial, $mode: the option and the arguments reach the loader unchanged" \
    contains "$output" $'ARG=[--ardovane-trial]\nARG=[two words]\nARG=[]'
  check "trial, $mode: runs from TMPDIR, not from the kept tree" contains "$output" "APPDIR=$tmp/.mount_Loader"
  check "trial, $mode: the system check runs despite the stamp" equal $((before + 1)) "$(runs)"
  check "trial, $mode: the stamp is unchanged" equal "$stamp_before" "$(stat -c '%i %Y' "$stamp")"
  check "trial, $mode: nothing is left in TMPDIR" equal "" "$(ls -A "$tmp")"
done

# Without a tree and with the keeper's delay at 0, a trial start that runs a
# while makes none and writes nothing into the cache directory.
rm -rf "${cache:?}/$tree" "$stamp"
before_listing=$(find "$cache" | sort)
rm -f "$scratch/release"
run ARDOVANE_IMAGE_KEEP_DELAY=0 HOLD="$scratch/release" "$image" --ardovane-trial > /dev/null 2>&1 &
trial=$!
sleep 2
touch "$scratch/release"
wait "$trial"
check "trial: no tree is made" equal "" "$(kept_trees)"
check "trial: no stamp is written, nothing changes in the cache directory" equal "$before_listing" "$(find "$cache" | sort)"

# --- --appimage-keep-as -------------------------------------------------------------
# The installer makes the tree for the player's path, then puts the image
# there: the start from that path runs from the tree at once.
player=$scratch/player/Ardovane.AppImage
mkdir -p "$scratch/player"
rm -rf "$cache"
run "$image" --appimage-keep-as "$player" > "$scratch/out" 2> "$scratch/err"
check "keep-as: status 0, nothing said" equal "0:" "$?:$(cat "$scratch/out" "$scratch/err")"
tree=$(kept_trees)
check "keep-as: one whole tree, no part directory" bash -c '[[ $1 =~ ^\.mount_kept-[0-9a-f]{8}-[0-9a-f]{16}$ ]]' _ "$tree"
check "keep-as: the tree equals the AppDir" diff -r --no-dereference "$appdir" "$cache/$tree"
cp "$image" "$player"
output=$(run "$player" 2>&1)
check "keep-as: the start from the path runs from the tree, with no mount" \
  contains "$output" $'APPDIR='"$cache/$tree"$'\nMOUNT=directory'
run "$image" --appimage-keep-as "$scratch/player/../player/Ardovane.AppImage" 2> "$scratch/err"
check "keep-as: the tree already there counts (the path spelled otherwise)" equal "0:$tree" "$?:$(kept_trees)"
run "$image" --appimage-keep-as "$scratch/elsewhere.AppImage" > /dev/null 2>&1
check "keep-as: another path gets a tree of its own" equal 2 "$(kept_trees | wc -l)"

# Failures: non-zero, one line that says why, nothing half made.
rm -rf "$cache"
mkdir -p "$cache"
: > "$cache/$tree"
small=$scratch/small
mkdir -p "$small"
small_cache=
if [[ $(id -u) == 0 ]] && mount -t tmpfs -o size=256k tmpfs "$small" 2> /dev/null; then small_cache=1; fi
while IFS='|' read -r case environment argument reason; do
  [[ $case == "no space"* && -z $small_cache ]] && { echo "# skipped: $case needs root for a small tmpfs"; continue; }
  # shellcheck disable=SC2086
  run $environment "$image" --appimage-keep-as ${argument:+"$argument"} > /dev/null 2> "$scratch/err"
  status=$?
  check "keep-as, $case: fails" test "$status" -ne 0
  check "keep-as, $case: one line on standard error" equal 1 "$(wc -l < "$scratch/err")"
  check "keep-as, $case: says why" contains "$(cat "$scratch/err")" "$reason"
  check "keep-as, $case: nothing half made" equal "" "$(find "$cache" "$small" -name '*.part-*')"
done << CASES
a file at the tree's name||$player|$tree
no path given|||needs the path
no cache directory|HOME=relative|$player|cannot name the kept tree
no space|XDG_CACHE_HOME=$small|$player|No space left
CASES
check "keep-as, a file at the tree's name: the file stays" test -f "$cache/$tree"
[[ -n $small_cache ]] && umount "$small"

finish
