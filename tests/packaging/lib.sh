# shellcheck shell=bash
# Helpers shared by the packaging tests (sourced). Each test script runs its
# checks, prints one line per check and exits non-zero if any failed.
set -uo pipefail

failures=0
checks=0

# check NAME COMMAND...: runs COMMAND and reports it as one check.
check() {
  local name=$1
  shift
  checks=$((checks + 1))
  if "$@"; then
    echo "ok - $name"
  else
    echo "not ok - $name"
    failures=$((failures + 1))
  fi
}

# equal EXPECTED ACTUAL: true if equal, else prints both.
equal() {
  [[ $1 == "$2" ]] && return 0
  printf '    expected: %q\n    actual:   %q\n' "$1" "$2"
  return 1
}

# contains HAYSTACK NEEDLE
contains() {
  [[ $1 == *"$2"* ]] && return 0
  printf '    %q\n    does not contain %q\n' "$1" "$2"
  return 1
}

finish() {
  echo "$((checks - failures)) passed, $failures failed"
  ((failures == 0))
}

# scratch: a fresh directory removed when the script ends, with the X server
# of start_xvfb if one was started.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/packaging-test.XXXXXX")
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2> /dev/null
  chmod -R u+w "$scratch" 2> /dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# start_xvfb: starts Xvfb on a free display and exports DISPLAY.
start_xvfb() {
  exec 3> "$scratch/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > /dev/null 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 100); do
    if [[ -s $scratch/display ]]; then
      DISPLAY=:$(head -n 1 "$scratch/display")
      export DISPLAY
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# fuse_usable: whether this machine can mount FUSE file systems at all.
fuse_usable() {
  [[ -c /dev/fuse && -r /dev/fuse && -w /dev/fuse ]] && grep -qw fuse /proc/filesystems
}

# standin_appimage FILE VERSION [BYTES] [SERVER] [KEY] [LOADER_VERSION] [SPARES]: a
# stand-in AppImage that carries VERSION, SERVER and KEY as the build's do:
# the runtime ($RUNTIME) with the version written into it by
# tools/program-version, followed by a squashfs image whose
# usr/bin/ardovane-loader is an ELF file with the section .ardovane.settings
# (server=SERVER, update_public_key=KEY, update_spare_public_keys=SPARES) and LOADER_VERSION (default VERSION)
# in its .ardovane.version, beside BYTES (default 70000) random bytes. SERVER
# defaults to the local variant's, KEY to the local key
# ($PKI/minisign.pub.b64); an empty KEY is a program built without one.
standin_appimage() {
  local directory settings
  directory=$(mktemp -d "$scratch/standin.XXXXXX")
  mkdir -p "$directory/root/usr/bin"
  settings=$directory/settings
  printf 'server=%s\nupdate_public_key=%s\nupdate_spare_public_keys=%s\n' "${4:-https://localhost:47443}" \
    "${5-$(cat "$PKI/minisign.pub.b64")}" "${7:-}" > "$settings"
  printf '\0' >> "$settings"
  objcopy --add-section .ardovane.settings="$settings" --set-section-flags .ardovane.settings=contents,readonly \
    "$RUNTIME" "$directory/root/usr/bin/ardovane-loader"
  python3 "$(dirname "${BASH_SOURCE[0]}")/../../tools/program-version" write \
    "$directory/root/usr/bin/ardovane-loader" "${6:-$2}"
  head -c "${3:-70000}" /dev/urandom > "$directory/root/payload"
  mksquashfs "$directory/root" "$directory/image" -noappend -quiet -no-progress > /dev/null
  cat "$RUNTIME" "$directory/image" > "$1"
  rm -rf "$directory"
  python3 "$(dirname "${BASH_SOURCE[0]}")/../../tools/program-version" write "$1" "$2"
}

# publish_standin_release TREE: a stand-in image of 3.4.2, a jar and a
# runtime in $scratch, published into TREE with the build's key; what
# publish-release printed is in $scratch/publish.out.
publish_standin_release() {
  standin_appimage "$scratch/input.AppImage" 3.4.2 200000
  head -c 4321 /dev/urandom > "$scratch/launcher.jar"
  mkdir -p "$scratch/jre/bin"
  printf '#!/bin/sh\n' > "$scratch/jre/bin/java"
  chmod 0755 "$scratch/jre/bin/java"
  bash "$PUBLISH" --appimage "$scratch/input.AppImage" --version 3.4.2 --secret-key "$PKI/minisign.key" \
    --out "$1" --jre "$scratch/jre" --jar "$scratch/launcher.jar" > "$scratch/publish.out"
}
