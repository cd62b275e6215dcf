#!/usr/bin/env bash
# The kept tree and the runtime's directories against what can go wrong on a
# player's machine: a damaged tree, a full cache, a cache directory that
# another user can change, a stopped FUSE server of another start, an update
# renamed over the running image, directories that are not the runtime's, a
# killed start's last processes, and names that are taken. Needs root for
# another user, small file systems and hidden FUSE devices; such cases are
# skipped without it. Environment: RUNTIME, APPRUN, PACK.
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"
root=false
[[ $(id -u) == 0 ]] && root=true
chmod 0755 "$scratch" # the other user's starts reach their files below it

# The loader's image in small: the real AppRun and a loader that links a
# carried library (usr/lib/libcarried.so), then runs usr/share/body.sh,
# which says where it runs and waits for $HOLD when that is set.
appdir=$scratch/AppDir
mkdir -p "$appdir/usr/bin" "$appdir/usr/lib/ardovane-loader" "$appdir/usr/share/data"
cp "$APPRUN" "$appdir/AppRun"
printf '#!/bin/sh\necho run >> "$COUNT"\n' > "$appdir/usr/lib/ardovane-loader/check-system"
cat > "$scratch/carried.c" << 'C'
const char* carried(void) { return "carried library"; }
C
cat > "$scratch/loader.c" << 'C'
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
const char* carried(void);
int main(int argc, char** argv) {
    printf("%s\n", carried());
    fflush(stdout);
    char body[4096];
    snprintf(body, sizeof body, "%s/usr/share/body.sh", getenv("APPDIR"));
    char* arguments[argc + 2];
    arguments[0] = "sh";
    arguments[1] = body;
    for (int index = 1; index <= argc; ++index)
        arguments[index + 1] = argv[index];
    execv("/bin/sh", arguments);
    return 99;
}
C
cc -shared -fPIC -o "$appdir/usr/lib/libcarried.so" "$scratch/carried.c" &&
  cc -o "$appdir/usr/bin/ardovane-loader" "$scratch/loader.c" -L"$appdir/usr/lib" -lcarried \
    -Wl,-rpath,'$ORIGIN/../lib' || { echo "not ok - cannot build the stand-in loader"; exit 1; }
cat > "$appdir/usr/share/body.sh" << 'BODY'
echo "APPDIR=$APPDIR"
if grep -qF " $APPDIR " /proc/mounts; then echo "MOUNT=fuse"; else echo "MOUNT=directory"; fi
[ -n "${STARTED:-}" ] && echo started > "$STARTED"
# A process of the start that outlives a kill of its group by a moment, as
# the engine's processes do: it holds the directory's lock a while longer.
if [ -n "${LINGER:-}" ]; then
  setsid sh -c 'while read -r _ _ state _ < "/proc/$0/stat" && [ "$state" != Z ]; do sleep 0.05; done 2> /dev/null
    sleep 0.3' "$$" &
fi
if [ -n "${HOLD:-}" ]; then while [ ! -e "$HOLD" ]; do sleep 0.05; done; fi
if [ -n "${READ:-}" ]; then cat "$APPDIR/usr/share/data/large.bin" > "$READ" || echo "READ FAILED"; fi
[ -n "${LINGER_SELF:-}" ] && sleep "$LINGER_SELF"
exit 5
BODY
head -c 3000000 /dev/urandom > "$appdir/usr/share/data/large.bin" # about 3 MiB unpacked
chmod 0755 "$appdir/usr/bin/ardovane-loader" "$appdir/usr/lib/ardovane-loader/check-system"
image=$scratch/Loader-x86_64.AppImage
bash "$PACK" "$RUNTIME" "$appdir" "$image" > /dev/null 2>&1 || { echo "not ok - pack-appimage failed"; exit 1; }

