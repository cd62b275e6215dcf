#!/usr/bin/env bash
# Update signed with another key: the install is refused, the current AppImage
# stays byte for byte, and the run goes on to start the launcher.
source "$(dirname "$0")/lib.sh"
start_xvfb || exit 1
minisign -G -W -p "$work/other.pub" -s "$work/other.key" > /dev/null || exit 1
# publish-release refuses to sign a release with a key that its AppImage does
# not carry, so the slip is made by hand: the release published as it should
# be, then its package and block index signed again with the other key and
# the release document given those signatures.
publish "$APPIMAGE_NEXT" "$NEXT_VERSION" || exit 1
release=$tree/releases/$NEXT_VERSION/Ardovane_Loader-$NEXT_VERSION-x86_64.AppImage
for file in "$release.tar.gz" "$release.blocks"; do
  bash "$SOURCE_DIR/tools/sign-file" --secret-key "$work/other.key" --path "$(basename "$file")" \
    --version "$NEXT_VERSION" "$file" || exit 1
done
python3 - "$tree/update/latest.json" "$release" <<'PYTHON' || exit 1
import base64, json, sys
path, release = sys.argv[1:]
document = json.load(open(path))
entry = document["platforms"]["linux-x86_64"]
entry["signature"] = base64.b64encode(open(release + ".tar.gz.minisig", "rb").read()).decode()
entry["block_index_signature"] = base64.b64encode(open(release + ".blocks.minisig", "rb").read()).decode()
json.dump(document, open(path, "w"), indent=2)
PYTHON
# Only the update is signed with the other key: the runtime and the jar, which
# the run goes on to download, keep the loader's key.
start_server || exit 1

run_copy wrongkey "$APPIMAGE_CURRENT"
check_update_refused wrongkey "$APPIMAGE_CURRENT"
check "only the current version asked for updates" \
  test "$(requests GET "/update/linux/$NEXT_VERSION") $(requests GET "/update/linux/$CURRENT_VERSION")" = "0 1"
finish
