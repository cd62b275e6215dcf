#!/usr/bin/env bash
# tools/publish-release: the update package, its signature, the release
# document, the runtime archive and the jar, and the refusals.
# Environment: PUBLISH (the tool), PKI (a local-pki directory).
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

# A stand-in AppImage that carries its version like the build's.
appimage=$scratch/input.AppImage
standin_appimage "$appimage" 3.4.2
chmod 0644 "$appimage"
jar=$scratch/launcher.jar
head -c 3000 /dev/urandom > "$jar"
# A stand-in runtime directory with a link to follow and one that points nowhere.
jre=$scratch/jre
mkdir -p "$jre/bin" "$jre/lib" "$jre/conf"
printf '#!/bin/sh\necho java\n' > "$jre/bin/java"
chmod 0755 "$jre/bin/java"
echo settings > "$jre/conf/java.security"
ln -s ../conf/java.security "$jre/lib/security.link"
ln -s ../missing/src.zip "$jre/lib/src.zip"

out=$scratch/tree
SOURCE_DATE_EPOCH=1700000000 bash "$PUBLISH" --appimage "$appimage" --version 3.4.2 \
  --secret-key "$PKI/minisign.key" --public-key "$PKI/minisign.pub" --out "$out" \
  --server https://localhost:47443/ --notes 'Новая версия, "quoted"' --jre "$jre" --jar "$jar" \
  > "$scratch/publish.out" 2> "$scratch/publish.err"
check "publish-release succeeds" test $? -eq 0

package=$out/releases/3.4.2/Ardovane_Loader-3.4.2-x86_64.AppImage.tar.gz
check "the package is at releases/<version>/" test -f "$package"
check "minisign verifies the package with the public key" \
  minisign -V -q -p "$PKI/minisign.pub" -m "$package"
check "the signature is prehashed (ED)" equal "ED" "$(sed -n 2p "$package.minisig" | base64 -d | head -c 2)"
check "the package holds the AppImage alone, mode 0755, root-owned" \
  equal "-rwxr-xr-x 0/0 Ardovane_Loader-3.4.2-x86_64.AppImage" \
  "$(tar -tvzf "$package" --numeric-owner | awk '{print $1, $2, $NF}')"
check "the packed AppImage is the input" \
  cmp <(tar -xOzf "$package" Ardovane_Loader-3.4.2-x86_64.AppImage) "$appimage"

# The release document, read with a JSON parser.
document=$(python3 - "$out/update/latest.json" "$package.minisig" <<'PYTHON'
import base64, json, sys
document = json.load(open(sys.argv[1], encoding="utf-8"))
entry = document["platforms"]["linux-x86_64"]
signature_matches = base64.b64decode(entry["signature"], validate=True) == open(sys.argv[2], "rb").read()
print(document["version"])
print(document["notes"])
print(document["pub_date"])
print(entry["url"])
print(signature_matches)
print(sorted(document) == ["notes", "platforms", "pub_date", "version"], sorted(document["platforms"]) == ["linux-x86_64"])
PYTHON
)
check "the release document parses" test $? -eq 0
mapfile -t field <<<"$document"
check "document: version" equal "3.4.2" "${field[0]}"
check "document: notes" equal 'Новая версия, "quoted"' "${field[1]}"
check "document: pub_date is RFC 3339 UTC" equal "2023-11-14T22:13:20Z" "${field[2]}"
check "document: package URL on the server" \
  equal "https://localhost:47443/releases/3.4.2/Ardovane_Loader-3.4.2-x86_64.AppImage.tar.gz" "${field[3]}"
check "document: signature is the Base64 of the .minisig file" equal "True" "${field[4]}"
check "document: exactly the expected keys" equal "True True" "${field[5]}"