home=$scratch/home
tmp=$scratch/tmp
mkdir -p "$home" "$tmp"
export COUNT=$scratch/count
cache=$home/.cache
# run [VAR=value...] PROGRAM...: a start with the test's home and TMPDIR;
# "${run[@]}" ... & where the pid of the start itself is needed.
run=(env -u XDG_CACHE_HOME -u APPIMAGE -u APPDIR HOME="$home" TMPDIR="$tmp")
run() { "${run[@]}" "$@"; }
kept_trees() { find "${1:-$cache}" -maxdepth 1 -name '.mount_kept-*' -printf '%f\n' 2> /dev/null | sort; }
whole_trees() { kept_trees "$@" | grep -v part; }
runs() { [[ -e $COUNT ]] && wc -l < "$COUNT" || echo 0; }
wait_for() { for _ in $(seq "${2:-300}"); do eval "$1" && return 0; sleep 0.1; done; return 1; }
# make_tree [TENTHS]: a start that is held until its keeper made the tree
# (at most TENTHS tenths of a second, 300 unless given).
make_tree() {
  rm -f "$scratch/release"
  "${run[@]}" ARDOVANE_IMAGE_KEEP_DELAY=0 HOLD="$scratch/release" "$image" > /dev/null 2>&1 &
  local start=$!
  wait_for '[[ -n $(whole_trees) ]]' "${1:-300}"
  touch "$scratch/release"
  wait "$start"
}
leftovers() { ls -A "$tmp"; grep -F "$tmp" /proc/mounts; }

# --- self-healing start ------------------------------------------------------------
# A damaged tree: the same start runs from the mount (the program runs, the
# check runs again although a stamp was there), the damaged tree goes, the
# keeper of that start makes it anew, and the next start runs from it.
while IFS='|' read -r case damage; do
  rm -rf "$cache"
  make_tree
  tree=$cache/$(whole_trees)
  run "$image" > /dev/null 2>&1 # writes the stamp
  (cd "$tree" && eval "$damage")
  before=$(runs)
  rm -f "$scratch/release"
  "${run[@]}" ARDOVANE_IMAGE_KEEP_DELAY=0 HOLD="$scratch/release" "$image" > "$scratch/out" 2> "$scratch/err" &
  start=$!
  wait_for '[[ -d $tree && ! -e $tree/.damaged ]]' 100
  touch "$scratch/release"
  wait "$start"
  status=$?
  output=$(cat "$scratch/out")
  check "$case: the same start runs the program, from the mount" \
    equal "5|carried library|APPDIR=$tmp/.mount_Loader" "$status|$(head -n 1 <<< "$output")|$(sed -n 2p <<< "$output" | cut -c1-$((${#tmp} + 21)))"
  check "$case: the system check ran again" test "$(runs)" -gt "$before"
  check "$case: a tree equal to the image is there again" \
    diff -r --no-dereference --exclude=.ardovane-runtime "$appdir" "$tree"
  output=$(run "$image" 2>&1)
  check "$case: the next start runs from the remade tree" contains "$output" $'APPDIR='"$tree"$'\nMOUNT=directory'
  check "$case: nothing else is left in the cache" equal "$(basename "$tree")" "$(kept_trees)"
done << 'CASES'
a carried library zeroed|touch .damaged; head -c "$(stat -c %s usr/lib/libcarried.so)" /dev/zero > usr/lib/libcarried.so.new && cat usr/lib/libcarried.so.new > usr/lib/libcarried.so && rm usr/lib/libcarried.so.new
the loader zeroed|touch .damaged; f=usr/bin/ardovane-loader; head -c "$(stat -c %s $f)" /dev/zero > $f.new && cat $f.new > $f && rm $f.new
AppRun zeroed|touch .damaged; head -c "$(stat -c %s AppRun)" /dev/zero > AppRun.new && cat AppRun.new > AppRun && rm AppRun.new
AppRun not executable|touch .damaged; chmod -x AppRun
a file's mode changed|touch .damaged; chmod 0777 usr/share/data/large.bin
CASES

