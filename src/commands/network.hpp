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
// (download_signature.hpp).
std::expected<int, std::string> download(const std::string& url, const std::string& path,
                                         const downloader::ClientSettings& client, const ProgressSink& progress,
                                         const DownloadSignatures& signatures = {});

// The body length that the server announces for `url`, as decimal text.
std::expected<std::string, std::string> checkfilesize(const std::string& url, const downloader::ClientSettings& client);

} // namespace ardovane::commands
