#!/usr/bin/env bash
# Rollback: a server (or anyone in the path) that does not hold the signing
# key rewrites the unsigned release document to offer a newer version number
# with the package of an older signed release. The next version's loader
# finds, before it asks for the package, that the package's signed trusted
# comment names the older version, refuses it, keeps its own AppImage byte for
# byte and goes on to start the launcher. (A package signed without a version in
# its comment is refused further on, as its AppImage carries the older
# version; the unit tests cover that.) tools/publish-release itself refuses to publish an
# AppImage under a version it does not carry.
source "$(dirname "$0")/lib.sh"
program_version() { python3 "$SOURCE_DIR/tools/program-version" read "$1"; }

check "the current AppImage carries $CURRENT_VERSION" equal_text "$CURRENT_VERSION" "$(program_version "$APPIMAGE_CURRENT")"
check "the next AppImage carries $NEXT_VERSION" equal_text "$NEXT_VERSION" "$(program_version "$APPIMAGE_NEXT")"

bash "$SOURCE_DIR/tools/publish-release" --appimage "$APPIMAGE_CURRENT" --version "$NEXT_VERSION" \
  --secret-key "$PKI/minisign.key" --out "$work/slip" > /dev/null 2> "$work/slip.err"
check "publish-release refuses the $CURRENT_VERSION AppImage as $NEXT_VERSION" test $? -ne 0
check "its reason names both versions" \
  grep -Fq "carries version $CURRENT_VERSION, not $NEXT_VERSION" "$work/slip.err"
check "nothing was published" test ! -e "$work/slip/update/latest.json"

start_xvfb || exit 1
publish "$APPIMAGE_CURRENT" "$CURRENT_VERSION" || exit 1
python3 - "$tree/update/latest.json" <<'PYTHON'
import json, sys
document = json.load(open(sys.argv[1], encoding="utf-8"))
document["version"] = "99.0.0"
json.dump(document, open(sys.argv[1], "w", encoding="utf-8"))
PYTHON
start_server || exit 1

run_copy rollback "$APPIMAGE_NEXT"
check_update_refused rollback "$APPIMAGE_NEXT"
check "the signed older package was never asked for" \
  test "$(requests GET "/releases/$CURRENT_VERSION/Ardovane_Loader-$CURRENT_VERSION-x86_64.AppImage.tar.gz")" = 0
check "the install names both versions" \
  grep -Fq "the package is signed for version $CURRENT_VERSION, but version 99.0.0 is offered" "$work/rollback.log"
finish