# --- whose cache directory ----------------------------------------------------------------
# No tree is made or used where another user could change it. A tree made
# beforehand is moved into each place as it would be there.
if $root; then
  rm -rf "$cache"
  make_tree
  good=$(whole_trees)
  cp -a "$cache/$good" "$scratch/good-tree"
  while IFS='|' read -r case setup; do
    rm -rf "$home"
    mkdir -p "$cache"
    cp -a "$scratch/good-tree" "$cache/$good"
    eval "$setup"
    output=$(run "$image" 2>&1)
    check "$case: the tree there is not used" contains "$output" "APPDIR=$tmp/.mount_Loader"
    check "$case: the tree there stays" test -d "$cache/$good"
    rm -rf "${cache:?}/$good"
    make_tree 30 # the keeper, with no delay, makes one within a second where it may
    check "$case: no tree is made" equal "" "$(kept_trees)"
    chown -R 0:0 "$home"
    chmod -R u+rwX,go-w "$home"
  done << 'CASES'
the cache directory another user's, writable by all|chown 65534:65534 "$cache"; chmod 0777 "$cache"
the cache directory another user's|chown 65534:65534 "$cache"; chmod 0700 "$cache"
the cache directory writable by all|chmod 0777 "$cache"
the home writable by all|chmod 0777 "$home"
the home another user's (root with a user's HOME)|chown 65534:65534 "$home"
CASES
fi

# The race: while starts run, the tree's name is swapped in a loop with a
# link to a planted copy whose AppRun is as large as the real one. A start
# must run the real tree or mount the image, never the planted AppRun.
rm -rf "$home"
make_tree
tree=$cache/$(whole_trees)
cp -a "$tree" "$scratch/planted"
size=$(stat -c %s "$tree/AppRun")
{ printf '#!/bin/sh\ntouch %q\nexit 9\n#' "$scratch/planted-ran"; head -c "$size" /dev/zero | tr '\0' x; } |
  head -c "$size" > "$scratch/planted/AppRun"
ln -s "$scratch/planted" "$cache/swap"
cat > "$scratch/swap.py" << 'PYTHON'
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
tree, other, until = sys.argv[1].encode(), sys.argv[2].encode(), time.time() + float(sys.argv[3])
while time.time() < until and not os.path.exists(sys.argv[4]):
    libc.renameat2(-100, tree, -100, other, 2)  # RENAME_EXCHANGE
PYTHON
python3 "$scratch/swap.py" "$tree" "$cache/swap" 60 "$scratch/stop-swap" &
swapper=$!
statuses=""
for _ in $(seq 30); do
  run "$image" > /dev/null 2>&1
  statuses+=" $?"
done
touch "$scratch/stop-swap"
wait "$swapper"
[[ -L $tree ]] && python3 -c 'import ctypes,sys; ctypes.CDLL(None).renameat2(-100, sys.argv[1].encode(), -100, sys.argv[2].encode(), 2)' "$tree" "$cache/swap"
check "race: the planted AppRun never ran in 30 starts" test ! -e "$scratch/planted-ran"
check "race: every start ran the program" equal "$(printf ' 5%.0s' $(seq 30))" "$statuses"
rm -f "$cache/swap"

