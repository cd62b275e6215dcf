/*
 * Finds the end of the final response head from header lines, then checks its status and length.
 * The watch keeps state between calls, so it needs the lines in order: a status line resets it, a
 * Location line marks it, a blank line decides.
 */
#include "downloader/response_head.hpp"

#include <cctype>

#include "downloader/transfer_client.hpp"

namespace ardovane::downloader {

namespace {

// Only `line` is lowered, so `word` must be given in lower case.
bool starts_with_word(std::string_view line, std::string_view word) {
    if (line.size() < word.size())
        return false;
    for (std::size_t index = 0; index < word.size(); ++index) {
        if (std::tolower(static_cast<unsigned char>(line[index])) != word[index])
            return false;
    }
    return true;
}

bool is_blank(std::string_view line) {
    return line == "\r\n" || line == "\n";
}

} // namespace

bool FinalHeadWatch::completes_final_head(CURL* easy, std::string_view line) {
    if (done_)
        return false;
    if (starts_with_word(line, "http/")) {
        // Each head starts afresh, or a followed redirect's Location would count against a later
        // 3xx.
        location_seen_ = false;
        return false;
    }
    if (starts_with_word(line, "location:")) {
        location_seen_ = true;
        return false;
    }
    if (!is_blank(line))
        return false;

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    bool interim = status >= 100 && status <= 199;
    // A 3xx without Location, such as 304, leads nowhere and so is final.
    bool redirect = status >= 300 && status <= 399 && location_seen_;
    if (interim || redirect)
        return false;
    done_ = true;
    return true;
}

std::expected<std::uint64_t, std::string> announced_body_length(CURL* easy, const std::string& url) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return std::unexpected(get_failed_text(url) + ": HTTP " + std::to_string(status));
    // libcurl reports -1 for an unknown length, which is an error here; 0 is accepted.
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::unexpected("Failed to get content length from '" + url + "'");
    return static_cast<std::uint64_t>(length);
}

} // namespace ardovane::downloader
