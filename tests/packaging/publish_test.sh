#!/usr/bin/env bash
# tools/publish-release: the update package, its signature, the release
# document, the runtime archive and the jar, the rollout, the withdrawal and
# the refusals.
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
check "it warns that the image carries one update key" contains "$(cat "$scratch/publish.err")" \
  "$appimage carries one update key: if it is lost, every player is stranded"
check "it says what it published and how to check it" python3 -c '
import sys
text = sys.argv[1]
sys.exit(not all(part in text for part in (
    "published 3.4.2 to", "rollout 100 %", "/releases/3.4.2/Ardovane_Loader-3.4.2-x86_64.AppImage.tar.gz (",
    "/Ardovane.jar (", "check it with:", "tools/check-server -P RW")))' "$(cat "$scratch/publish.out")"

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
check "the package's trusted comment names its file, length and version" \
  equal "trusted comment: timestamp:1700000000	file:Ardovane_Loader-3.4.2-x86_64.AppImage.tar.gz	size:$(stat -c %s "$package")	version:3.4.2" \
  "$(sed -n 3p "$package.minisig")"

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
print(repr(entry["rollout"]))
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
check "document: rollout 100 by default, an integer" equal "100" "${field[6]}"

# The update by blocks: the AppImage itself and its signed block index.
release=$out/releases/3.4.2
blocks=$release/Ardovane_Loader-3.4.2-x86_64.AppImage.blocks
check "the plain AppImage is the input" cmp "$release/Ardovane_Loader-3.4.2-x86_64.AppImage" "$appimage"
check "the block index is the tool's index of the input" \
  cmp "$blocks" <("$ARDOVANE_BLOCK_INDEX" write "$appimage" /dev/stdout)
check "minisign verifies the block index with the public key" minisign -V -q -p "$PKI/minisign.pub" -m "$blocks"
check "the index's trusted comment names the index file and the version" \
  equal "trusted comment: timestamp:1700000000	file:Ardovane_Loader-3.4.2-x86_64.AppImage.blocks	size:$(stat -c %s "$blocks")	version:3.4.2" \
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
# signed_for FILE SERVER_PATH [TIME]: FILE.minisig verifies with the key and
# names the time (default 1700000000), the path and the file's length.
signed_for() {
  minisign -V -q -p "$PKI/minisign.pub" -m "$1" &&
    equal "trusted comment: timestamp:${3:-1700000000}	file:$2	size:$(stat -c %s "$1")" "$(sed -n 3p "$1.minisig")"
}
check "the runtime archive is signed for its path" signed_for "$archive" /java/jre18.0.2+10-linux-amd64-full.zip
check "the jar is signed for its path" signed_for "$out/Ardovane.jar" /Ardovane.jar
check "the signatures are readable by the server's workers" \
  test "$(stat -c %a "$archive.minisig" "$out/Ardovane.jar.minisig" | sort -u)" = 644
check "the tree records the paths the runtime and the jar were published at" \
  equal $'jre_path=/java/jre18.0.2+10-linux-amd64-full.zip\njar_path=/Ardovane.jar' "$(cat "$out/.ardovane.settings")"

# A new jar alone: signed, and the releases and the release document stay.
head -c 5000 /dev/urandom > "$scratch/launcher-2.jar"
release_files=$(cd "$out" && find releases update -type f | sort | xargs sha256sum)
SOURCE_DATE_EPOCH=1700000100 bash "$PUBLISH" --jar "$scratch/launcher-2.jar" --secret-key "$PKI/minisign.key" \
  --public-key "$PKI/minisign.pub" --out "$out" > "$scratch/jar.out" 2>&1
check "a jar publishes alone" cmp "$scratch/launcher-2.jar" "$out/Ardovane.jar"
check "its check command checks the published release's server" contains "$(cat "$scratch/jar.out")" \
  "tools/check-server -P $(sed -n 2p "$PKI/minisign.pub") https://localhost:47443"
