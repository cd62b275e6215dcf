#include "commands/network.hpp"

namespace ardovane::commands {

std::expected<int, std::string> download(const std::string& url, const std::string& path,
                                         const downloader::ClientSettings& client, const ProgressSink& progress) {
    auto streamed = downloader::stream_to_file(client, url, path, progress);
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
