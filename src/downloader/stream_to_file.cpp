#include "downloader/stream_to_file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include <sys/stat.h>

#include "downloader/part_follower.hpp"
#include "downloader/partial_file.hpp"
#include "net/response_head.hpp"
#include "net/together.hpp"

namespace ardovane::downloader {

namespace {

std::optional<std::string> header_value(CURL* easy, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header->value)
        return std::nullopt;
    return std::string{header->value};
}

// What the final head offers for a later If-Range: a strong ETag; without
// any ETag, a Last-Modified date at least a second older than the answer's
// Date (a date is a strong validator only then). A weak ETag offers nothing.
std::optional<std::string> validator_of(CURL* easy) {
    if (auto tag = header_value(easy, "ETag")) {
        if (tag->starts_with("W/") || tag->empty())
            return std::nullopt;
        return tag;
    }
    auto modified = header_value(easy, "Last-Modified");
    auto date = header_value(easy, "Date");
    if (!modified || !date)
        return std::nullopt;
    auto modified_time = curl_getdate(modified->c_str(), nullptr);
    auto date_time = curl_getdate(date->c_str(), nullptr);
    if (modified_time < 0 || date_time < 0 || modified_time + 1 > date_time)
        return std::nullopt;
    return modified;
}

bool read_number(std::string_view& text, std::uint64_t& number) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{} || end == text.data())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// "bytes <first>-<last>/<total>" of a 206 answer.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};

std::optional<ContentRange> content_range(CURL* easy) {
    auto value = header_value(easy, "Content-Range");
    if (!value)
        return std::nullopt;
    std::string_view text{*value};
    if (!text.starts_with("bytes "))
        return std::nullopt;
    text.remove_prefix(6);
    ContentRange range;
    bool read = read_number(text, range.first) && text.starts_with('-') && (text.remove_prefix(1), true) &&
                read_number(text, range.last) && text.starts_with('/') && (text.remove_prefix(1), true) &&
                read_number(text, range.total) && text.empty();
    if (!read || range.first > range.last || range.last >= range.total)
        return std::nullopt;
    return range;
}

// Only a regular file, or nothing, is replaced: never a directory or a
// device.
bool can_replace(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return errno == ENOENT;
    return S_ISREG(status.st_mode);
}

// Passes on only percentages above the last one: a restart, or a resumed
// download's share, never makes the page's figure go back or repeat.
class RisingProgress {
public:
    explicit RisingProgress(const ProgressSink& sink) : sink_(sink) {}

    void operator()(std::uint64_t percent) noexcept {
        if (last_ && percent <= *last_)
            return;
        last_ = percent;
        try {
            sink_(percent);
        } catch (...) {
            // An event that cannot be delivered is dropped.
        }
    }

private:
    const ProgressSink& sink_;
    std::optional<std::uint64_t> last_;
};

// The part of a download that outlives one transfer: the partial file, locked
// from before the first request until the answer.
struct DownloadState {
    const std::string& url;   // as the page passed it: requested
    std::string recorded_url; // without user information: recorded and shown
    const std::string& path;  // as the page passed it, for the error texts
    std::string target;       // the file that is replaced
    PartialFile file;         // not open: the target cannot be written
    RisingProgress progress;
    const PartCheck& check; // the caller's verdict on the whole file
    std::optional<std::uint64_t> max_length;

    // A body past the signed length is never kept for a resume.
    bool too_long(std::uint64_t length) {
        if (!max_length || length <= *max_length)
            return false;
        file.discard();
        return true;
    }
    std::string too_long_text() const {
        return get_failed_text(url) + ": the body is larger than the " + std::to_string(*max_length) +
               std::string(signed_size_exceeded);
    }
};

std::string create_failed_text(const std::string& path) {
    return "Failed to create file '" + path + "'";
}

// One transfer of a download in flight; the libcurl callbacks work on it.
// A download makes a second transfer, without a range, when the answer to a
// range request cannot be appended.
struct Download {
    DownloadState& state;
    const std::optional<ResumePoint>& resume; // the range asked for
    CURL* easy = nullptr;
    FinalHeadWatch heads;
    bool body_started = false;
    bool start_again = false;           // the answer cannot be appended: ask for everything
    std::optional<std::string> failure; // set by a callback that stopped the transfer
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t written = 0;              // bytes in the file, not clamped
    std::unique_ptr<PartFollower> follower; // reads the file back for the check

    long status() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // A 206 of the same resource (its validator is the recorded one) that
    // continues exactly where the partial file ends, up to the resource's end.
    bool continues_partial_file() const {
        auto range = content_range(easy);
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return range && range->first == resume->offset && range->last + 1 == range->total && length >= 0 &&
               static_cast<std::uint64_t>(length) == range->total - range->first &&
               validator_of(easy) == resume->validator;
    }