check "the jar published alone is signed for its path" signed_for "$out/Ardovane.jar" /Ardovane.jar 1700000100
check "publishing a jar alone leaves the releases and the release document" \
  equal "$release_files" "$(cd "$out" && find releases update -type f | sort | xargs sha256sum)"

# A key with a password, read from the environment (fixtures/locked.key, a
# test key whose password is "pass phrase").
cp "$(dirname "$0")/fixtures/locked.key" "$(dirname "$0")/fixtures/locked.pub" "$scratch/"
standin_appimage "$scratch/rc.AppImage" 3.5.0-rc.1 70000 "" "$(base64 -w0 "$scratch/locked.pub")"
ARDOVANE_MINISIGN_PASSWORD='pass phrase' bash "$PUBLISH" --appimage "$scratch/rc.AppImage" --version 3.5.0-rc.1 \
  --secret-key "$scratch/locked.key" --out "$scratch/locked-tree" < /dev/null > /dev/null 2>&1
check "a password-protected key signs with ARDOVANE_MINISIGN_PASSWORD" minisign -V -q -p "$scratch/locked.pub" \
  -m "$scratch/locked-tree/releases/3.5.0-rc.1/Ardovane_Loader-3.5.0-rc.1-x86_64.AppImage.tar.gz"
check "the default server is the local variant's" contains "$(cat "$scratch/locked-tree/update/latest.json")" \
  '"url": "https://localhost:47443/releases/3.5.0-rc.1/'

