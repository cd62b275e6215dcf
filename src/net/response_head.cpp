/*
 * Reads a response at the level of its header lines, before the body is taken. FinalHeadWatch is
 * fed one line at a time and keeps state between lines. When it reports a redirect's end,
 * refused_redirect can explain why that hop may not be followed; when it reports the final head,
 * announced_body_length turns it into a size or an error. Both read the easy handle's current
 * state, so they belong right after the line that triggered them.
 */
#include "net/response_head.hpp"

#include <cctype>
#include <memory>

#include "net/transfer_client.hpp"
#include "text/redirect_rule.hpp"

namespace ardovane::downloader {

namespace {

// Only the line is lowered, so `word` must be given in lower case.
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
    // Each status line starts a new head, so a Location seen in an earlier hop cannot make this
    // one look like a redirect.
    if (starts_with_word(line, "http/")) {
        location_seen_ = false;
        redirect_ended_ = false;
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
    // A 302 with a Location is passed over and the watch goes on to the next head, but a 304
    // without one is final.
    bool redirect = status >= 300 && status <= 399 && location_seen_;
    redirect_ended_ = redirect;
    if (interim || redirect)
        return false;
    done_ = true;
    return true;
}

std::optional<std::string> refused_redirect(CURL* easy, const std::string& first_url) {
    curl_header* location = nullptr;
    char* current = nullptr;
    if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK || !location->value ||
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current)
        return std::nullopt;
    // The Location resolved against the address that answered it, as libcurl
    // resolves it to follow.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> next{curl_url(), curl_url_cleanup};
    if (!next || curl_url_set(next.get(), CURLUPART_URL, current, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    std::string next_url;
    if (curl_url_set(next.get(), CURLUPART_URL, location->value, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(next.get(), CURLUPART_URL, &text, 0) == CURLUE_OK) {
            next_url = text;
            curl_free(text);
        }
    } else {
        next_url = location->value; // libcurl refuses it anyway
    }
    // The first URL's scheme decides, not the current hop's, which matches how
    // make_transfer_client limits redirect protocols.
    if (redirect_allowed(url_scheme(first_url), url_scheme(next_url)))
        return std::nullopt;
    return get_failed_text(first_url) + ": " + refused_redirect_text(shown_url(current), shown_url(next_url));
}

std::expected<std::uint64_t, std::string> announced_body_length(CURL* easy, const std::string& url) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return std::unexpected(get_failed_text(url) + ": HTTP " + std::to_string(status));
    curl_off_t length = -1;
    // libcurl reports -1 when no length was announced, as with a chunked body; an announced 0 is
    // accepted.
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::unexpected("Failed to get content length from '" + shown_url(url) + "'");
    return static_cast<std::uint64_t>(length);
}

} // namespace ardovane::downloader
