#pragma once
// Streams one resource into a file while reporting progress. The body goes
// into a partial file beside the target (partial_file.hpp), which replaces
// the target in one rename once the whole body is in: whatever fails, the
// target is exactly as it was.
//
//   lock the partial file (a download of the same target in flight: wait)
//   partial file left for this URL -> GET with Range: bytes=<its length>- and
//                                     If-Range: <its validator>
//   GET url -> redirects: from https only to https
//           -> final head: a 200, or a 206 of the recorded validator that
//              starts where the partial file ends; an identity body with a
//              length; else fail before writing a byte
//           -> progress(0), or the share already there for a 206
//           -> a 206 appends, a 200 empties the partial file; remember the
//              URL (without user information) and the validator
//           -> per delivered chunk: write it whole, progress(downloaded*100/total)
//           -> all of it: the caller's check, then finish (flush, rename over the
//              target), progress(100)
//   A range request answered by a 416 or a 206 that cannot be appended: the
//   same again without a range.
//   Progress only rises: a percentage at or below the last one is not sent.
//
// The texts of the failures are the page's own (URLs without user
// information):
//   "Failed to GET from '<url>'" (no response, or a time limit before the head)
//   "Failed to GET from '<url>': HTTP <status>" (a final status other than 200)
//   "Failed to GET from '<url>': refused the redirect from '<from>' to '<to>':
//    an HTTPS request is redirected only to HTTPS"
//   "Failed to GET from '<url>': the body comes with Content-Encoding '<coding>',
//    which is not taken"
//   "Failed to get content length from '<url>'"
//   "Failed to create file '<path>'" (the partial file cannot be made, or
//                                     the target cannot be replaced)
//   "Error while downloading file" (the body breaks off or stalls)
//   "Error while writing to file"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/transfer_client.hpp"

namespace ardovane::downloader {

// The end of the text of a body larger than `max_length` (stream_to_file):
// "Failed to GET from '<url>': the body is larger than the N bytes signed".
inline constexpr std::string_view signed_size_exceeded = " bytes signed";

// Receives each progress percentage (0 to 100), each higher than the one
// before, possibly hundreds of times a second.
using ProgressSink = std::function<void(std::uint64_t percent)>;

// What must hold of the whole part file before it may replace the target.
struct PartCheck {
    // Optional: while the body arrives, a thread of the download's own reads
    // the part file back from its first byte (a resumed prefix too) and hands
    // it on in order, once.
    std::function<void(std::span<const std::uint8_t>)> take;
    // Looks at the completed part file (given by its path); `taken_whole`
    // says whether every byte of it went through `take`. Its
    // error text fails the download, and the target stays as it was.
    std::function<std::expected<void, std::string>(const std::string& part, bool taken_whole)> verdict;

    explicit operator bool() const { return static_cast<bool>(verdict); }
};

// `max_length`, when given, is the most the body may have (the length its
// signature names): a larger announced length, or more bytes than that,
// stop the download at once and leave no part file:
//   "Failed to GET from '<url>': the body is larger than the <n> bytes signed"
std::expected<void, std::string> stream_to_file(const ClientSettings& settings, const std::string& url,
                                                const std::string& path, const ProgressSink& progress,
                                                const PartCheck& check = {},
                                                std::optional<std::uint64_t> max_length = std::nullopt);

// The body length that the final response for `url` announces. Only the head
// is waited for; the body is never read.
std::expected<std::uint64_t, std::string> remote_length(const ClientSettings& settings, const std::string& url);

} // namespace ardovane::downloader
