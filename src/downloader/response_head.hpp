#pragma once
// Watches the header lines that libcurl hands to the header callback and says
// when the head of the final response is complete: heads of interim (1xx)
// answers and of redirects that libcurl follows are passed over, and trailer
// lines after the final head are ignored.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace ardovane::downloader {

class FinalHeadWatch {
public:
    // True exactly once: for the line that ends the final response head.
    bool completes_final_head(CURL* easy, std::string_view line);

private:
    bool location_seen_ = false;
    bool done_ = false;
};

// What the final head announces, checked: a 2xx status and a body length.
// The errors are the page's texts for `url`.
std::expected<std::uint64_t, std::string> announced_body_length(CURL* easy, const std::string& url);

} // namespace ardovane::downloader
