#pragma once
// Which proxy a transfer goes through, chosen from the environment:
//   http://  -> HTTP_PROXY, else http_proxy (both ignored while REQUEST_METHOD is
//               set, so a CGI request header cannot pick the proxy)
//   https:// -> HTTPS_PROXY, else https_proxy
//   NO_PROXY, else no_proxy -> hosts that go direct
// libcurl's own environment handling reads only the lower-case http_proxy, so
// the transfer client resolves the route here and hands it to libcurl.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ardovane::downloader {

// Looks up one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvironmentLookup process_environment();

struct ProxyRoute {
    std::string proxy;    // empty: connect directly
    std::string no_proxy; // comma-separated hosts that bypass the proxy
    bool operator==(const ProxyRoute&) const = default;
};

ProxyRoute resolve_proxy(std::string_view url, const EnvironmentLookup& environment);

} // namespace ardovane::downloader
