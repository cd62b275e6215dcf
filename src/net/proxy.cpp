/*
 * Chooses the proxy for one URL by reading variables through a passed-in lookup, so the choice can
 * be made against any environment. resolve_proxy takes the scheme from the URL text, tries that
 * scheme's variables in order, and reads the bypass list only once a proxy was found.
 */
#include "net/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>

namespace ardovane::downloader {

namespace {

// The first of the names whose variable is set to a non-empty value.
std::string first_value(const EnvironmentLookup& environment, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        // A variable set to nothing counts as unset, so an empty HTTPS_PROXY still lets
        // https_proxy decide.
        auto value = environment(name);
        if (value && !value->empty())
            return *value;
    }
    return {};
}

std::string lower_scheme(std::string_view url) {
    auto end = url.find("://");
    if (end == std::string_view::npos)
        return {};
    std::string scheme{url.substr(0, end)};
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme;
}

} // namespace

EnvironmentLookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string{name}.c_str());
        if (!value)
            return std::nullopt;
        return std::string{value};
    };
}

ProxyRoute resolve_proxy(std::string_view url, const EnvironmentLookup& environment) {
    ProxyRoute route;
    auto scheme = lower_scheme(url);
    if (scheme == "http" && !environment("REQUEST_METHOD"))
        route.proxy = first_value(environment, {"HTTP_PROXY", "http_proxy"});
    if (scheme == "https")
        route.proxy = first_value(environment, {"HTTPS_PROXY", "https_proxy"});
    if (!route.proxy.empty())
        route.no_proxy = first_value(environment, {"NO_PROXY", "no_proxy"});
    return route;
}

} // namespace ardovane::downloader
