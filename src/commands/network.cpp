#include "commands/network.hpp"

namespace ardovane::commands {

std::expected<int, std::string> download(const std::string& url, const std::string& path,
                                         const downloader::ClientSettings& client, const ProgressSink& progress,
                                         const DownloadSignatures& signatures) {
    downloader::PartCheck check;
    if (signatures.required) {
        auto signature = DownloadSignature::fetch(client, url, signatures.public_key);
        if (!signature)
            return std::unexpected(signature.error());
        check = [signature = std::move(*signature)](const std::string& part) { return signature.check(part); };
    }
    auto streamed = downloader::stream_to_file(client, url, path, progress, check);
    if (!streamed)
        return std::unexpected(streamed.error());
    return 1;
}

std::expected<std::string, std::string> checkfilesize(const std::string& url,
                                                      const downloader::ClientSettings& client) {
    auto length = downloader::remote_length(client, url);
    if (!length)
        return std::unexpected(length.error());
    return std::to_string(*length);
}

} // namespace ardovane::commands