    // Whether the final head may become the file: only a 200, or a 206 that
    // continues it; anything else fails, or, for a range request, asks again
    // for everything.
    bool check_head(bool& appending) {
        long code = status();
        appending = resume && code == 206 && continues_partial_file();
        if (appending || code == 200) {
            auto encoding = header_value(easy, "Content-Encoding");
            if (encoding && !is_identity(*encoding)) {
                failure = get_failed_text(state.url) + ": the body comes with Content-Encoding '" + *encoding +
                          "', which is not taken";
                return false;
            }
            return true;
        }
        // 416: the range lies past the end; another 206: another range or
        // another version of the resource.
        if (resume && (code == 416 || code == 206)) {
            start_again = true;
            return false;
        }
        failure = get_failed_text(state.url) + ": HTTP " + std::to_string(code);
        return false;
    }

    bool start_body() {
        bool appending = false;
        if (!check_head(appending))
            return false;
        if (appending) {
            total = content_range(easy)->total;
            written = resume->offset;
        } else {
            auto length = announced_body_length(easy, state.url);
            if (!length) {
                failure = length.error();
                return false;
            }
            total = *length;
        }
        if (state.too_long(total)) {
            failure = state.too_long_text();
            return false;
        }
        if (!appending)
            state.progress(0);
        if (!state.file.is_open() || !can_replace(state.target)) {
            failure = create_failed_text(state.path);
            return false;
        }
        if (appending && !state.file.continue_at(resume->offset)) {
            start_again = true;
            return false;
        }
        if (!appending && !state.file.start_over()) {
            failure = create_failed_text(state.path);
            return false;
        }
        downloaded = std::min(written, total);
        if (appending)
            state.progress(total > 0 ? downloaded * 100 / total : 0);
        state.file.remember(state.recorded_url, validator_of(easy));
        follow();
        body_started = true;
        return true;
    }

    // The check's reader starts at the first byte, in a resumed prefix too.
    // It starts once a download at most: a transfer is only made again when
    // the answer to a range request cannot be appended, before its body.
    void follow() {
        if (!state.check.take)
            return;
        try {
            follower = std::make_unique<PartFollower>(state.file.descriptor(), state.check.take);
            follower->advance(written);
            state.file.start_writeback_elsewhere();
        } catch (...) {
            follower.reset(); // no thread: the check reads the file itself
        }
    }

    bool take_chunk(const char* data, std::size_t size) {
        if (state.too_long(written + size)) {
            failure = state.too_long_text();
            return false;
        }
        if (!state.file.write_all(data, size)) {
            failure = "Error while writing to file";
            return false;
        }
        written += size;
        if (follower)
            follower->advance(written);
        downloaded = std::min(downloaded + size, total);
        if (total > 0)
            state.progress(downloaded * 100 / total);
        return true;
    }

    static bool is_identity(std::string_view encoding) {
        while (!encoding.empty() && (encoding.front() == ' ' || encoding.front() == '\t'))
            encoding.remove_prefix(1);
        while (!encoding.empty() && (encoding.back() == ' ' || encoding.back() == '\t'))
            encoding.remove_suffix(1);
        if (encoding.size() != 8)
            return encoding.empty();
        for (std::size_t index = 0; index < 8; ++index) {
            if (std::tolower(static_cast<unsigned char>(encoding[index])) != "identity"[index])
                return false;
        }
        return true;
    }
};

std::size_t on_download_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& download = *static_cast<Download*>(user);
    std::size_t length = size * count;
    if (!download.heads.completes_final_head(download.easy, {data, length})) {
        if (download.heads.redirect_ended()) {
            download.failure = refused_redirect(download.easy, download.state.url);
            if (download.failure)
                return 0;
        }
        return length;
    }
    return download.start_body() ? length : 0;
}

std::size_t on_download_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& download = *static_cast<Download*>(user);
    std::size_t length = size * count;
    if (!download.body_started)
        return 0;
    return download.take_chunk(data, length) ? length : 0;
}

// The whole body is in the partial file, which is still locked: here, and
// only here, it replaces the target. Whatever must hold of the whole file
// before it becomes the target is checked here, before the replace.
std::expected<void, std::string> finish(DownloadState& state, Download& download) {
    if (state.check) {
        bool taken_whole = download.follower && download.follower->finish(download.written);
        if (auto checked = state.check.verdict(state.file.path(), taken_whole); !checked) {
            state.file.discard();
            return std::unexpected(checked.error());
        }
    }
    switch (state.file.replace(state.target)) {
    case PartialFile::Replaced::done: break;
    case PartialFile::Replaced::write_failed: return std::unexpected("Error while writing to file");
    case PartialFile::Replaced::rename_failed: return std::unexpected(create_failed_text(state.path));
    }
    state.progress(100);
    return {};
}

