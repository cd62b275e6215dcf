/*
 * Lets a URL on the first of several origins be asked of the others too. origin_list turns
 * comma-separated text into a list, and candidates compares a URL's origin with the first entry
 * and returns the addresses to try in order. The answered, failed and none_answered methods report
 * outcomes through diagnostic. Only answered also stores an index in current_, which makes the
 * next candidates call start at that origin.
 */
#include "net/origins.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>

#include "bridge/diagnostics.hpp"

namespace ardovane::net {

namespace {

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which a plain char above 127 can be.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Scheme, host and port (the scheme's default when none is written), lower
// case; nothing for a text that is no absolute URL or carries user
// information, which is never rewritten.
struct OriginKey {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const OriginKey&) const = default;
};

std::optional<OriginKey> origin_key(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    // CURLU_NON_SUPPORT_SCHEME lets a scheme that libcurl cannot transfer still parse.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK)
            return std::nullopt;
        // libcurl allocates the text, so it is copied and then released with curl_free.
        std::string value(text);
        curl_free(text);
        return value;
    };
    if (part(CURLUPART_USER, 0) || part(CURLUPART_PASSWORD, 0))
        return std::nullopt;
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port)
        return std::nullopt;
    return OriginKey{lower(*scheme), lower(*host), *port};
}

// Where the path of an absolute URL begins: the end of its authority.
std::size_t authority_end(const std::string& url) {
    auto start = url.find("://");
    if (start == std::string::npos)
        return url.size();
    auto end = url.find_first_of("/?#", start + 3);
    return end == std::string::npos ? url.size() : end;
}

} // namespace

std::vector<std::string> origin_list(std::string_view text) {
    std::vector<std::string> list;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = trimmed(text.substr(0, comma));
        // Trailing slashes go because candidates appends a rest that usually starts with one. An
        // item of slashes alone becomes empty and is dropped.
        while (item.ends_with('/'))
            item.remove_suffix(1);
        if (!item.empty())
            list.emplace_back(item);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return list;
}

Origins::Origins(std::vector<std::string> origins) : origins_(std::move(origins)) {}

std::vector<Origins::Candidate> Origins::candidates(const std::string& url) const {
    // This check also keeps front() below from running on an empty list.
    if (origins_.size() < 2)
        return {{url, 0}};
    auto first = origin_key(origins_.front());
    auto key = origin_key(url);
    if (!first || !key || *key != *first)
        return {{url, 0}};
    std::string rest = url.substr(authority_end(url));
    std::vector<Candidate> order;
    // Relaxed order is enough, as the index only picks a starting point and guards no other data.
    std::size_t start = current_.load(std::memory_order_relaxed) % origins_.size();
    for (std::size_t step = 0; step < origins_.size(); ++step) {
        // Wraps around so each origin appears once: with three origins and a start of 2, the order
        // is 2, 0, 1. Origin 0 keeps the URL exactly as asked.
        std::size_t origin = (start + step) % origins_.size();
        order.push_back({origin == 0 ? url : origins_[origin] + rest, origin});
    }
    return order;
}

void Origins::answered(const std::string& url, std::size_t origin) const {
    current_.store(origin, std::memory_order_relaxed);
    diagnostic("request " + url + ": answered by origin " + origins_[origin]);
}

void Origins::failed(const std::string& url, std::size_t origin, const std::string& reason,
                     const std::optional<std::size_t>& next) const {
    std::string line = "request " + url + ": origin " + origins_[origin] + " " + reason;
    if (next)
        line += "; asking " + origins_[*next];
    diagnostic(line);
}

void Origins::none_answered(const std::string& url) const {
    diagnostic("request " + url + ": no origin answered; the first origin's failure stands");
}

} // namespace ardovane::net