# Refusals leave the published release document alone.
before=$(cat "$out/update/latest.json")
published=$(cd "$out" && find . -type f | sort | xargs sha256sum)
# refused NAME EXPECTED_TEXT ARGUMENTS...: publish-release, with the local
# key unless the arguments name another, fails and says why.
refused() {
  local name=$1 text=$2 key=(--secret-key "$PKI/minisign.key")
  shift 2
  [[ " $* " != *" --secret-key "* ]] || key=()
  ARDOVANE_MINISIGN_PASSWORD='pass phrase' bash "$PUBLISH" "${key[@]}" --out "$out" "$@" \
    > /dev/null 2> "$scratch/refusal"
  check "$name is refused" test $? -ne 0
  check "$name: the reason is given" contains "$(cat "$scratch/refusal")" "$text"
}
# The key id as publish-release prints it: 16 digits (minisign's comment
# drops leading zeros).
local_id=$(sed -n 's/.*public key //p' "$PKI/minisign.pub")
while ((${#local_id} < 16)); do local_id=0$local_id; done
standin_appimage "$scratch/3.4.3.AppImage" 3.4.3
standin_appimage "$scratch/3.4.1.AppImage" 3.4.1
standin_appimage "$scratch/rc-of-published.AppImage" 3.4.2-rc.1
standin_appimage "$scratch/keyless.AppImage" 3.4.3 70000 "" ""
standin_appimage "$scratch/other-key.AppImage" 3.4.3 70000 "" "$(base64 -w0 "$scratch/locked.pub")"
standin_appimage "$scratch/other-server.AppImage" 3.4.3 70000 https://updates.example.org
standin_appimage "$scratch/relabelled.AppImage" 3.4.3 70000 "" "$(cat "$PKI/minisign.pub.b64")" 3.4.2
# A tree whose loaders ask for the jar at another path.
mkdir "$scratch/moved-tree"
echo "jar_path=/launcher/Ardovane.jar" > "$scratch/moved-tree/.ardovane.settings"
head -c 70000 /dev/urandom > "$scratch/unversioned.AppImage"
cp "$RUNTIME" "$scratch/no-image.AppImage"
python3 "$(dirname "$0")/../../tools/program-version" write "$scratch/no-image.AppImage" 3.4.3
# The tools without the build's block index tool beside them.
mkdir "$scratch/tools"
cp "$(dirname "$PUBLISH")"/{publish-release,sign-file,program-version} "$scratch/tools/"
mkdir "$scratch/empty-tree"
# Each case: name | text the refusal holds | arguments (shell words); a line
# that starts with blanks goes on the case above.
cases=()
while IFS= read -r line; do
  if [[ $line == " "* ]]; then cases[-1]+=" ${line#"${line%%[! ]*}"}"; else cases+=("$line"); fi
done <<CASES
a --public-key that is not the signing key |
  signs with key $local_id, but --public-key $scratch/locked.pub is key 28CD8C0D4D3FAB64: nothing was published |
  --appimage "$scratch/3.4.3.AppImage" --version 3.4.3 --public-key "$scratch/locked.pub"
an AppImage built without an update key |
  carries no update key (built without ARDOVANE_UPDATE_PUBKEY): its players would refuse every later update |
  --appimage "$scratch/keyless.AppImage" --version 3.4.3
an AppImage that carries another key than the signing key |
  carries the update key 28CD8C0D4D3FAB64, but $PKI/minisign.key signs with key $local_id |
  --appimage "$scratch/other-key.AppImage" --version 3.4.3
a signing key that the AppImage does not carry (password read from the environment) |
  carries the update key $local_id, but $scratch/locked.key signs with key 28CD8C0D4D3FAB64 |
  --appimage "$scratch/3.4.3.AppImage" --version 3.4.3 --secret-key "$scratch/locked.key"
a key change that the published release's loaders cannot follow |
  the loaders of the published release 3.4.2 carry the update key $local_id, but $scratch/locked.key signs with key 28CD8C0D4D3FAB64: they would refuse 3.4.3 |
  --appimage "$scratch/other-key.AppImage" --version 3.4.3 --secret-key "$scratch/locked.key"
an AppImage built for another server |
  was built for the server https://updates.example.org, not https://localhost:47443 (--server) |
  --appimage "$scratch/other-server.AppImage" --version 3.4.3
an AppImage with no image to read the settings from |
  cannot be read |
  --appimage "$scratch/no-image.AppImage" --version 3.4.3
a version older than the published one |
  3.4.1 is not newer than the published 3.4.2 |
  --appimage "$scratch/3.4.1.AppImage" --version 3.4.1
a pre-release of the published version |
  3.4.2-rc.1 is not newer than the published 3.4.2 |
  --appimage "$scratch/rc-of-published.AppImage" --version 3.4.2-rc.1
a jar alone signed with a key that the published release does not carry |
  but the loaders of the published release 3.4.2 carry key $local_id: they would refuse the jar |
  --jar "$jar" --secret-key "$scratch/locked.key"
a runtime alone signed with a key that the published release does not carry |
  but the loaders of the published release 3.4.2 carry key $local_id: they would refuse the runtime |
  --jre "$jre" --secret-key "$scratch/locked.key"
a jar alone signed with another key than --public-key, to a tree without a release |
  signs with key 28CD8C0D4D3FAB64, but --public-key $PKI/minisign.pub is key $local_id: nothing was published |
  --jar "$jar" --secret-key "$scratch/locked.key" --public-key "$PKI/minisign.pub" --out "$scratch/empty-tree"
a jar alone to a tree without a release or --public-key |
  has no published release to tell which key its loaders carry |
  --jar "$jar" --out "$scratch/empty-tree"
an AppImage published under another version than it carries |
  carries version 3.4.2, not 3.4.3 |
  --appimage "$appimage" --version 3.4.3
an AppImage that carries no version |
  carries no version |
  --appimage "$scratch/unversioned.AppImage" --version 3.4.3
a relabelled AppImage, whose loader reports another version |
  carries version 3.4.3, but the loader inside it reports 3.4.2 (the image was relabelled) |
  --appimage "$scratch/relabelled.AppImage" --version 3.4.3
a jar signed before the published one |
  the jar would be signed at 1700000000 (2023-11-14T22:13:20Z), not later than the published $out/Ardovane.jar.minisig (1700000100, |
  --jar "$jar"
a runtime signed at the time of the published one |
  the runtime would be signed at 1700000000 (2023-11-14T22:13:20Z), not later than the published $archive.minisig (1700000000, |
  --jre "$jre"
--rollout with a jar alone |
  a jar published alone reaches every player at once: --rollout (options of a release |
  --jar "$jar" --rollout 10
--notes and --force with a jar and a runtime alone |
  a jar and a runtime published alone reaches every player at once: --notes --force (options of a release |
  --jar "$jar" --jre "$jre" --notes "new jar" --force
a runtime for another path than the loaders ask for |
  the runtime goes to /java/other.zip (--jre-path), but the loaders of $out ask for it at /java/jre18.0.2+10-linux-amd64-full.zip |
  --jre "$jre" --jre-path /java/other.zip
a jar for a tree whose loaders ask for it at another path |
  the jar goes to /Ardovane.jar, but the loaders of $scratch/moved-tree ask for it at /launcher/Ardovane.jar |
  --jar "$jar" --public-key "$PKI/minisign.pub" --out "$scratch/moved-tree"
a release that is already published |
  3.4.2 is already published |
  --appimage "$appimage" --version 3.4.2 --force
the server origin http://localhost:47443 |
  is no https origin |
  --appimage "$scratch/3.4.3.AppImage" --version 3.4.3 --server http://localhost:47443
the server origin ftp://localhost |
  is no https origin |
  --appimage "$scratch/3.4.3.AppImage" --version 3.4.3 --server ftp://localhost
the version 3.4 | is no semantic version | --appimage "$appimage" --version 3.4
the version v3.4.2 | is no semantic version | --appimage "$appimage" --version v3.4.2
the version 3.4.2.1 | is no semantic version | --appimage "$appimage" --version 3.4.2.1
--withdraw of a version that is not the published one |
  --withdraw 3.4.1: the published release is 3.4.2 ($out/update/latest.json), and only the published release can be withdrawn |
  --withdraw 3.4.1
--withdraw with no earlier release kept |
  $out/releases keeps no release older than 3.4.2 to offer again: 3.4.2 cannot be withdrawn |
  --withdraw 3.4.2
--withdraw to a tree without a release |
  no release document at $scratch/empty-tree/update/latest.json: there is no published release to withdraw |
  --withdraw 3.4.2 --out "$scratch/empty-tree"
--withdraw with options of a publication |
  --appimage --version --rollout cannot apply to it; nothing was published |
  --withdraw 3.4.2 --appimage "$appimage" --version 3.4.2 --rollout 100
the rollout 101 | the rollout 101 is no whole percentage | --appimage "$scratch/3.4.3.AppImage" --version 3.4.3 --rollout 101
the rollout -1 | the rollout -1 is no whole percentage | --appimage "$scratch/3.4.3.AppImage" --version 3.4.3 --rollout -1
the rollout 50.5 | the rollout 50.5 is no whole percentage | --appimage "$scratch/3.4.3.AppImage" --version 3.4.3 --rollout 50.5
the rollout 050 | the rollout 050 is no whole percentage | --appimage "$scratch/3.4.3.AppImage" --version 3.4.3 --rollout 050
CASES
# Signed at the time of the published runtime and before the published jar.
export SOURCE_DATE_EPOCH=1700000000
for case in "${cases[@]}"; do
  IFS='|' read -r name text arguments <<<"$case"
  eval "set -- $arguments"
  name=${name% } text=${text# } text=${text% }
  refused "$name" "$text" "$@"
done
unset SOURCE_DATE_EPOCH
# While another publication holds the tree's lock, a jar and a rollout.
exec 8>> "$out/.ardovane.lock"
flock 8
refused "a jar while another publication runs" \
  "another publication into $out is running (it holds $out/.ardovane.lock): nothing was published" --jar "$jar"
refused "a withdrawal while another publication runs" "another publication into $out is running" --withdraw 3.4.2
bash "$PUBLISH" --rollout 10 --out "$out" > /dev/null 2> "$scratch/refusal"
check "a rollout while another publication runs is refused" test $? -ne 0
check "a rollout while another publication runs: the reason is given" \
  contains "$(cat "$scratch/refusal")" "another publication into $out is running"
exec 8>&-
# Without a block index tool (the tools alone, none on PATH or in the environment).
block_index_tool=$ARDOVANE_BLOCK_INDEX tools=$PUBLISH
unset ARDOVANE_BLOCK_INDEX
PUBLISH=$scratch/tools/publish-release
refused "a release without a block index tool" \
  "no block index tool: every player would download the whole package instead of the blocks they lack" \
  --appimage "$scratch/3.4.3.AppImage" --version 3.4.3
export ARDOVANE_BLOCK_INDEX=$block_index_tool PUBLISH=$tools
check "refused runs leave the release document unchanged" equal "$before" "$(cat "$out/update/latest.json")"
check "refused runs leave the published files unchanged" \
  equal "$published" "$(cd "$out" && find . -type f | sort | xargs sha256sum)"
check "no work directories are left" equal "" "$(find "$out" -name '.publish.*')"
check "nothing but the lock is written to a tree without a release" equal ".ardovane.lock" "$(ls -A "$scratch/empty-tree")"

# After the refusals the next version publishes; its package holds the
# AppImage alone, readable by the server's unprivileged workers.
bash "$PUBLISH" --appimage "$scratch/3.4.3.AppImage" --version 3.4.3 --secret-key "$PKI/minisign.key" \
  --public-key "$PKI/minisign.pub" --out "$out" > /dev/null 2>&1
check "3.4.3 publishes after the refusals" equal "3.4.3" \
  "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' "$out/update/latest.json")"
cp "$out/update/latest.json" "$scratch/3.4.3.json"
check "the published files are readable by others" \
  equal "" "$(find "$out" \( -type f ! -perm -o=r \) -o \( -type d ! -perm -o=rx \) | grep -v '/\.publish\.')"

# --force publishes an older version and says what loaders will do.
bash "$PUBLISH" --appimage "$scratch/3.4.1.AppImage" --version 3.4.1 --secret-key "$PKI/minisign.key" \
  --out "$out" --force > /dev/null 2> "$scratch/force.err"
check "--force publishes a version older than the published one" equal "3.4.1" \
  "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' "$out/update/latest.json")"
check "--force says what loaders will do with it" contains "$(cat "$scratch/force.err")" \
  "the release document goes from 3.4.3 to 3.4.1. Loaders at 3.4.1 or newer (every one that took 3.4.3) keep what they have"

# The rollout: written with the release, then changed alone in place.
rollout_of() { python3 -c 'import json, sys; print(repr(json.load(open(sys.argv[1]))["platforms"]["linux-x86_64"]["rollout"]))' "$1"; }
standin_appimage "$scratch/3.5.0.AppImage" 3.5.0
bash "$PUBLISH" --appimage "$scratch/3.5.0.AppImage" --version 3.5.0 --secret-key "$PKI/minisign.key" \
  --out "$out" --rollout 25 --block-index none > /dev/null 2>&1
check "--rollout 25 writes the integer 25 into the linux-x86_64 entry" equal "25" "$(rollout_of "$out/update/latest.json")"
check "--block-index none publishes without the update by blocks" \
  equal "Ardovane_Loader-3.5.0-x86_64.AppImage.tar.gz Ardovane_Loader-3.5.0-x86_64.AppImage.tar.gz.minisig" \
  "$(ls "$out/releases/3.5.0" | tr '\n' ' ' | sed 's/ $//')"
# version_documents: the versions with a document at update/linux/<V>, each
# the bytes of update/latest.json (else "differs: V").
version_documents() {
  local file
  for file in "$out"/update/linux/*; do
    cmp -s "$file" "$out/update/latest.json" && basename "$file" || echo "differs: $(basename "$file")"
  done | tr '\n' ' ' | sed 's/ $//'
}
check "each version published into the tree has the new release's document at update/linux/<V>" \
  equal "3.4.1 3.4.2 3.4.3 3.5.0" "$(version_documents)"
without_rollout() { python3 -c '
import json, sys
document = json.load(open(sys.argv[1]))
del document["platforms"]["linux-x86_64"]["rollout"]
print(json.dumps(document, sort_keys=True))' "$1"; }
document_before=$(without_rollout "$out/update/latest.json")
for percent in 0 100 60; do
  bash "$PUBLISH" --rollout "$percent" --out "$out" > "$scratch/rollout.out" 2>&1
  check "--rollout $percent alone changes the published document" equal "$percent" "$(rollout_of "$out/update/latest.json")"
done
check "--rollout alone says what it changed" equal "rollout of 3.5.0: 60 % of players (was 100 %)" "$(cat "$scratch/rollout.out")"
check "--rollout alone changes nothing else" equal "$document_before" "$(without_rollout "$out/update/latest.json")"
check "--rollout alone leaves documents readable by the workers and no temporary file" \
  equal "" "$(find "$out/update" -name '.*' -o -type f ! -perm 0644)"
for percent in 101 -5 1.5 ten ""; do
  bash "$PUBLISH" --rollout "$percent" --out "$out" > /dev/null 2> "$scratch/rollout.err"
  check "--rollout '$percent' alone is refused" test $? -ne 0 -a "$(rollout_of "$out/update/latest.json")" = 60
done
check "a refused rollout says why" contains "$(cat "$scratch/rollout.err")" "is no whole percentage from 0 to 100"
# A release folder removed keeps its loaders' document; one from before the
# documents per version gets one; a folder that names no version gets none.
rm -rf "$out/releases/3.4.2"
mkdir -p "$out/releases/3.3.0" "$out/releases/old"
bash "$PUBLISH" --rollout 40 --out "$out" > /dev/null 2>&1
check "--rollout alone rewrites the document of every version published, removed ones too" \
  equal "3.3.0 3.4.1 3.4.2 3.4.3 3.5.0" "$(version_documents)"
bash "$PUBLISH" --rollout 50 --out "$scratch/empty-tree" > /dev/null 2> "$scratch/rollout.err"
check "--rollout alone without a published release is refused" \
  contains "$(cat "$scratch/rollout.err")" "no release document at $scratch/empty-tree/update/latest.json"

# The withdrawal of 3.5.0 (published without a block index, at rollout 60):
# 3.4.3's document again, the newest release kept before it, to every player,
# with a withdrawal signed over the bytes "withdraw 3.5.0 for 3.4.3".
refused "--withdraw signed with a key that the withdrawn release's loaders do not carry" \
  "$scratch/locked.key signs with key 28CD8C0D4D3FAB64, but the loaders of 3.5.0 carry key $local_id: they would refuse the withdrawal" \
  --withdraw 3.5.0 --secret-key "$scratch/locked.key"
bash "$PUBLISH" --withdraw 3.5.0 --secret-key "$PKI/minisign.key" --out "$out" > "$scratch/withdraw.out" 2>&1
check "--withdraw 3.5.0 says what it did" contains "$(cat "$scratch/withdraw.out")" \
  "withdrew 3.5.0 from $out: the release document offers 3.4.3 again, rollout 100 %"
withdrawal=$(python3 - "$out/update/latest.json" "$scratch/3.4.3.json" "$scratch/withdrawal.minisig" <<'PYTHON'
import base64, json, sys
document = json.load(open(sys.argv[1], encoding="utf-8"))
original = json.load(open(sys.argv[2], encoding="utf-8"))
withdrawn = document.pop("withdrawn")
print(document == original or f"{document} != {original}", withdrawn["version"], sorted(withdrawn))
open(sys.argv[3], "wb").write(base64.b64decode(withdrawn["signature"], validate=True))
PYTHON
)
check "the document is 3.4.3's as published, with the withdrawal of 3.5.0" \
  equal "True 3.5.0 ['signature', 'version']" "$withdrawal"
printf 'withdraw 3.5.0 for 3.4.3' > "$scratch/withdrawal"
check "the withdrawal's signature is the Base64 of a .minisig over the exact bytes" \
  minisign -V -q -p "$PKI/minisign.pub" -m "$scratch/withdrawal" -x "$scratch/withdrawal.minisig"
refused "a second withdrawal of 3.5.0" "the published release is 3.4.3" --withdraw 3.5.0

# Keys that change: a release whose loaders carry a spare key, signed with
# both; then a release that carries only the spare, signed with it alone.
keys_tree=$scratch/keys-tree
locked_id=28CD8C0D4D3FAB64
standin_appimage "$scratch/spare.AppImage" 3.4.2 70000 "" "$(cat "$PKI/minisign.pub.b64")" "" \
  "$(base64 -w0 "$scratch/locked.pub")"
SOURCE_DATE_EPOCH=1700000000 ARDOVANE_MINISIGN_PASSWORD='pass phrase' bash "$PUBLISH" --appimage "$scratch/spare.AppImage" \
  --version 3.4.2 --secret-key "$PKI/minisign.key" --secret-key "$scratch/locked.key" --out "$keys_tree" \
  --jar "$jar" > "$scratch/keys.out" 2> "$scratch/keys.err"
check "a release signed with two keys publishes" test $? -eq 0
check "an image with a spare key draws no warning" test -z "$(grep 'carries one update key' "$scratch/keys.err")"
check "the summary names both keys" contains "$(cat "$scratch/keys.out")" "signed with keys $local_id, $locked_id"
release=$keys_tree/releases/3.4.2
for file in "$release/Ardovane_Loader-3.4.2-x86_64.AppImage.tar.gz" "$release/Ardovane_Loader-3.4.2-x86_64.AppImage.blocks" \
  "$keys_tree/Ardovane.jar"; do
  check "$(basename "$file"): the first key's signature is FILE.minisig" minisign -V -q -p "$PKI/minisign.pub" -m "$file"
  check "$(basename "$file"): the further key's is FILE.$locked_id.minisig" \
    minisign -V -q -p "$scratch/locked.pub" -m "$file" -x "$file.$locked_id.minisig"
done
check "the document carries the further key's signatures by key id" python3 - "$keys_tree/update/latest.json" "$release" <<'PYTHON'
import base64, json, sys
entry = json.load(open(sys.argv[1]))["platforms"]["linux-x86_64"]
stem = sys.argv[2] + "/Ardovane_Loader-3.4.2-x86_64.AppImage"
read = lambda path: base64.b64encode(open(path, "rb").read()).decode()
sys.exit(not (entry["signature"] == read(stem + ".tar.gz.minisig")
              and entry["signatures"] == {"28CD8C0D4D3FAB64": read(stem + ".tar.gz.28CD8C0D4D3FAB64.minisig")}
              and entry["block_index_signatures"] == {"28CD8C0D4D3FAB64": read(stem + ".blocks.28CD8C0D4D3FAB64.minisig")}))
PYTHON
standin_appimage "$scratch/spare-only.AppImage" 3.4.3 70000 "" "$(base64 -w0 "$scratch/locked.pub")"
SOURCE_DATE_EPOCH=1700000100 ARDOVANE_MINISIGN_PASSWORD='pass phrase' bash "$PUBLISH" \
  --appimage "$scratch/spare-only.AppImage" --version 3.4.3 --secret-key "$scratch/locked.key" --out "$keys_tree" \
  --jar "$jar" > /dev/null 2> "$scratch/keys.err"
check "a release signed with the spare alone publishes for loaders that carry it" equal "3.4.3" \
  "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' "$keys_tree/update/latest.json")"
check "the jar signed with one key leaves no further key's signature of the one before" \
  test ! -e "$keys_tree/Ardovane.jar.$locked_id.minisig"

finish
