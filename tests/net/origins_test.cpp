// The server and its mirrors: a request for a URL on the server goes to the
// next origin only when one gives no answer or answers 5xx, whichever kind
// of request it is, and what a mirror serves is judged as the server's.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "bridge/diagnostics.hpp"
#include "commands/network.hpp"
#include "downloader/loopback_server.hpp"
#include "net/http_client.hpp"
#include "net/origins.hpp"
#include "updater/fixtures.hpp"

namespace ardovane::net {
namespace {

using namespace std::chrono_literals;
using ardovane::testing::Connection;
using ardovane::testing::LoopbackServer;
using ardovane::testing::Request;
using ardovane::testing::Resource;
using ardovane::testing::Transport;
using updater::testing::read_file;
using updater::testing::SigningKey;
using updater::testing::TempDirectory;
using updater::testing::write_file;
namespace fs = std::filesystem;

TEST(Origins, RewriteOnlyUrlsOnTheFirstOrigin) {
    Origins origins({"https://a.example", "https://b.example:8443", "https://c.example"});
    struct Case {
        const char* url;
        // The candidates in the order they would be asked. Whole vectors are compared, so an
        // extra, missing or misplaced origin fails the case.
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"https://a.example/java/jre+1.zip?x=1#f",
         {"https://a.example/java/jre+1.zip?x=1#f", "https://b.example:8443/java/jre+1.zip?x=1#f",
          "https://c.example/java/jre+1.zip?x=1#f"}},
        // The same origin written otherwise.
        {"HTTPS://A.Example:443/x", {"HTTPS://A.Example:443/x", "https://b.example:8443/x", "https://c.example/x"}},
        // Anything else is asked as given, once.
        {"https://a.example:8443/x", {"https://a.example:8443/x"}},
        {"http://a.example/x", {"http://a.example/x"}},
        {"https://a.example.org/x", {"https://a.example.org/x"}},
        {"https://b.example:8443/x", {"https://b.example:8443/x"}},
        {"https://user@a.example/x", {"https://user@a.example/x"}},
        {"", {""}},
    };
    for (const Case& tested : cases) {
        std::vector<std::string> asked;
        for (const auto& candidate : origins.candidates(tested.url))
            asked.push_back(candidate.url);
        EXPECT_EQ(asked, tested.asked) << tested.url;
    }
    // Surrounding spaces and a closing slash are dropped and empty entries skipped, so this text
    // with four comma-separated parts yields two origins.
    EXPECT_EQ(origin_list(" https://b.example:8443/ ,, https://c.example "),
              (std::vector<std::string>{"https://b.example:8443", "https://c.example"}));
    EXPECT_TRUE(origin_list("").empty());
}

std::string answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// "Range: bytes=A-B" without If-Range, as an update asks for its blocks.
std::optional<std::pair<std::size_t, std::size_t>> closed_range(const Request& request) {
    auto range = request.field("Range");
    std::size_t first = 0, last = 0;
    // `sscanf` returns 2 only when both ends were read: "bytes=4-11" gives {4, 11}, while the open
    // "bytes=40000-" of a resumed download gives 1 and is left to `serve_resource`.
    if (!range || request.field("If-Range") || std::sscanf(range->c_str(), "bytes=%zu-%zu", &first, &last) != 2)
        return std::nullopt;
    return std::pair{first, last};
}

// `last` is inclusive, hence the + 1. For 4 to 11 of the 27 bytes of `file_body` the part is 8
// bytes long and the header says `bytes 4-11/27`. Both ends must lie within the body, or the
// header and the length would disagree.
std::string partial(const std::string& body, std::size_t first, std::size_t last) {
    std::string part = body.substr(first, last - first + 1);
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(body.size()) +
           "\r\nContent-Length: " + std::to_string(part.size()) + "\r\nConnection: close\r\n\r\n" + part;
}

// What an origin does with every request.
enum class Behaviour { refuses, stalls, busy, missing, serves };

// 27 bytes long, which is the "27" the size probe is expected to return.
const std::string file_body = "the launcher jar, version 2";
const std::string file_comment = "timestamp:1700000000\tfile:/Ardovane.jar";

// Fixture that starts loopback origins, signs what they serve and collects the diagnostic lines.
// The key pairs are made once for each suite and shared by its tests, while servers, origin list,
// work directory and lines belong to a single test.
class MirroredRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys = new TempDirectory();
        key = new SigningKey(keys->path() / "key");
        other_key = new SigningKey(keys->path() / "other");
    }
    static void TearDownTestSuite() {
        // Reverse order of making, so the directory holding the key files goes last.
        delete other_key;
        delete key;
        delete keys;
    }

    void SetUp() override {
        // A proxy set in the environment of whoever runs the tests could otherwise take the
        // requests meant for the loopback servers.
        for (auto name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
            ::unsetenv(name);
        // The sink holds `this`, so `TearDown` has to remove it before the fixture is destroyed.
        // The lock lets lines be reported from a thread other than the one that searches them, and
        // each line is copied because the view need not outlast the call.
        set_diagnostics_sink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override { set_diagnostics_sink(nullptr); }

    // The signature is written beside the signed file and read back as text. Each call overwrites
    // the same work file, so only the returned string may be kept.
    std::string sign(const std::string& content, const SigningKey& signer) {
        auto file = work_ / "signed";
        write_file(file, content);
        signer.sign(file, false, file_comment);
        return read_file(file.string() + ".minisig");
    }

    // An origin: a server that behaves so (its origin text), or, for
    // `refuses`, a port where nothing listens. A serving origin serves
    // `routes` (path -> body), any other path as 404.
    std::string origin(Behaviour behaviour, std::map<std::string, std::string> routes = {}) {
        // No server is added in this case, which shifts the indexes `requests_to` takes.
        if (behaviour == Behaviour::refuses)
            return "http://127.0.0.1:" + std::to_string(ardovane::testing::closed_port());
        // An empty map stands for the usual jar with a valid signature, so it cannot be used for
        // an origin that has no files.
        if (routes.empty())
            routes = {{"/Ardovane.jar", file_body}, {"/Ardovane.jar.minisig", sign(file_body, *key)}};
        // The handler outlives this call, so it captures `behaviour` and `routes` by value.
        auto& server = servers_.emplace_back(std::make_unique<LoopbackServer>(
            Transport::plain,
            [behaviour, routes](LoopbackServer& self, Connection& connection, const Request& request) {
                auto route = routes.find(request.path());
                // `refuses` returned above and never gets here, so the default branch is `serves`.
                switch (behaviour) {
                case Behaviour::stalls: self.stall(); return;
                case Behaviour::busy: connection.send(answer(503, "<html>busy</html>")); return;
                case Behaviour::missing: connection.send(answer(404, "missing")); return;
                default:
                    if (route == routes.end())
                        connection.send(answer(404, "missing"));
                    else if (auto range = closed_range(request))
                        connection.send(partial(route->second, range->first, range->second));
                    else
                        serve_resource(self, connection, request, {.body = route->second, .etag = "\"v2\""});
                }
            }));
        return server->origin();
    }

    // `server` counts the origins that really have a server, in the order they were made since
    // `servers_` was last cleared. After a refusing first origin, index 0 is therefore the second
    // origin of the list.
    std::size_t requests_to(std::size_t server) const { return servers_.at(server)->requests().size(); }

    // Also replaces `origins_`, from which `update_client` takes its list, so this has to be
    // called before a kind of request that uses the update client. Each call makes a new
    // `Origins`, which starts again at its first origin. The short idle time-out keeps the
    // stalling case quick.
    downloader::ClientSettings client(std::vector<std::string> list) {
        origins_ = std::make_shared<const Origins>(std::move(list));
        return {.roots_pem = "", .connect_timeout = 2000ms, .idle_timeout = 1000ms, .origins = origins_};
    }

    updater::UpdateClient update_client() const {
        return updater::UpdateClient(
            {std::string(updater::default_certificate_file), std::string(updater::default_certificate_directory)},
            updater::user_agent("3.4.1"), origins_);
    }

    // Searches every line collected since `lines_` was last cleared, not only those of the latest
    // request.
    bool logged(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    static inline TempDirectory* keys = nullptr;
    static inline SigningKey* key = nullptr;
    static inline SigningKey* other_key = nullptr;
    TempDirectory work_;
    // Initialised from `work_`, so it must stay declared after it.
    fs::path jar_ = work_ / "Ardovane Launcher.jar";
    std::vector<std::unique_ptr<LoopbackServer>> servers_;
    std::shared_ptr<const Origins> origins_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Each kind of request the loader makes, asked for /Ardovane.jar on the
// first origin: its answer as a text, or its error.
struct Kind {
    // Also the key under which the expected answer is looked up, so the two spellings must agree.
    const char* name;
    std::function<std::expected<std::string, std::string>(const downloader::ClientSettings&, const std::string& url)>
        run;
};

class KindsOfRequest : public MirroredRequests {
protected:
    using Answer = std::expected<std::string, std::string>;

    // The functions hold `this` and read the fixture's state when they run, so they must not
    // outlive the test, and they follow whichever origin list `client` set last.
    std::vector<Kind> kinds() {
        return {
            {"signed download",
             [this](const downloader::ClientSettings& client, const std::string& url) -> Answer {
                 // A required signature means that `<url>.minisig` is fetched as well, so this
                 // kind can make more than one request to an origin. The answer is read from the
                 // installed file, which proves that the jar reached its place.
                 auto done = commands::download(url, jar_.string(), client, [](std::uint64_t) {},
                                                {.required = true, .keys = updater::KeyRing(key->public_key_text())});
                 if (!done)
                     return std::unexpected(done.error());
                 return read_file(jar_);
             }},
            {"size probe",
             [](const downloader::ClientSettings& client, const std::string& url) -> Answer {
                 return commands::checkfilesize(url, client);
             }},
            {"update client",
             [this](const downloader::ClientSettings&, const std::string& url) -> Answer {
                 // The settings passed in are ignored here: the origins come from `origins_`
                 // through `update_client`. Any HTTP status is an answer rather than an error, so
                 // the status is put before the body, as in "404 missing".
                 auto response = update_client().get(url, "*/*", {.total = 1000ms});
                 if (!response)
                     return std::unexpected(response.error());
                 return std::to_string(response->status) + " " + response->body;
             }},
            {"update range",
             [this](const downloader::ClientSettings&, const std::string& url) -> Answer {
                 std::string body;
                 // The end is exclusive: 4 and 12 ask for the 8 bytes at offsets 4 to 11, which in
                 // `file_body` is the word "launcher".
                 auto head = update_client().stream_range(
                     url, 4, 12, {.total = 1000ms},
                     [](const updater::ResponseHead& head) -> std::expected<void, std::string> {
                         // Turns any other status into an error, so an error page is not taken for
                         // the requested bytes.
                         if (head.status != 206)
                             return std::unexpected("status " + std::to_string(head.status));
                         return {};
                     },
                     [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
                         // The body may come in several pieces, so they are joined in the order
                         // they arrive.
                         body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                         return {};
                     });
                 if (!head)
                     return std::unexpected(head.error());
                 return body;
             }},
        };
    }
};

TEST_F(KindsOfRequest, GoToTheNextOriginOnlyWhenOneGivesNoAnswerOrAnswers5xx) {
    const std::map<std::string, std::string> served = {{"signed download", file_body},
                                                       {"size probe", std::to_string(file_body.size())},
                                                       {"update client", "200 " + file_body},
                                                       {"update range", file_body.substr(4, 8)}};
    struct Case {
        const char* name;
        Behaviour first;
        bool mirror_asked;
    };
    const Case cases[] = {
        {"refused connection", Behaviour::refuses, true},
        {"time-out", Behaviour::stalls, true},
        {"503", Behaviour::busy, true},
        {"404", Behaviour::missing, false},
        {"200", Behaviour::serves, false},
    };
    for (const Case& tested : cases) {
        for (const Kind& kind : kinds()) {
            SCOPED_TRACE(std::string(tested.name) + ", " + kind.name);
            // Starts the server indexes afresh and drops the requests counted for the case before.
            servers_.clear();
            // A jar left by an earlier download must not be what this one is judged by.
            fs::remove(jar_);
            std::string first = origin(tested.first);
            // 0 when the first origin refuses connections and so has no server, otherwise 1.
            std::size_t mirror_server = servers_.size();
            std::string mirror = origin(Behaviour::serves);
            auto settings = client({first, mirror});
            std::string url = first + "/Ardovane.jar";

            auto result = kind.run(settings, url);

            // Only whether the mirror was asked is compared, since the number of requests differs
            // between the kinds.
            EXPECT_EQ(requests_to(mirror_server) > 0, tested.mirror_asked);
            // A 404 is an error for some kinds and a text for the update client. `value_or` covers
            // both, and neither may equal the content the mirror would have served.
            if (tested.first == Behaviour::missing) {
                // The first origin's answer stands, as it would alone.
                EXPECT_NE(result.value_or(""), served.at(kind.name));
                continue;
            }
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, served.at(kind.name));
            // The line names the URL as it was asked for, on the first origin, even when the
            // mirror answered.
            EXPECT_TRUE(logged("request " + url + ": answered by origin " + (tested.mirror_asked ? mirror : first)));
        }
    }
}

TEST_F(KindsOfRequest, WhenNoOriginAnswersTheFirstOriginsFailureStands) {
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        servers_.clear();
        std::string first = origin(Behaviour::refuses);
        std::string busy = origin(Behaviour::busy);
        std::string url = first + "/Ardovane.jar";
        // The run with a single origin supplies the expected error, so the test holds for whatever
        // wording each kind uses.
        auto alone = kind.run(client({first}), url);
        auto mirrored = kind.run(client({first, busy}), url);
        ASSERT_FALSE(alone);
        ASSERT_FALSE(mirrored);
        EXPECT_EQ(mirrored.error(), alone.error());
        // Index 0 is the busy origin, as the refusing one has no server. The run with one origin
        // did not list it, so these requests show that the mirror was tried before the first
        // failure was reported.
        EXPECT_GT(requests_to(0), 0u);
        EXPECT_TRUE(logged("request " + url));
        EXPECT_TRUE(logged("no origin answered"));
    }
}

TEST_F(MirroredRequests, AreAskedInOrderFromTheOneThatLastAnswered) {
    std::string first = origin(Behaviour::refuses);
    std::string busy = origin(Behaviour::busy);
    std::string third = origin(Behaviour::serves);
    auto settings = client({first, busy, third});
    std::string url = first + "/Ardovane.jar";

    EXPECT_EQ(commands::checkfilesize(url, settings), std::to_string(file_body.size()));
    // Index 0 is `busy` and index 1 is `third`. The refusing origin can only be traced through the
    // diagnostic lines.
    EXPECT_EQ(requests_to(0), 1u);
    EXPECT_EQ(requests_to(1), 1u);
    EXPECT_TRUE(logged("request " + url + ": origin " + first + " gave no answer (Failed to GET from '" + url +
                       "'); asking " + busy));
    EXPECT_TRUE(logged("request " + url + ": origin " + busy + " answered HTTP 503; asking " + third));
    EXPECT_TRUE(logged("request " + url + ": answered by origin " + third));

    // The rest of this start begins with the origin that answered.
    EXPECT_EQ(commands::checkfilesize(url, settings), std::to_string(file_body.size()));
    // The busy origin's count stays at 1 and the third's rises to 2, so the second probe went
    // straight to the origin that had answered.
    EXPECT_EQ(requests_to(0), 1u);
    EXPECT_EQ(requests_to(1), 2u);

    // Another start (another list) begins with the first origin again.
    auto next_start = client({first, busy, third});
    // The first probe already logged the same text, which would satisfy the check below by itself.
    lines_.clear();
    EXPECT_EQ(commands::checkfilesize(url, next_start), std::to_string(file_body.size()));
    EXPECT_TRUE(logged("request " + url + ": origin " + first + " gave no answer"));
}

TEST_F(MirroredRequests, AMirrorsRefusalStandsAsTheFirstOriginsWould) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> mirror_routes;
        std::string reason; // after "Failed to verify '<url>': "
    };
    // `{url}` is a placeholder because the port is known only once the first origin exists. The
    // reasons are compared as beginnings, so details that follow, such as which key was used, are
    // left open.
    const Case cases[] = {
        {"signed with another key",
         {{"/Ardovane.jar", file_body}, {"/Ardovane.jar.minisig", sign(file_body, *other_key)}},
         "Verify signature error: the signature was made with key"},
        {"no signature", {{"/Ardovane.jar", file_body}}, "no signature at '{url}.minisig' (HTTP 404)"},
        {"another file",
         {{"/Ardovane.jar", "another jar"}, {"/Ardovane.jar.minisig", sign(file_body, *key)}},
         "Verify signature error: the signature does not match the file"},
    };
    for (const Case& tested : cases) {
        SCOPED_TRACE(tested.name);
        servers_.clear();
        // An earlier jar has to be in place to show that a refused download leaves it untouched.
        write_file(jar_, "old jar");
        std::string first = origin(Behaviour::busy);
        std::string mirror = origin(Behaviour::serves, tested.mirror_routes);
        // This origin holds the right jar and signature, so the download would succeed if it were
        // wrongly asked.
        std::string last = origin(Behaviour::serves);
        std::string url = first + "/Ardovane.jar";

        auto result = commands::download(url, jar_.string(), client({first, mirror, last}), [](std::uint64_t) {},
                                         {.required = true, .keys = updater::KeyRing(key->public_key_text())});

        ASSERT_FALSE(result);
        std::string reason = tested.reason;
        // The placeholder is 5 characters long. What replaces it is the URL on the first origin,
        // although a mirror gave the refused answer.
        if (auto at = reason.find("{url}"); at != std::string::npos)
            reason.replace(at, 5, url);
        // `rfind` with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(result.error().rfind("Failed to verify '" + url + "': " + reason, 0), 0u) << result.error();
        EXPECT_EQ(read_file(jar_), "old jar");
        EXPECT_EQ(requests_to(2), 0u) << "a refusal is no reason to ask another origin";
    }
}