# The update by blocks: the AppImage itself and its signed block index.
release=$out/releases/3.4.2
blocks=$release/Ardovane_Loader-3.4.2-x86_64.AppImage.blocks
check "the plain AppImage is the input" cmp "$release/Ardovane_Loader-3.4.2-x86_64.AppImage" "$appimage"
check "the block index is the tool's index of the input" \
  cmp "$blocks" <("$ARDOVANE_BLOCK_INDEX" write "$appimage" /dev/stdout)
check "minisign verifies the block index with the public key" minisign -V -q -p "$PKI/minisign.pub" -m "$blocks"
check "the index's trusted comment names the index file and the version" \
  equal "trusted comment: timestamp:1700000000	file:Ardovane_Loader-3.4.2-x86_64.AppImage.blocks	version:3.4.2" \
  "$(sed -n 3p "$blocks.minisig")"
offer=$(python3 - "$out/update/latest.json" "$blocks.minisig" <<'PYTHON'
import base64, json, sys
entry = json.load(open(sys.argv[1], encoding="utf-8"))["platforms"]["linux-x86_64"]
print(entry["block_index_url"])
print(entry["appimage_url"])
print(base64.b64decode(entry["block_index_signature"], validate=True) == open(sys.argv[2], "rb").read())
PYTHON
)
mapfile -t field <<<"$offer"
check "document: block index URL" \
  equal "https://localhost:47443/releases/3.4.2/Ardovane_Loader-3.4.2-x86_64.AppImage.blocks" "${field[0]}"
check "document: AppImage URL" \
  equal "https://localhost:47443/releases/3.4.2/Ardovane_Loader-3.4.2-x86_64.AppImage" "${field[1]}"
check "document: the index signature is the Base64 of its .minisig file" equal "True" "${field[2]}"

archive=$out/java/jre18.0.2+10-linux-amd64-full.zip
entries=$(unzip -Z1 "$archive" | sort | tr '\n' ' ')
check "runtime archive: top directory jre-18.0.2-full.jre" equal \
  "jre-18.0.2-full.jre/ jre-18.0.2-full.jre/bin/ jre-18.0.2-full.jre/bin/java jre-18.0.2-full.jre/conf/ jre-18.0.2-full.jre/conf/java.security jre-18.0.2-full.jre/lib/ jre-18.0.2-full.jre/lib/security.link " \
  "$entries"
check "runtime archive: a link becomes the file it names" \
  equal "settings" "$(unzip -p "$archive" jre-18.0.2-full.jre/lib/security.link)"
check "runtime archive: the dangling link is reported" contains "$(cat "$scratch/publish.err")" "lib/src.zip"
check "the jar is Ardovane.jar" cmp "$jar" "$out/Ardovane.jar"
# signed_for FILE SERVER_PATH: FILE.minisig verifies with the key and names the path.
signed_for() {
  minisign -V -q -p "$PKI/minisign.pub" -m "$1" &&
    equal "trusted comment: timestamp:1700000000	file:$2" "$(sed -n 3p "$1.minisig")"
}
check "the runtime archive is signed for its path" signed_for "$archive" /java/jre18.0.2+10-linux-amd64-full.zip
check "the jar is signed for its path" signed_for "$out/Ardovane.jar" /Ardovane.jar
check "the signatures are readable by the server's workers" \
  test "$(stat -c %a "$archive.minisig" "$out/Ardovane.jar.minisig" | sort -u)" = 644

# A new jar alone: signed, and the releases and the release document stay.
head -c 5000 /dev/urandom > "$scratch/launcher-2.jar"
release_files=$(cd "$out" && find releases update -type f | sort | xargs sha256sum)
SOURCE_DATE_EPOCH=1700000000 bash "$PUBLISH" --jar "$scratch/launcher-2.jar" --secret-key "$PKI/minisign.key" \
  --public-key "$PKI/minisign.pub" --out "$out" > /dev/null 2>&1
check "a jar publishes alone" cmp "$scratch/launcher-2.jar" "$out/Ardovane.jar"
check "the jar published alone is signed for its path" signed_for "$out/Ardovane.jar" /Ardovane.jar
check "publishing a jar alone leaves the releases and the release document" \
  equal "$release_files" "$(cd "$out" && find releases update -type f | sort | xargs sha256sum)"

