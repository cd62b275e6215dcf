/*
 * Checks how a URL and a set of environment variables determine the proxy route for a request.
 * Each case carries its own variables in a map, which `lookup_in` wraps as the lookup that
 * `resolve_proxy` calls, so the real environment of the test run has no influence. The resulting
 * route is compared as a whole: the proxy's address together with the list of hosts to be reached
 * without it. The table covers precedence between spellings, empty values, schemes and the effect
 * of `REQUEST_METHOD`.
 */
#include <map>

#include <gtest/gtest.h>

#include "net/proxy.hpp"

namespace ardovane::downloader {
namespace {

using Environment = std::map<std::string, std::string>;

EnvironmentLookup lookup_in(const Environment& environment) {
    // The map is captured by reference and must outlive the returned function; here it belongs to
    // the test parameter.
    return [&environment](std::string_view name) -> std::optional<std::string> {
        auto found = environment.find(std::string{name});
        // An absent name and an empty value stay distinct. The cases need this: an empty
        // `REQUEST_METHOD` still disables the http proxy, while an empty `HTTP_PROXY` gives way to
        // the lower-case name.
        if (found == environment.end())
            return std::nullopt;
        return found->second;
    };
}

struct ProxyCase {
    const char* name;
    const char* url;
    Environment environment;
    // An empty route means a direct connection. The exclusion list is handed back unapplied:
    // `UpperNoProxy` expects the proxy even though the list names the URL's own host.
    ProxyRoute route;
};

// GoogleTest finds this overload by argument type and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const ProxyCase& tested, std::ostream* out) {
    *out << tested.name;
}

class ProxySelection : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxySelection, ResolvesFromEnvironment) {
    const auto& tested = GetParam();
    EXPECT_EQ(resolve_proxy(tested.url, lookup_in(tested.environment)), tested.route);
}

// The two URLs differ only in scheme, so a different route for the same variables is due to the
// scheme alone.
const char* http_url = "http://example.test/file.jar";
const char* https_url = "https://example.test/file.jar";

// The last argument makes each case's name part of the test's name, so names must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Environment, ProxySelection,
    testing::Values(
        ProxyCase{"NothingSet", http_url, {}, {}},
        ProxyCase{"UpperHttp", http_url, {{"HTTP_PROXY", "http://p:1"}}, {"http://p:1", ""}},
        ProxyCase{"LowerHttp", http_url, {{"http_proxy", "http://p:2"}}, {"http://p:2", ""}},
        ProxyCase{"UpperWinsOverLower",
                  http_url,
                  {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}},
                  {"http://upper:1", ""}},
        ProxyCase{"EmptyUpperFallsBackToLower",
                  http_url,
                  {{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:2"}},
                  {"http://lower:2", ""}},
        ProxyCase{"RequestMethodDisablesHttp",
                  http_url,
                  {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:2"}, {"REQUEST_METHOD", "GET"}},
                  {}},
        ProxyCase{
            "EmptyRequestMethodStillCounts", http_url, {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", ""}}, {}},
        ProxyCase{"RequestMethodKeepsHttps",
                  https_url,
                  {{"HTTPS_PROXY", "http://s:3"}, {"REQUEST_METHOD", "GET"}},
                  {"http://s:3", ""}},
        ProxyCase{"HttpProxyNotForHttps", https_url, {{"HTTP_PROXY", "http://p:1"}}, {}},
        ProxyCase{"HttpsProxyNotForHttp", http_url, {{"HTTPS_PROXY", "http://s:3"}}, {}},
        ProxyCase{"UpperHttps", https_url, {{"HTTPS_PROXY", "http://s:3"}}, {"http://s:3", ""}},
        ProxyCase{"LowerHttps", https_url, {{"https_proxy", "http://s:4"}}, {"http://s:4", ""}},
        ProxyCase{"SchemeCaseIgnored", "HTTPS://example.test/", {{"https_proxy", "http://s:4"}}, {"http://s:4", ""}},
        ProxyCase{"UpperNoProxy",
                  https_url,
                  {{"HTTPS_PROXY", "http://s:3"}, {"NO_PROXY", "example.test"}},
                  {"http://s:3", "example.test"}},
        ProxyCase{"LowerNoProxy",
                  http_url,
                  {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", ".test,localhost"}},
                  {"http://p:1", ".test,localhost"}},
        ProxyCase{"UpperNoProxyWins",
                  http_url,
                  {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a"}, {"no_proxy", "b"}},
                  {"http://p:1", "a"}},
        ProxyCase{"AllProxyIgnored", http_url, {{"ALL_PROXY", "http://all:9"}, {"all_proxy", "http://all:9"}}, {}},
        ProxyCase{"NoSchemeNoProxy", "example.test/file", {{"HTTP_PROXY", "http://p:1"}}, {}},
        ProxyCase{"EmptyUrl", "", {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:3"}}, {}}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return std::string{info.param.name}; });

} // namespace
} // namespace ardovane::downloader
