#pragma once
// The origins that serve the download and update tree: the server first,
// then its mirrors, in the order the build names them. Every request whose
// URL is on the first origin may be answered by any of them:
//
//   url on the first origin -> the same URL on each origin in turn, from the
//                              one that last answered in this process (the
//                              first at every start), round to the others
//   an origin that gives no answer (name, connection, TLS, a time limit
//   before the head) or answers 5xx -> the next one; anything else (a 2xx,
//   a 404, a refused redirect, a body that breaks off) is the answer, and is
//   judged as it would be from the first origin
//   no origin answers -> the first origin's outcome
//   any other URL      -> fetched as given, once
//
// What an origin serves is never trusted for being that origin: the callers
// check it the same way (signatures, sizes), and their texts name the URL as
// the page or the release document gave it. Each request on a list with
// mirrors leaves a diagnostic line naming the origin that answered it.

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ardovane::net {

// How one request to one origin ended, as far as the choice of origin goes.
enum class Reach {
    answered,     // the answer stands, whatever it says
    unreachable,  // no answer at all: the next origin is asked
    server_error, // a final answer 500 to 599: the next origin is asked
};

template <typename T>
struct Tried {
    std::expected<T, std::string> result;
    Reach reach = Reach::answered;
    long status = 0; // of a server error, for the diagnostic
};

// The texts "https://host" or "https://host:port" of a comma-separated list,
// spaces around each and empty items dropped.
std::vector<std::string> origin_list(std::string_view text);

class Origins {
public:
    // `origins`: the server's origin first ("https://host[:port]", no path).
    explicit Origins(std::vector<std::string> origins);

    const std::vector<std::string>& origins() const { return origins_; }

    struct Candidate {
        std::string url;
        std::size_t origin = 0; // index into origins()
    };

    // The URLs to ask for `url`, in order: `url` alone when it is not on the
    // first origin (or there are no mirrors), else `url` on every origin,
    // starting with the one that last answered.
    std::vector<Candidate> candidates(const std::string& url) const;

    // Calls `attempt(request_url)` for each candidate until one is answered
    // (Tried<T>), and gives its result; when none is, the first origin's.
    template <typename Attempt>
    auto fetch(const std::string& url, Attempt&& attempt) const -> decltype(attempt(url).result);

private:
    void answered(const std::string& url, std::size_t origin) const;
    void failed(const std::string& url, std::size_t origin, const std::string& reason,
                const std::optional<std::size_t>& next) const;
    void none_answered(const std::string& url) const;

    std::vector<std::string> origins_;
    mutable std::atomic<std::size_t> current_{0};
};

// `attempt` through `origins`, or once with `url` as given when there are none.
template <typename Attempt>
auto fetch(const Origins* origins, const std::string& url, Attempt&& attempt) -> decltype(attempt(url).result) {
    if (!origins)
        return attempt(url).result;
    return origins->fetch(url, std::forward<Attempt>(attempt));
}

template <typename Attempt>
auto Origins::fetch(const std::string& url, Attempt&& attempt) const -> decltype(attempt(url).result) {
    auto order = candidates(url);
    if (order.size() == 1)
        return attempt(order.front().url).result;
    std::optional<decltype(attempt(url).result)> first;
    for (std::size_t index = 0; index < order.size(); ++index) {
        auto tried = attempt(order[index].url);
        if (tried.reach == Reach::answered) {
            answered(url, order[index].origin);
            return std::move(tried.result);
        }
        std::string reason = tried.reach == Reach::server_error ? "answered HTTP " + std::to_string(tried.status)
                             : tried.result                     ? "gave no answer"
                                                                : "gave no answer (" + tried.result.error() + ")";
        std::optional<std::size_t> next;
        if (index + 1 < order.size())
            next = order[index + 1].origin;
        failed(url, order[index].origin, reason, next);
        if (order[index].origin == 0)
            first = std::move(tried.result);
    }
    none_answered(url);
    return std::move(*first);
}

} // namespace ardovane::net