struct Attempt {
    std::expected<void, std::string> outcome;
    bool start_again = false;
    net::Reach reach = net::Reach::answered; // whether another origin may be asked
    long status = 0;
};

bool is_server_error(long status) {
    return status >= 500 && status <= 599;
}

// One transfer of `state.url`, sent to `request_url` (the same URL, or on a
// mirror); every text names `state.url`.
Attempt transfer(const ClientSettings& settings, DownloadState& state, const std::string& request_url,
                 const std::optional<ResumePoint>& resume) {
    auto client = make_transfer_client(settings, request_url);
    if (!client)
        return {std::unexpected(client.error())};
    Download download{.state = state, .resume = resume, .easy = client->easy.get()};
    CURL* easy = download.easy;
    if (resume) {
        // Appended to the client's list, whose head stays the same.
        auto condition = "If-Range: " + resume->validator;
        if (!curl_slist_append(client->headers.get(), condition.c_str()))
            return {{}, true};
        auto range = std::to_string(resume->offset) + "-";
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_download_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &download);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_download_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &download);

    CURLcode result = curl_easy_perform(easy);
    if (download.start_again)
        return {{}, true};
    if (download.failure) {
        // Only a failure of the head (nothing written) may be a server error.
        long status = download.body_started ? 0 : download.status();
        if (is_server_error(status))
            return {std::unexpected(*download.failure), false, net::Reach::server_error, status};
        return {std::unexpected(*download.failure)};
    }
    if (!download.body_started)
        return {std::unexpected(get_failed_text(state.url)), false, net::Reach::unreachable};
    if (result != CURLE_OK || download.written != download.total)
        return {std::unexpected("Error while downloading file")};
    return {finish(state, download)};
}

// The probe of remote_length: stops the transfer as soon as the head is in.
struct Probe {
    const std::string& url;
    CURL* easy = nullptr;
    FinalHeadWatch heads;
    std::optional<std::expected<std::uint64_t, std::string>> answer;
};

std::size_t on_probe_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& probe = *static_cast<Probe*>(user);
    std::size_t length = size * count;
    if (!probe.heads.completes_final_head(probe.easy, {data, length})) {
        if (!probe.heads.redirect_ended())
            return length;
        if (auto refused = refused_redirect(probe.easy, probe.url)) {
            probe.answer = std::unexpected(*refused);
            return 0;
        }
        return length;
    }
    probe.answer = announced_body_length(probe.easy, probe.url);
    return 0;
}

std::size_t refuse_body(char*, std::size_t, std::size_t, void*) noexcept {
    return 0;
}

} // namespace

std::expected<void, std::string> stream_to_file(const ClientSettings& settings, const std::string& url,
                                                const std::string& path, const ProgressSink& progress,
                                                const PartCheck& check, std::optional<std::uint64_t> max_length) {
    DownloadState state{.url = url,
                        .recorded_url = shown_url(url),
                        .path = path,
                        .target = replaced_file(path),
                        .file = {},
                        .progress = RisingProgress{progress},
                        .check = check,
                        .max_length = max_length};
    // A target that cannot be written still gets its request: the page sees
    // the answer's failure, or the create text once the head is in.
    std::optional<ResumePoint> resume;
    auto partial = partial_path(state.target);
    if (partial && can_replace(state.target) && state.file.open_locked(*partial))
        resume = state.file.resume_point(state.recorded_url);
    // A partial file left by one origin is resumed from any other.
    return net::fetch(settings.origins.get(), url, [&](const std::string& request_url) -> net::Tried<void> {
        auto attempt = transfer(settings, state, request_url, resume);
        if (attempt.start_again)
            attempt = transfer(settings, state, request_url, std::nullopt);
        return {attempt.outcome, attempt.reach, attempt.status};
    });
}

std::expected<std::uint64_t, std::string> remote_length(const ClientSettings& settings, const std::string& url) {
    return net::fetch(settings.origins.get(), url, [&](const std::string& request_url) -> net::Tried<std::uint64_t> {
        auto client = make_transfer_client(settings, request_url);
        if (!client)
            return {std::unexpected(client.error())};

        Probe probe{.url = url, .easy = client->easy.get()};
        CURL* easy = probe.easy;
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_probe_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &probe);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, refuse_body);

        net::perform(easy);
        if (!probe.answer)
            return {std::unexpected(get_failed_text(url)), net::Reach::unreachable};
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (is_server_error(status))
            return {std::move(*probe.answer), net::Reach::server_error, status};
        return {std::move(*probe.answer)};
    });
}

} // namespace ardovane::downloader
