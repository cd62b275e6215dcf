#pragma once
// Watches the header lines that libcurl hands to the header callback and says
// when the head of the final response is complete: heads of interim (1xx)
// answers and of redirects that libcurl follows are passed over, and trailer
// lines after the final head are ignored.
//
// From an https address only https redirects are followed (the rule of
// text/redirect_rule.hpp, which the update client keeps too).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace ardovane::downloader {

class FinalHeadWatch {
public:
    // True exactly once: for the line that ends the final response head.
    bool completes_final_head(CURL* easy, std::string_view line);
    // True after the line that ends the head of a redirect that libcurl is
    // about to follow, until the next head starts.
    bool redirect_ended() const { return redirect_ended_; }

private:
    bool location_seen_ = false;
    bool redirect_ended_ = false;
    bool done_ = false;
};

// For the redirect head just ended: the refusal text when a request for
// `first_url` may not follow it (an https request to a non-https address),
// naming the addresses without user information.
std::optional<std::string> refused_redirect(CURL* easy, const std::string& first_url);

// What the final head announces, checked: a 2xx status and a body length.
// The errors are the page's texts for `url`.
std::expected<std::uint64_t, std::string> announced_body_length(CURL* easy, const std::string& url);

} // namespace ardovane::downloader
