#pragma once
// The signature a download must carry when the build asks for one: the
// minisign signature of the file at its URL + ".minisig", made with an
// update key the loader carries (else, for a loader that does not carry the
// key of that one, URL + ".<KEYID>.minisig" for each key it carries), whose trusted comment names the file's path on
// the server in a tab-separated "file:" field ("timestamp:1700000000\tfile:/Ardovane.jar"), so that a file signed for
// one path cannot stand in for another.
//
//   download(url, path)
//     -> GET url + ".minisig" with the same client (2xx, at most 8 KiB)
//     -> its "timestamp:" not older than that of the signature kept beside
//        the installed file ("<path>.minisig"): an older file is refused and
//        the installed one stays; no kept signature, any signed file may come
//     -> its "size:", when present, bounds the body (stream_to_file.hpp)
//     -> stream the body into the part file, which is read back and hashed
//        a block behind the writer while the body arrives
//     -> check the completed part file: key id, signature over its
//        BLAKE2b-512 hash ("ED") or over the file ("Ed"), global signature,
//        "file:" == the URL's path
//     -> only then does the part file replace the target, and the
//        signature is kept beside it
//
// Every refusal reads "Failed to verify '<url>': <reason>" ("Failed to GET
// from '<url>.minisig'" when the server does not answer); the target stays as
// it was, and a part file that failed is removed, so that no later
// download continues it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/stream_to_file.hpp"
#include "net/transfer_client.hpp"
#include "signing/key_ring.hpp"

namespace ardovane::commands {

// What the build asks of downloads: a signature made with one of `keys`,
// or none (sizes decide alone).
struct DownloadSignatures {
    bool required = false;
    updater::KeyRing keys;
};

inline constexpr std::size_t signature_max_bytes = 8192;

// Where the signature that admitted the file at `path` is kept: beside it,
// "<path>.minisig" ("Ardovane Launcher.jar.minisig").
std::string kept_signature_path(const std::string& path);

class DownloadSignature {
public:
    // Fetches the signature of `url`. A URL that is no http or https URL
    // gets the download's own GET text.
    // What fetch_ahead got for `url` is taken instead (once).
    static std::expected<DownloadSignature, std::string> fetch(const downloader::ClientSettings& client,
                                                               const std::string& url, const updater::KeyRing& keys);

    // Fetches the signature of `url` ahead of its use, beside another request
    // of the same step (checkfilesize): the next fetch of `url` in this
    // process takes what came of it, the signature or the refusal, instead
    // of asking again, so that the step asks once as it did before (a server
    // that stalls is waited for once).
    static void fetch_ahead(const downloader::ClientSettings& client, const std::string& url,
                            const updater::KeyRing& keys);

    // The check of the part file for the download: it hashes the file while
    // it is written and judges it whole. Valid while this signature is.
    downloader::PartCheck part_check() const;

    // The trusted comment's "timestamp:" and "size:" fields, when present.
    std::optional<std::uint64_t> timestamp() const { return timestamp_; }
    std::optional<std::uint64_t> size() const { return size_; }
    // The signature file as served.
    const std::string& text() const { return text_; }

    // The refusal when this signature is older than the one kept at `kept`
    // (a readable signature; kept_timestamp): an older file never replaces
    // a newer one. A missing or unreadable kept signature allows anything.
    std::expected<void, std::string> check_not_older(const std::string& kept) const;

    // Whether this signature is newer than the one kept at `kept` (or there
    // is none).
    bool newer_than(const std::string& kept) const;

    // Writes the signature to `kept` (a new file renamed over the old one).
    std::expected<void, std::string> keep(const std::string& kept) const;

private:
    static std::expected<DownloadSignature, std::string>
    fetch_from_server(const downloader::ClientSettings& client, const std::string& url, const updater::KeyRing& keys);

    std::string url_;
    std::string url_path_;
    std::string text_; // the signature file as served
    updater::KeyRing keys_;
    std::optional<std::uint64_t> timestamp_;
    std::optional<std::uint64_t> size_;
};

// The timestamp of the signature kept at `kept`, when it is there, no larger
// than signature_max_bytes, and verifies with `keys`; or, when it was made by
// a key that `keys` no longer holds, its trusted comment's timestamp as
// written (it was checked when its file came in).
std::optional<std::uint64_t> kept_timestamp(const std::string& kept, const updater::KeyRing& keys);

// The decimal number of the trusted comment's field `key` ("timestamp",
// "size"), when present and a number.
std::optional<std::uint64_t> comment_number(std::string_view trusted_comment, std::string_view key);

// The path of `url` as written in it ("/java/jre.zip"), without query.
std::optional<std::string> url_path(const std::string& url);

// Why a download's error refused the file, in the words of the field
// report: "older" (signed earlier than the installed file), "size" (a body
// larger than its signed size), "signature" (no signature, or one that does
// not verify or names another file); nothing for a failure of the network
// or the disk.
std::optional<std::string> refusal_reason(std::string_view error);

// The value of the "file:" field of a tab-separated trusted comment.
std::optional<std::string_view> signed_file(std::string_view trusted_comment);

} // namespace ardovane::commands
