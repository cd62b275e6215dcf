#!/usr/bin/env bash
# The web engine inside the loader's image (the AppDir that the build packed
# into the local AppImage), and the packaging refusing an engine whose helper
# path cannot be rewritten.
# Environment: APPDIR_BUILT (the AppDir of ardovane-loader-local), LOADER,
# MAKE_APPDIR, REWRITE, HOST_LIBRARIES, ENGINE_DIRECTORY.
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"
appdir=$APPDIR_BUILT
engine=$appdir$ENGINE_DIRECTORY
relative=$(sed 's|^/\([^/]*\)/|\1//|' <<<"$ENGINE_DIRECTORY")

# ---- what the image carries ----------------------------------------------
for helper in WebKitWebProcess WebKitNetworkProcess WebKitGPUProcess; do
  check "the $helper helper is carried and executable" test -x "$engine/$helper"
done
check "the injected bundle is carried" test -f "$engine/injected-bundle/libwebkit2gtkinjectedbundle.so"
check "the engine library is carried" test -f "$appdir/usr/lib/libwebkit2gtk-4.0.so.37"
check "JavaScriptCore is carried" test -f "$appdir/usr/lib/libjavascriptcoregtk-4.0.so.18"
check "libsoup 2.4 is carried" test -f "$appdir/usr/lib/libsoup-2.4.so.1"
for system in libgtk-3.so.0 libglib-2.0.so.0 libX11.so.6 libEGL.so.1 libfontconfig.so.1 libdbus-1.so.3 \
              libc.so.6 libstdc++.so.6; do
  check "$system is left to the system" test ! -e "$appdir/usr/lib/$system"
done

strings_of() { strings -a "$appdir/usr/lib/libwebkit2gtk-4.0.so.37" | grep -F "webkit2gtk-4.0"; }
check "the engine library names its helpers relative to the image root" \
  equal "$(printf '%s\n%s\n' "$relative" "$relative/injected-bundle/")" "$(strings_of | grep -v '\.so')"
check "the helpers resolve their libraries inside the image" \
  bash -c "cd '$appdir' && ldd '$engine/WebKitWebProcess' | grep -q \"libwebkit2gtk-4.0.so.37 => $engine/../../libwebkit2gtk-4.0.so.37\""

listed=$(grep -v '^#' "$appdir/usr/share/doc/ardovane-loader/bundled-packages.txt")
carried=$(cd "$appdir" && find usr/lib -type f ! -path 'usr/lib/ardovane-loader/*' | sort)
check "bundled-packages.txt lists every carried file" \
  equal "$carried" "$(awk '{print $1}' <<<"$listed" | sort)"
check "each listed package and version is the one installed here" bash -c '
  while read -r file package version; do
    [[ $(dpkg-query -W -f="\${Version}" "$package") == "$version" ]] || { echo "    $file: $package $version"; exit 1; }
  done <<<"$1"' _ "$listed"

# Module caches and module directories point at build-machine paths and would
# make the system's GTK load modules from the image: the image has none.
check "no module cache or module directory in the image" \
  equal "" "$(cd "$appdir" && find . \( -name giomodule.cache -o -name loaders.cache -o -name gschemas.compiled \
               -o -name immodules.cache -o -path '*/gio/modules' -o -path '*/gtk-3.0' -o -path '*/gdk-pixbuf-2.0' \) -print)"

# AppRun starts the loader with exactly its own environment and arguments.
mkdir -p "$scratch/probe/usr/bin" "$scratch/probe/usr/lib/ardovane-loader"
cp "$appdir/AppRun" "$scratch/probe/AppRun"
cp "$appdir/usr/lib/ardovane-loader/check-system" "$scratch/probe/usr/lib/ardovane-loader/"
cat > "$scratch/probe/usr/bin/ardovane-loader" <<'PROBE'
#!/bin/sh
tr '\0' '\n' < /proc/$$/environ > "$PROBE_OUT.environ"
printf '%s\n' "$@" > "$PROBE_OUT.arguments"
PROBE
chmod 0755 "$scratch/probe/usr/bin/ardovane-loader"
env -i PATH=/usr/bin:/bin PROBE_OUT="$scratch/out" HOME=/nowhere "$scratch/probe/AppRun" "one two" three 2> /dev/null
check "AppRun passes the arguments on unchanged" equal "$(printf 'one two\nthree')" "$(cat "$scratch/out.arguments")"
check "AppRun adds nothing to the environment" \
  equal "$(printf 'HOME=/nowhere\nPATH=/usr/bin:/bin\nPROBE_OUT=%s/out' "$scratch")" "$(sort "$scratch/out.environ")"

# ---- refusals ------------------------------------------------------------------
# fixture NAME TEXT...: a file of NUL-separated strings around the given ones.
fixture() {
  local file=$scratch/$1
  shift
  { printf 'header\0'; printf '%s\0' "$@"; printf 'trailer\0'; } > "$file"
  echo "$file"
}
directory=/usr/lib/example/engine-4.0
while IFS='|' read -r case strings; do
  # shellcheck disable=SC2086
  file=$(fixture "$case" $strings)
  before=$(sha256sum < "$file")
  python3 "$REWRITE" "$file" "$directory" --suffix /injected-bundle/ > "$scratch/$case.out" 2>&1
  status=$?
  check "$case: refused" test "$status" -ne 0
  check "$case: the library is left unchanged" equal "$before" "$(sha256sum < "$file")"
  check "$case: the refusal says why" grep -q "cannot point the engine at the image" "$scratch/$case.out"
done <<EOF
path missing|/usr/lib/other $directory/injected-bundle/
path found twice|$directory $directory $directory/injected-bundle/
an unknown use of the path|$directory $directory/injected-bundle/ $directory/extra/
EOF
file=$(fixture accepted "$directory" "$directory/injected-bundle/")
python3 "$REWRITE" "$file" "$directory" --suffix /injected-bundle/ > /dev/null
check "a library with each string once is rewritten in place, length kept" \
  equal "$(printf 'header\0usr//lib/example/engine-4.0\0usr//lib/example/engine-4.0/injected-bundle/\0trailer\0' | sha256sum)" \
        "$(sha256sum < "$file")"

# The build refuses an engine whose helper directory is not the one compiled
# into its library: make-appdir fails and leaves no AppRun to pack.
cp -r "$ENGINE_DIRECTORY" "$scratch/engine-elsewhere"
bash "$MAKE_APPDIR" --program "$LOADER" --appdir "$scratch/refused" --version 9.9.9 \
  --host-libraries "$HOST_LIBRARIES" --apprun "$APPRUN" --engine-directory "$scratch/engine-elsewhere" > "$scratch/refused.out" 2>&1
check "make-appdir fails when the engine path cannot be rewritten" test $? -ne 0
check "and says so" grep -q "cannot point the engine at the image" "$scratch/refused.out"
bash "$PACK" "$RUNTIME" "$scratch/refused" "$scratch/refused.AppImage" 2> /dev/null
check "and no image can be packed from what it left" test ! -e "$scratch/refused.AppImage"
finish