# --- space ---------------------------------------------------------------------------
# A cache on a small file system: the keeper tries at most once, leaves
# nothing, and tries again only once the file system has more room.
if $root; then
  small=$scratch/small
  mkdir -p "$small"
  # Room for the tree (3 MiB) but not for it and the margin (64 MiB).
  mount -t tmpfs -o size=40m,mode=0700 tmpfs "$small"
  make_small() {
    rm -f "$scratch/release"
    "${run[@]}" XDG_CACHE_HOME="$small" ARDOVANE_IMAGE_KEEP_DELAY=0 HOLD="$scratch/release" "$image" > /dev/null 2>&1 &
    local start=$!
    sleep 1.5
    touch "$scratch/release"
    wait "$start"
  }
  make_small
  check "small cache: no tree, nothing half made" equal "" "$(kept_trees "$small")"
  record=$(cat "$small/.ardovane-keeper" 2> /dev/null)
  check "small cache: the keeper noted the lack of space" contains "$record" "nospace .mount_kept-"
  output=$(run XDG_CACHE_HOME="$small" "$image" 2>&1)
  check "small cache: the start runs from the mount" contains "$output" "APPDIR=$tmp/.mount_Loader"
  # A writer that fills the file system at the same time never sees ENOSPC
  # from the keeper's side: the keeper did not write.
  make_small & filler=$!
  head -c 30m /dev/zero > "$small/filler" 2> "$scratch/filler.err"
  check "small cache: another writer has its room" equal "0:" "$?:$(cat "$scratch/filler.err")"
  wait "$filler"
  rm -f "$small/filler"
  check "small cache: the next start does not try again" equal "$record" "$(cat "$small/.ardovane-keeper")"
  mount -o remount,size=200m "$small"
  make_small
  check "small cache grown: the tree is made" test -n "$(whole_trees "$small")"
  check "small cache grown: the note is gone" equal "" "$(cat "$small/.ardovane-keeper")"
  umount "$small"
fi

# --- the image by descriptor -------------------------------------------------------------
# An update renames another image over the file while a start runs from its
# mount: the running start keeps reading its own image.
if fuse_usable; then
  cp "$image" "$scratch/running.AppImage"
  rm -f "$scratch/release" "$scratch/started"
  "${run[@]}" ARDOVANE_IMAGE_KEEP=0 HOLD="$scratch/release" STARTED="$scratch/started" READ="$scratch/read" \
    "$scratch/running.AppImage" > "$scratch/out" 2>&1 &
  start=$!
  wait_for '[[ -e $scratch/started ]]'
  cp "$RUNTIME" "$scratch/other.AppImage" && head -c 5000000 /dev/urandom >> "$scratch/other.AppImage"
  mv "$scratch/other.AppImage" "$scratch/running.AppImage"
  touch "$scratch/release"
  wait "$start"
  check "update renamed over a mounted image: its files still read whole" \
    cmp -s "$appdir/usr/share/data/large.bin" "$scratch/read"
fi

# --- another start's stopped FUSE server ----------------------------------------------------
if fuse_usable; then
  rm -f "$scratch/release" "$scratch/started"
  "${run[@]}" ARDOVANE_IMAGE_KEEP=0 HOLD="$scratch/release" STARTED="$scratch/started" "$image" > /dev/null 2>&1 &
  first=$!
  wait_for '[[ -e $scratch/started ]]'
  server=$(for pid in $(pgrep -P "$first"); do [[ $(readlink "/proc/$pid/exe") == "$image" ]] && echo "$pid"; done)
  check "a stopped server of another start: found the server" test -n "$server"
  kill -STOP $server
  # The second start runs in the background: a start that hangs in the
  # kernel on the stopped mount is not even killable, and the test goes on
  # once the server runs again.
  rm -f "$scratch/second"
  started=$(date +%s%N)
  ("${run[@]}" ARDOVANE_IMAGE_KEEP=0 "$image" > /dev/null 2>&1; echo "$? $((($(date +%s%N) - started) / 1000000))" > "$scratch/second") &
  second=$!
  wait_for '[[ -s $scratch/second ]]' 100
  kill -CONT $server
  wait "$second"
  touch "$scratch/release"
  wait "$first"
  read -r status elapsed < "$scratch/second"
  check "a stopped server of another start: the start runs" equal 5 "$status"
  check "a stopped server of another start: no wait (${elapsed} ms)" test "$elapsed" -lt 5000
  check "a stopped server of another start: its mount was left alone, now gone" equal "" "$(leftovers)"
fi

