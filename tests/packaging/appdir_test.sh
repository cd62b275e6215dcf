#!/usr/bin/env bash
# The AppDir assembly and packing used for the loader, with /usr/bin/curl as a
# stand-in program (it needs libcurl like the loader): layout, bundled
# libraries and run paths, and a start through the runtime.
# Environment: RUNTIME, PACK, MAKE_APPDIR, HOST_LIBRARIES (packaging/host-libraries).
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

appdir=$scratch/AppDir
bash "$MAKE_APPDIR" --program /usr/bin/curl --appdir "$appdir" --version 9.8.7 \
  --icon "$scratch/missing.png" --host-libraries "$HOST_LIBRARIES" --apprun "$APPRUN"
check "make-appdir succeeds" test $? -eq 0

check "AppRun is executable" test -x "$appdir/AppRun"
check "the program lies in usr/bin" test -x "$appdir/usr/bin/ardovane-loader"
desktop=$(cat "$appdir/ardovane-loader.desktop")
for line in "Type=Application" "Name=Ardovane Loader" "Exec=ardovane-loader" "Icon=ardovane-loader" \
            "X-AppImage-Version=9.8.7"; do
  check "desktop file has $line" contains "$desktop" "$line"
done
png_size() {
  python3 -c 'import struct, sys; d = open(sys.argv[1], "rb").read(24); print(d[:8] == b"\x89PNG\r\n\x1a\n", *struct.unpack(">II", d[16:24]))' "$1"
}
check "a placeholder icon is a 128x128 PNG" equal "True 128 128" "$(png_size "$appdir/ardovane-loader.png")"
check ".DirIcon names the icon" equal "ardovane-loader.png" "$(readlink "$appdir/.DirIcon")"

# Bundled: what the program needs beyond the host stack; kept on the host:
# the C library and everything WebKitGTK loads.
check "libcurl is bundled" test -f "$appdir/usr/lib/libcurl.so.4"
check "libnghttp2 (needed through libcurl) is bundled" test -f "$appdir/usr/lib/libnghttp2.so.14"
for kept in libc.so.6 libm.so.6 ld-linux-x86-64.so.2 libz.so.1 libzstd.so.1; do
  check "$kept stays on the host" test ! -e "$appdir/usr/lib/$kept"
done
check "the program's run path is \$ORIGIN/../lib" \
  contains "$(readelf -d "$appdir/usr/bin/ardovane-loader")" 'Library runpath: [$ORIGIN/../lib]'
check "a bundled library's run path is \$ORIGIN" \
  contains "$(readelf -d "$appdir/usr/lib/libcurl.so.4")" 'Library runpath: [$ORIGIN]'
resolved=$(ldd "$appdir/usr/bin/ardovane-loader")
check "libcurl resolves inside the AppDir" contains "$resolved" "libcurl.so.4 => $appdir/usr/bin/../lib/libcurl.so.4"
check "libnghttp2 resolves inside the AppDir" contains "$resolved" "libnghttp2.so.14 => $appdir/usr/bin/../lib/libnghttp2.so.14"

image=$scratch/Ardovane_Loader-9.8.7-x86_64.AppImage
bash "$PACK" "$RUNTIME" "$appdir" "$image"
check "pack-appimage succeeds" test $? -eq 0
output=$(TMPDIR=$scratch "$image" --version 2>&1)
check "the packed program starts with its arguments" contains "$output" "curl "
listing=$(unsquashfs -o "$("$image" --appimage-offset)" -l "$image")
check "the image holds the program" contains "$listing" "squashfs-root/usr/bin/ardovane-loader"
check "the image's files belong to root" \
  equal "0/0" "$(unsquashfs -o "$("$image" --appimage-offset)" -lln "$image" | awk '$NF ~ /AppRun$/ {print $2}')"

bash "$MAKE_APPDIR" --program "$scratch/absent" --appdir "$scratch/bad" --version 1.0.0 2> /dev/null
check "a missing program fails the assembly" test $? -ne 0

finish
