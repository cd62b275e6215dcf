#pragma once
// The two network commands of the page: `download` and `checkfilesize`. Each
// call builds its own transfer client from `client`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "commands/download_signature.hpp"
#include "commands/runtime_tree.hpp"
#include "downloader/stream_to_file.hpp"
#include "net/transfer_client.hpp"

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

// The private Java runtime (runtime_tree.hpp). `installed` is the kept
// signature inside the runtime path ("<java dir>/jre-18.0.2-full.jre/runtime.minisig"),
// which names the runtime path and its directory; `path` is where the archive
// is downloaded to. Each takes the Java directory's lock, finishes what a
// killed run left, removes the trees nobody uses and the archive left over,
// and then:
//
// java_install: the runtime is missing or broken. Waits up to `wait` for
// another start's renewal; answers 0 when the runtime then is ready (or the
// lock stays taken). Otherwise downloads the archive (signed, and not older
// than the kept signature, when the build asks signatures), installs it
// beside the broken tree, switches to it and answers 1.
//
// java_update: a working runtime. Answers 0 at once when another start
// renews (its lock is taken): this start runs on what is installed. Else only
// an archive signed later than the kept signature is downloaded and installed
// (answer 1); otherwise 0, after the signature's request alone.
inline constexpr std::chrono::milliseconds runtime_lock_wait{300000};

std::expected<int, std::string> java_install(const std::string& url, const std::string& path,
                                             const std::string& installed, const downloader::ClientSettings& client,
                                             const ProgressSink& progress, const DownloadSignatures& signatures,
                                             const Checkpoint& checkpoint = {},
                                             std::chrono::milliseconds wait = runtime_lock_wait);

std::expected<int, std::string> java_update(const std::string& url, const std::string& path,
                                            const std::string& installed, const downloader::ClientSettings& client,
                                            const ProgressSink& progress, const DownloadSignatures& signatures,
                                            const Checkpoint& checkpoint = {});

// The body length that the server announces for `url`, as decimal text.
// When `signatures` requires signatures, the file's signature is asked for
// in the same moment (net/together.hpp: over the probe's connection), and the
// download or renewal of `url` that follows takes it instead of asking again
// (DownloadSignature::fetch_ahead).
std::expected<std::string, std::string> checkfilesize(const std::string& url, const downloader::ClientSettings& client,
                                                      const DownloadSignatures& signatures = {});

} // namespace ardovane::commands