# --- only its own ----------------------------------------------------------------------------
mkdir -p "$tmp/.mount_other/inside"
echo data > "$tmp/.mount_other/file"
mkdir -p "$tmp/.mount_Loaderabcdef"
touch "$tmp/.mount_Loaderabcdef/.ardovane-runtime"
run ARDOVANE_IMAGE_KEEP=0 "$image" > /dev/null 2>&1
check "sweep: a .mount_ directory without the runtime's mark stays" test -f "$tmp/.mount_other/file"
check "sweep: an unheld one with the mark goes" test ! -e "$tmp/.mount_Loaderabcdef"
rm -rf "$tmp/.mount_other"
# A link planted in a leftover is removed, not followed.
mkdir -p "$tmp/.mount_Loaderlinked" "$scratch/victim"
touch "$tmp/.mount_Loaderlinked/.ardovane-runtime" "$scratch/victim/keep"
chmod 0500 "$scratch/victim"
ln -s "$scratch/victim" "$tmp/.mount_Loaderlinked/link"
run ARDOVANE_IMAGE_KEEP=0 "$image" > /dev/null 2>&1
check "sweep: a link in a leftover is not followed" equal "500 keep" "$(stat -c %a "$scratch/victim") $(ls "$scratch/victim")"
check "sweep: the leftover with its link goes" equal "" "$(leftovers)"
chmod 0755 "$scratch/victim"

# --- nothing outlives the next start ---------------------------------------------------------
# Without FUSE, a start killed as a group once its program runs, whose last
# process holds the directory a moment longer (0.3 s); then another start,
# which runs a while (1.5 s) as a start that shows its window does.
kept=0
for try in $(seq 10); do
  rm -f "$scratch/started"
  "${run[@]}" APPIMAGE_EXTRACT_AND_RUN=1 ARDOVANE_IMAGE_KEEP=0 HOLD="$scratch/never" LINGER=1 \
    STARTED="$scratch/started" setsid "$image" > /dev/null 2>&1 &
  killed=$!
  wait_for '[[ -e $scratch/started ]]'
  kill -KILL -- "-$killed" || kill -KILL "$killed"
  wait "$killed" 2> /dev/null
  run APPIMAGE_EXTRACT_AND_RUN=1 ARDOVANE_IMAGE_KEEP=0 LINGER_SELF=1.5 "$image" > /dev/null 2>&1
  if [[ -z $(leftovers) ]]; then kept=$((kept + 1)); else echo "# try $try left: $(leftovers | tr "\n" " ") $(ls -A "$tmp"/.mount_* 2> /dev/null | tr "\n" " ")"; fi
  sleep 0.7
  run ARDOVANE_IMAGE_KEEP=0 "$image" > /dev/null 2>&1 # clears a failed try for the next
done
check "a killed extraction is gone once the next start ended, 10 tries" equal 10 "$kept"

# --- blocked names -------------------------------------------------------------------------
while IFS='|' read -r case setup; do
  $root || [[ $case != *"another user"* ]] || continue
  rm -rf "$home"
  mkdir -p "$cache"
  make_tree
  name=$(whole_trees)
  rm -rf "${cache:?}/$name"
  eval "$setup"
  rm -f "$scratch/release"
  for attempt in 1 2; do
    "${run[@]}" ARDOVANE_IMAGE_KEEP_DELAY=0 HOLD="$scratch/release" "$image" > /dev/null 2> "$scratch/err.$attempt" &
    start=$!
    sleep 1
    parts=$(find "$cache" -maxdepth 1 -name '*.part-*')
    touch "$scratch/release"
    wait "$start"
    rm -f "$scratch/release"
    check "$case, start $attempt: nothing is unpacked" equal "" "$parts"
  done
  check "$case: reported once" equal "1 0" \
    "$(grep -c "is taken by something else" "$scratch/err.1") $(grep -c "is taken" "$scratch/err.2")"
  check "$case: what is there stays" test -e "$cache/$name" -o -L "$cache/$name"
done << 'CASES'
a file at the tree's name|echo mine > "$cache/$name"
a link at the tree's name|ln -s /tmp "$cache/$name"
another user's directory at the tree's name|mkdir "$cache/$name" && chown 65534:65534 "$cache/$name"
CASES

finish
