#include "downloader/stream_to_file.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "downloader/response_head.hpp"

namespace ardovane::downloader {

namespace {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { close(); }

    bool open(const std::string& path)
    {
        descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        return descriptor_ >= 0;
    }

    // Writes every byte, repeating partial and interrupted writes.
    bool write_all(const char* data, std::size_t size)
    {
        while (size > 0) {
            auto written = ::write(descriptor_, data, size);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    bool close()
    {
        if (descriptor_ < 0)
            return true;
        int result = ::close(descriptor_);
        descriptor_ = -1;
        return result == 0 || errno == EINTR;
    }

private:
    int descriptor_ = -1;
};

// One download in flight; the libcurl callbacks work on it.
struct Download {
    const std::string& url;
    const std::string& path;
    const ProgressSink& progress;
    CURL* easy = nullptr;
    FinalHeadWatch heads;
    OutputFile file;
    bool body_started = false;
    std::optional<std::string> failure; // set by a callback that stopped the transfer
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;

    void report(std::uint64_t percent) noexcept
    {
        try {
            progress(percent);
        } catch (...) {
            // An event that cannot be delivered is dropped.
        }
    }

    bool start_body()
    {
        auto length = announced_body_length(easy, url);
        if (!length) {
            failure = length.error();
            return false;
        }
        total = *length;
        report(0);
        if (!file.open(path)) {
            failure = "Failed to create file '" + path + "'";
            return false;
        }
        body_started = true;
        return true;
    }

    bool take_chunk(const char* data, std::size_t size)
    {
        if (!file.write_all(data, size)) {
            failure = "Error while writing to file";
            return false;
        }
        downloaded = std::min(downloaded + size, total);
        if (total > 0)
            report(downloaded * 100 / total);
        return true;
    }
};

std::size_t on_download_header(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto& download = *static_cast<Download*>(user);
    std::size_t length = size * count;
    if (!download.heads.completes_final_head(download.easy, {data, length}))
        return length;
    return download.start_body() ? length : 0;
}

std::size_t on_download_body(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto& download = *static_cast<Download*>(user);
    std::size_t length = size * count;
    if (!download.body_started)
        return 0;
    return download.take_chunk(data, length) ? length : 0;
}

// The probe of remote_length: stops the transfer as soon as the head is in.
struct Probe {
    const std::string& url;
    CURL* easy = nullptr;
    FinalHeadWatch heads;
    std::optional<std::expected<std::uint64_t, std::string>> answer;
};

std::size_t on_probe_header(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto& probe = *static_cast<Probe*>(user);
    std::size_t length = size * count;
    if (!probe.heads.completes_final_head(probe.easy, {data, length}))
        return length;
    probe.answer = announced_body_length(probe.easy, probe.url);
    return 0;
}

std::size_t refuse_body(char*, std::size_t, std::size_t, void*) noexcept
{
    return 0;
}

} // namespace

std::expected<void, std::string> stream_to_file(const ClientSettings& settings, const std::string& url,
                                                const std::string& path, const ProgressSink& progress)
{
    auto client = make_transfer_client(settings, url);
    if (!client)
        return std::unexpected(client.error());

    Download download{.url = url, .path = path, .progress = progress, .easy = client->easy.get()};
    CURL* easy = download.easy;
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_download_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &download);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_download_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &download);

    CURLcode result = curl_easy_perform(easy);
    if (download.failure)
        return std::unexpected(*download.failure);
    if (result != CURLE_OK || !download.body_started) {
        if (download.body_started)
            return std::unexpected("Error while downloading file");
        return std::unexpected(get_failed_text(url));
    }
    if (!download.file.close())
        return std::unexpected("Error while writing to file");
    return {};
}

std::expected<std::uint64_t, std::string> remote_length(const ClientSettings& settings,
                                                        const std::string& url)
{
    auto client = make_transfer_client(settings, url);
    if (!client)
        return std::unexpected(client.error());

    Probe probe{.url = url, .easy = client->easy.get()};
    CURL* easy = probe.easy;
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_probe_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &probe);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, refuse_body);

    curl_easy_perform(easy);
    if (!probe.answer)
        return std::unexpected(get_failed_text(url));
    return *probe.answer;
}

} // namespace ardovane::downloader
