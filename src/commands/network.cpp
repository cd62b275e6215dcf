#include "commands/network.hpp"

#include <chrono>
#include <thread>

#include "net/together.hpp"

namespace ardovane::commands {

std::expected<int, std::string> download(const std::string& url, const std::string& path,
                                         const downloader::ClientSettings& client, const ProgressSink& progress,
                                         const DownloadSignatures& signatures) {
    return download_signed(url, path, kept_signature_path(path), client, progress, signatures);
}

namespace {

// Streams `url` into `path` under `signature` (which bounds its length and
// checks it whole) and keeps the signature at `keep_at` once the file is in.
std::expected<int, std::string> stream_signed(const DownloadSignature& signature, const std::string& url,
                                              const std::string& path, const std::string& keep_at,
                                              const downloader::ClientSettings& client, const ProgressSink& progress) {
    auto streamed = downloader::stream_to_file(client, url, path, progress, signature.part_check(), signature.size());
    if (!streamed)
        return std::unexpected(streamed.error());
    // The file is in place; a signature that cannot be kept only means that
    // the next offer is compared with nothing.
    (void)signature.keep(keep_at);
    return 1;
}

} // namespace

std::expected<int, std::string> download_signed(const std::string& url, const std::string& path,
                                                const std::string& kept, const downloader::ClientSettings& client,
                                                const ProgressSink& progress, const DownloadSignatures& signatures) {
    if (!signatures.required) {
        auto streamed = downloader::stream_to_file(client, url, path, progress);
        if (!streamed)
            return std::unexpected(streamed.error());
        return 1;
    }
    auto signature = DownloadSignature::fetch(client, url, signatures.keys);
    if (!signature)
        return std::unexpected(signature.error());
    if (auto not_older = signature->check_not_older(kept); !not_older)
        return std::unexpected(not_older.error());
    return stream_signed(*signature, url, path, kept, client, progress);
}

std::expected<int, std::string> download_if_newer(const std::string& url, const std::string& path,
                                                  const std::string& installed,
                                                  const downloader::ClientSettings& client,
                                                  const ProgressSink& progress, const DownloadSignatures& signatures) {
    if (!signatures.required)
        return 0;
    auto signature = DownloadSignature::fetch(client, url, signatures.keys);
    if (!signature)
        return std::unexpected(signature.error());
    if (!signature->newer_than(installed))
        return 0;
    return stream_signed(*signature, url, path, kept_signature_path(path), client, progress);
}

std::expected<std::string, std::string> checkfilesize(const std::string& url, const downloader::ClientSettings& client,
                                                      const DownloadSignatures& signatures) {
    std::expected<std::uint64_t, std::string> length;
    if (signatures.required) {
        // The file's signature, which the step asks for next whatever the
        // sizes say, goes out with the probe.
        net::Together together;
        std::thread ahead([&] {
            net::Together::Member member(together);
            DownloadSignature::fetch_ahead(client, url, signatures.keys);
        });
        {
            net::Together::Member member(together);
            // The signature's request goes first: the probe's answer brings
            // the start of the file's body, which the signature's answer
            // must not queue behind on the shared connection (on a slow
            // line that would be the whole wait).
            together.wait_for_another(std::chrono::seconds(1));
            length = downloader::remote_length(client, url);
        }
        ahead.join();
    } else {
        length = downloader::remote_length(client, url);
    }
    if (!length)
        return std::unexpected(length.error());
    return std::to_string(*length);
}

} // namespace ardovane::commands
