#pragma once
// The trusted comment of a package's signature, which the signature's global
// signature covers. The release tool writes it as tab-separated fields,
//
//   timestamp:1765800000<TAB>file:Ardovane_Loader-3.4.2-x86_64.AppImage.tar.gz<TAB>version:3.4.2
//
// (the minisign tool by itself writes the timestamp and file fields). A
// package signed for one release and offered under another version or file
// name (an old package under a newer number, one release's package under
// another's name) is refused: when the comment names a version or a file,
// they must equal the offered version and the package's file name.

#include <expected>
#include <string>
#include <string_view>

#include "text/semver.hpp"

namespace ardovane::updater {

// The package's file name: the last segment of the address's path, without
// query or fragment, percent-decoded.
std::string package_file_name(std::string_view url);

// The trusted comment's fields: tab-separated "key:value" pairs. Empty when
// `key` is not there.
std::string trusted_comment_field(std::string_view comment, std::string_view key);

// Checks the fields of `trusted_comment` against the offer. The error says
// what the comment names and what was offered, and that nothing changed.
std::expected<void, std::string> check_trusted_comment(std::string_view trusted_comment, const Version& offered,
                                                       std::string_view file_name);

// The same for the Base64 text of a signature file, after it has been
// verified (so its trusted comment is the signer's).
std::expected<void, std::string> check_signed_offer(std::string_view signature_base64, const Version& offered,
                                                    std::string_view url);

} // namespace ardovane::updater
