#pragma once
// The release document that the update server answers to a check.
//
//   version | name   text, leading "v"s dropped, then a semantic version
//   notes            text, optional
//   pub_date         text, optional, RFC 3339 date and time with offset
//   platforms        object, optional: key -> {url, signature} and, for an
//                    update by blocks, block_index_url, block_index_signature
//                    and appimage_url (all three, else none is used);
//                    signatures and block_index_signatures, optional:
//                    {"<KEYID>": signature} made by further keys (KeyRing::pick);
//                    rollout, optional: a whole number 0-100, the share of
//                    machines in percent that take the release (held_back.hpp)
//   url, signature   text, required when `platforms` is absent (signatures
//                    beside them as in a platform's entry)
//   withdrawn        object, optional: {version, signature}, a signed
//                    withdrawal of the named version (withdrawal.hpp)
//
// Other keys are ignored; a null counts as an absent key.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "release/withdrawal.hpp"
#include "text/semver.hpp"

namespace ardovane::updater {

// Where an update by blocks gets what it needs (delta_install.hpp).
struct BlockOffer {
    std::string index_url;                               // absolute URL of the block index
    std::string index_signature;                         // Base64 of the index's minisign signature file
    std::string appimage_url;                            // absolute URL of the plain AppImage
    std::map<std::string, std::string> index_signatures; // by further keys: key id -> Base64
};

struct PackageLocation {
    std::string url;       // absolute URL of the update package
    std::string signature; // Base64 of the minisign signature file
    std::optional<BlockOffer> blocks;
    unsigned rollout = 100;                        // the share of machines that take it, in percent
    std::map<std::string, std::string> signatures; // by further keys: key id -> Base64
};

struct ReleaseDocument {
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, PackageLocation>> platforms;
    std::optional<PackageLocation> package; // the top-level `url` and `signature`
    std::optional<Withdrawal> withdrawn;
};

// The JSON reader, wrapped: the parser's own text on failure.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

std::expected<ReleaseDocument, std::string> read_release_document(const nlohmann::json& value);

// Where the package for `platform_key` is: the `platforms` entry when the
// document has `platforms`, else the top-level pair.
std::expected<PackageLocation, std::string> package_for_platform(const ReleaseDocument& document,
                                                                 std::string_view platform_key);

// RFC 3339 date-time, e.g. "2026-12-15T03:00:00.5+01:00". The error is the
// reason alone.
std::expected<void, std::string> check_rfc3339(std::string_view text);

// An absolute URL, as the HTTP layer parses it; the error is its text.
std::expected<void, std::string> check_absolute_url(std::string_view text);

} // namespace ardovane::updater
