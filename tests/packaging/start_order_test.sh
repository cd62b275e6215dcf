#!/usr/bin/env bash
# The image's files in the order of a start: record-start-order turns an
# access trace into the sort file, and pack-appimage lays the files out in
# that order. Environment: RUNTIME, PACK; SORT_FILE (packaging/start-order.sort)
# and RECORD (packaging/record-start-order).
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

# ---- pack-appimage follows the sort file -----------------------------------------
# Random contents stay uncompressed in the image, so each file's first bytes
# show where its data lies. Four files the sort file names (in its order) and
# one it does not; the sort file's other entries are missing here.
mapfile -t listed < <(awk '!/^#/ && NF == 2 {print $1}' "$SORT_FILE")
check "the sort file starts with AppRun, the check and the loader" \
  equal "AppRun usr/lib/ardovane-loader/check-system usr/bin/ardovane-loader" "${listed[*]:0:3}"
appdir=$scratch/AppDir
picked=("${listed[3]}" "${listed[0]}" "${listed[7]}" "${listed[2]}")
for path in usr/share/unlisted.bin "${picked[@]}"; do
  mkdir -p "$(dirname "$appdir/$path")"
  head -c 300000 /dev/urandom > "$appdir/$path"
done
chmod 0755 "$appdir/AppRun"
bash "$PACK" "$RUNTIME" "$appdir" "$scratch/image.AppImage" 2> "$scratch/pack.err"
check "pack-appimage succeeds with entries the AppDir lacks" test $? -eq 0
check "and says nothing about them" equal "" "$(cat "$scratch/pack.err")"
positions=$(python3 - "$scratch/image.AppImage" "$appdir" usr/share/unlisted.bin "${picked[@]}" <<'PYTHON'
import sys
image = open(sys.argv[1], "rb").read()
for path in sys.argv[3:]:
    print(path, image.find(open(f"{sys.argv[2]}/{path}", "rb").read(4096)))
PYTHON
)
order=$(sort -k2,2n <<<"$positions" | awk '{print $1}' | tr '\n' ' ')
check "the listed files lie in the sort file's order, the unlisted one after them" \
  equal "${listed[0]} ${listed[2]} ${listed[3]} ${listed[7]} usr/share/unlisted.bin " "$order"

# ---- record-start-order reads a trace --------------------------------------------
# What strace -f -y -e trace=open,openat,execve writes: opens shown with the
# file behind the descriptor, failed opens, files outside the AppDir, a
# relative exec from the AppDir's root, repeats.
root=$scratch/Recorded.AppDir
mkdir -p "$root/usr/bin" "$root/usr/lib/engine"
touch "$root/AppRun" "$root/usr/bin/loader" "$root/usr/lib/liba.so" "$root/usr/lib/libb.so" "$root/usr/lib/engine/Helper"
cat > "$scratch/trace" <<EOF
100 execve("$root/AppRun", ["$root/AppRun"], 0x7ffd /* 9 vars */) = 0
101 execve("$root/usr/bin/loader", ["loader"], 0x7ffd /* 9 vars */) = 0
101 openat(AT_FDCWD, "/etc/ld.so.cache", O_RDONLY|O_CLOEXEC) = 3</etc/ld.so.cache>
101 openat(AT_FDCWD, "$root/usr/bin/../lib/libb.so", O_RDONLY|O_CLOEXEC) = 3<$root/usr/lib/libb.so>
101 openat(AT_FDCWD, "$root/usr/lib/libmissing.so", O_RDONLY|O_CLOEXEC) = -1 ENOENT (No such file or directory)
102 execve("usr//lib/engine/Helper", ["usr//lib/engine/Helper", "1"], 0x5555 /* 9 vars */) = 0
102 openat(AT_FDCWD, "$root/usr/lib/libb.so", O_RDONLY|O_CLOEXEC) = 3<$root/usr/lib/libb.so>
102 openat(AT_FDCWD, "$root/usr/lib/liba.so", O_RDONLY|O_CLOEXEC) = 4<$root/usr/lib/liba.so>
EOF
recorded=$(python3 - "$RECORD" "$scratch/trace" "$root" <<'PYTHON'
import importlib.machinery, sys
record = importlib.machinery.SourceFileLoader("record", sys.argv[1]).load_module()
print(" ".join(record.first_uses(sys.argv[2], sys.argv[3])))
PYTHON
)
check "a trace gives the AppDir's files once each, in the order of first use" \
  equal "AppRun usr/bin/loader usr/lib/libb.so usr/lib/engine/Helper usr/lib/liba.so" "$recorded"
finish