# A key with a password, read from the environment (fixtures/locked.key, a
# test key whose password is "pass phrase").
cp "$(dirname "$0")/fixtures/locked.key" "$(dirname "$0")/fixtures/locked.pub" "$scratch/"
standin_appimage "$scratch/rc.AppImage" 3.5.0-rc.1
ARDOVANE_MINISIGN_PASSWORD='pass phrase' bash "$PUBLISH" --appimage "$scratch/rc.AppImage" --version 3.5.0-rc.1 \
  --secret-key "$scratch/locked.key" --out "$scratch/locked-tree" < /dev/null > /dev/null 2>&1
check "a password-protected key signs with ARDOVANE_MINISIGN_PASSWORD" minisign -V -q -p "$scratch/locked.pub" \
  -m "$scratch/locked-tree/releases/3.5.0-rc.1/Ardovane_Loader-3.5.0-rc.1-x86_64.AppImage.tar.gz"
check "the default server is the local variant's" contains "$(cat "$scratch/locked-tree/update/latest.json")" \
  '"url": "https://localhost:47443/releases/3.5.0-rc.1/'

# Refusals leave the published release document alone.
before=$(cat "$out/update/latest.json")
published=$(cd "$out" && find . -type f | sort | xargs sha256sum)
# refused NAME EXPECTED_TEXT ARGUMENTS...: publish-release fails and says why.
refused() {
  local name=$1 text=$2
  shift 2
  bash "$PUBLISH" --secret-key "$PKI/minisign.key" --out "$out" "$@" > /dev/null 2> "$scratch/refusal"
  check "$name is refused" test $? -ne 0
  check "$name: the reason is given" contains "$(cat "$scratch/refusal")" "$text"
}
standin_appimage "$scratch/3.4.3.AppImage" 3.4.3
refused "a signature that the given public key rejects" "does not verify" \
  --appimage "$scratch/3.4.3.AppImage" --version 3.4.3 --public-key "$scratch/locked.pub"
check "after that failure nothing of 3.4.3 is left" test ! -e "$out/releases/3.4.3"
refused "an AppImage published under another version than it carries" "carries version 3.4.2, not 3.4.3" \
  --appimage "$appimage" --version 3.4.3
head -c 70000 /dev/urandom > "$scratch/unversioned.AppImage"
refused "an AppImage that carries no version" "carries no version" \
  --appimage "$scratch/unversioned.AppImage" --version 3.4.3
refused "a release that is already published" "3.4.2 is already published" \
  --appimage "$appimage" --version 3.4.2
for origin in http://localhost:47443 ftp://localhost; do
  refused "the server origin $origin" "is no https origin" \
    --appimage "$scratch/3.4.3.AppImage" --version 3.4.3 --server "$origin"
done
for version in 3.4 v3.4.2 3.4.2.1 ""; do
  refused "version '$version'" "" --appimage "$appimage" --version "$version"
done
check "refused runs leave the release document unchanged" equal "$before" "$(cat "$out/update/latest.json")"
check "refused runs leave the published files unchanged" \
  equal "$published" "$(cd "$out" && find . -type f | sort | xargs sha256sum)"
check "no work directories are left" equal "" "$(find "$out" -name '.publish.*')"

# After the refusals the next version publishes; its package holds the
# AppImage alone, readable by the server's unprivileged workers.
bash "$PUBLISH" --appimage "$scratch/3.4.3.AppImage" --version 3.4.3 --secret-key "$PKI/minisign.key" \
  --public-key "$PKI/minisign.pub" --out "$out" > /dev/null 2>&1
check "3.4.3 publishes after the refusals" equal "3.4.3" \
  "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' "$out/update/latest.json")"
check "the published files are readable by others" \
  equal "" "$(find "$out" \( -type f ! -perm -o=r \) -o \( -type d ! -perm -o=rx \) | grep -v '/\.publish\.')"

finish