TEST_F(MirroredRequests, ADownloadCutOnOneOriginResumesOnTheNext) {
    const std::string body(100000, 'j');
    // Kept outside `servers_` so that it can be shut down alone, which also makes the mirror index
    // 0. The handler refers to `body`, which is declared first and therefore outlives the server.
    auto cut = std::make_unique<LoopbackServer>(
        Transport::plain, [&body](LoopbackServer& self, Connection& connection, const Request& request) {
            serve_resource(self, connection, request, {.body = body, .etag = "\"v2\"", .stop_at = 40000});
        });
    std::string first = cut->origin();
    std::string mirror = origin(Behaviour::serves, {{"/Ardovane.jar", body}});
    auto settings = client({first, mirror});
    std::string url = first + "/Ardovane.jar";

    // The first origin sends 40000 of the 100000 bytes and stops. It had already answered, so the
    // download fails instead of moving on, and the part received is kept for the next attempt.
    auto broken = commands::download(url, jar_.string(), settings, [](std::uint64_t) {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "Error while downloading file") << "a cut body is no reason to ask another origin";
    EXPECT_EQ(requests_to(0), 0u);

    // With its port closed the first origin gives no answer at all, which is what lets the next
    // request go to the mirror.
    cut.reset(); // the first origin is gone now
    auto resumed = commands::download(url, jar_.string(), settings, [](std::uint64_t) {});
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(read_file(jar_), body);
    auto asked = servers_.at(0)->requests();
    ASSERT_EQ(asked.size(), 1u);
    // The offset equals the 40000 bytes already received, leaving 60000 for the mirror. Both
    // origins label the body with the same entity tag.
    EXPECT_EQ(asked[0].field("Range").value_or(""), "bytes=40000-") << "only the rest comes from the mirror";
}

} // namespace
} // namespace ardovane::net
