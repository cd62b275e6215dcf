#pragma once
// The two network commands of the page: `download` and `checkfilesize`. Each
// call builds its own transfer client from `client`.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "commands/download_signature.hpp"
#include "downloader/stream_to_file.hpp"
#include "downloader/transfer_client.hpp"

namespace ardovane::commands {

// Emits one "downloadProcent" event; may be called many times a second.
using ProgressSink = std::function<void(std::uint64_t percent)>;

// Streams `url` into the file `path`; answers 1 once the file is complete and
// closed. When `signatures` requires it, the file's signature is fetched
// first and the file replaces `path` only once it matches
// (download_signature.hpp); a file signed earlier than the installed one
// (its signature kept at "<path>.minisig") is refused.
std::expected<int, std::string> download(const std::string& url, const std::string& path,
                                         const downloader::ClientSettings& client, const ProgressSink& progress,
                                         const DownloadSignatures& signatures = {});

// The same with the admitting signature kept at `kept` (download keeps it
// beside the file, kept_signature_path(path)).
std::expected<int, std::string> download_signed(const std::string& url, const std::string& path,
                                                const std::string& kept, const downloader::ClientSettings& client,
                                                const ProgressSink& progress, const DownloadSignatures& signatures);

// Renews an installed file from `url` only when the server's signature is
// newer than the one kept at `installed` (or none is kept there): then
// downloads it into `path` as download does (its signature kept at
// "<path>.minisig", for the caller to move beside what it installs from it)
// and answers 1. Answers 0, having fetched only the signature, when the
// offer is not newer, and when the build asks no signatures (nothing to
// compare).
std::expected<int, std::string> download_if_newer(const std::string& url, const std::string& path,
                                                  const std::string& installed,
                                                  const downloader::ClientSettings& client,
                                                  const ProgressSink& progress, const DownloadSignatures& signatures);

// The body length that the server announces for `url`, as decimal text.
std::expected<std::string, std::string> checkfilesize(const std::string& url, const downloader::ClientSettings& client);

} // namespace ardovane::commands
