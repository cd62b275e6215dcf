// The network commands against a loopback server in this process: every
// answer and error text, the progress events, and the file afterwards.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "commands/network.hpp"
#include "downloader/loopback_server.hpp"

namespace ardovane::commands {
namespace {

using namespace std::chrono_literals;
using ardovane::testing::Connection;
using ardovane::testing::LoopbackServer;
using ardovane::testing::Request;
using ardovane::testing::Transport;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream stream{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{stream}, {}};
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream{path, std::ios::binary} << text;
}

std::string body_of(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        body[index] = static_cast<char>('a' + index % 26);
    return body;
}

std::string head(int status, const std::string& fields) {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + fields + "Connection: close\r\n\r\n";
}

std::string length_head(int status, std::size_t length) {
    return head(status, "Content-Length: " + std::to_string(length) + "\r\n");
}

// The routes every transport-independent case uses.
void serve_routes(LoopbackServer& server, Connection& connection, const Request& request) {
    auto path = request.path();
    if (path == "/empty") {
        connection.send(length_head(200, 0));
    } else if (path == "/one") {
        connection.send(length_head(200, 5) + "hello");
    } else if (path == "/many") {
        auto body = body_of(10000);
        connection.send(length_head(200, body.size()));
        std::size_t sent = 0;
        for (; sent < 20; ++sent) {
            connection.send(body.substr(sent, 1));
            std::this_thread::sleep_for(3ms);
        }
        for (; sent < body.size(); sent += 500) {
            connection.send(body.substr(sent, 500));
            std::this_thread::sleep_for(1ms);
        }
    } else if (path == "/trickle") {
        connection.send(length_head(200, 4));
        for (char byte : std::string{"abcd"}) {
            std::this_thread::sleep_for(600ms);
            connection.send(std::string(1, byte));
        }
    } else if (path == "/slow") {
        // 250 bytes a second, steadily: never idle, and 400 s for the body.
        connection.send(length_head(200, 100000));
        for (int piece = 0; piece < 2000 && connection.send(body_of(50)); ++piece)
            std::this_thread::sleep_for(200ms);
    } else if (path == "/short") {
        connection.send(length_head(200, 1000) + body_of(400));
    } else if (path == "/chunked") {
        connection.send(head(200, "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n");
    } else if (path == "/no-length") {
        connection.send("HTTP/1.0 200 OK\r\n\r\nuntil close");
    } else if (path == "/no-content") {
        connection.send(head(204, ""));
    } else if (path == "/partial-unasked") {
        connection.send(head(206, "Content-Range: bytes 0-4/5\r\nContent-Length: 5\r\n") + "hello");
    } else if (path == "/gzip" || path == "/identity") {
        auto encoding = path.substr(1);
        connection.send(head(200, "Content-Encoding: " + encoding + "\r\nContent-Length: 5\r\n") + "hello");
    } else if (path == "/404") {
        connection.send(length_head(404, 9) + "not found");
    } else if (path == "/500") {
        connection.send(length_head(500, 5) + "error");
    } else if (path.starts_with("/redirect/")) {
        int left = std::stoi(path.substr(10));
        if (left == 0)
            connection.send(length_head(200, 4) + "done");
        else
            connection.send(head(302, "Location: /redirect/" + std::to_string(left - 1) + "\r\nSet-Cookie: visit=" +
                                          std::to_string(left) + "\r\nContent-Length: 0\r\n"));
    } else if (path == "/stall-head") {
        server.stall();
    } else if (path == "/stall-body") {
        connection.send(length_head(200, 100) + body_of(10));
        server.stall();
    } else if (path == "/head-then-stall") {
        connection.send(length_head(200, 1073741824));
        server.stall();
    } else {
        connection.send(length_head(404, 0));
    }
}

std::string replace_all(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

void clear_proxy_environment() {
    for (auto name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                      "REQUEST_METHOD", "ALL_PROXY", "all_proxy"})
        ::unsetenv(name);
}

// Every event sequence rises strictly (no value falls or repeats) and never
// exceeds 100.
void expect_rising(const std::vector<std::uint64_t>& events) {
    EXPECT_EQ(std::ranges::adjacent_find(events, std::greater_equal<>{}), events.end())
        << ::testing::PrintToString(events);
    if (!events.empty()) {
        EXPECT_LE(events.back(), 100u);
    }
}

// ... and a download's from its first byte starts at 0.
void expect_well_formed(const std::vector<std::uint64_t>& events) {
    expect_rising(events);
    if (!events.empty()) {
        EXPECT_EQ(events.front(), 0u);
    }
}

class Transfers : public ::testing::Test {
protected:
    void SetUp() override {
        clear_proxy_environment();
        char pattern[] = "/tmp/ardovane-transfer-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        client_.roots_pem = read_text(fs::path{ARDOVANE_LOCAL_PKI} / "roots.pem");
        client_.connect_timeout = 10s;
        client_.idle_timeout = 1s;
    }
    void TearDown() override { fs::remove_all(directory_); }

    std::expected<int, std::string> download(const std::string& url, const std::string& path) {
        return commands::download(url, path, client_, [this](std::uint64_t percent) { events_.push_back(percent); });
    }

    fs::path directory_;
    downloader::ClientSettings client_;
    std::vector<std::uint64_t> events_;
};

// ---- download -------------------------------------------------------------------

struct DownloadCase {
    const char* name;
    std::string url;                                  // "{origin}" and "{closed}" are filled in
    std::optional<std::string> existing;              // the file's bytes before the call
    std::string error;                                // empty: answers 1; "{url}", "{path}" filled in
    std::optional<std::string> file;                  // the file's bytes after; nullopt: no file
    std::optional<std::vector<std::uint64_t>> events; // exactly these events
    std::optional<std::uint64_t> last_event;
    std::string path = "out.bin"; // relative to the test directory unless absolute
};

void PrintTo(const DownloadCase& tested, std::ostream* out) {
    *out << tested.name;
}

class DownloadCases : public Transfers, public ::testing::WithParamInterface<std::tuple<Transport, DownloadCase>> {};

TEST_P(DownloadCases, AnswerEventsAndFile) {
    auto [transport, tested] = GetParam();
    LoopbackServer server{transport, serve_routes};
    auto url = replace_all(tested.url, "{origin}", server.origin());
    url = replace_all(url, "{closed}", std::to_string(ardovane::testing::closed_port()));
    fs::path path = tested.path.starts_with("/") ? fs::path{tested.path} : directory_ / tested.path;
    if (tested.existing)
        write_text(path, *tested.existing);

    auto answer = download(url, path.string());

    if (tested.error.empty()) {
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, 1);
    } else {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), replace_all(replace_all(tested.error, "{url}", url), "{path}", path.string()));
    }
    if (tested.events) {
        EXPECT_EQ(events_, *tested.events);
    }
    if (tested.last_event) {
        ASSERT_FALSE(events_.empty());
        EXPECT_EQ(events_.back(), *tested.last_event);
    }
    expect_well_formed(events_);
    if (path.string().starts_with("/dev/")) {
        EXPECT_TRUE(fs::is_character_file(path)) << "the device was replaced";
        return;
    }
    if (tested.file) {
        EXPECT_EQ(read_text(path), *tested.file);
    } else {
        EXPECT_FALSE(fs::exists(path));
    }
}

const std::string get_failed = "Failed to GET from '{url}'";
const std::string no_length = "Failed to get content length from '{url}'";
using Events = std::vector<std::uint64_t>;

const DownloadCase download_cases[] = {
    // An empty resource is a whole download too: its last event is 100.
    {"EmptyBodyTruncates", "{origin}/empty", "old bytes", "", "", Events{0, 100}, {}},
    {"EmptyBodyCreates", "{origin}/empty", {}, "", "", Events{0, 100}, {}},
    {"OneChunkReplacesLongerFile", "{origin}/one", "previous longer content", "", "hello", Events{0, 100}, {}},
    // Each byte comes well within the idle limit, the whole body does not.
    {"TrickleWithinIdleLimit", "{origin}/trickle", {}, "", "abcd", Events{0, 25, 50, 75, 100}, {}},
    // A broken transfer leaves an existing file as it was.
    {"ClosedBeforeLength", "{origin}/short", "keep", "Error while downloading file", "keep", {}, 40},
    {"ClosedBeforeLengthCreatesNothing", "{origin}/short", {}, "Error while downloading file", {}, {}, 40},
    {"ChunkedWithoutLength", "{origin}/chunked", "keep", no_length, "keep", Events{}, {}},
    {"ReadUntilCloseWithoutLength", "{origin}/no-length", {}, no_length, {}, Events{}, {}},
    {"NotFoundKeepsFile", "{origin}/404", "keep", get_failed + ": HTTP 404", "keep", Events{}, {}},
    // Only a 200 (or a 206 that continues a partial file) becomes the file.
    {"NoContentKeepsFile", "{origin}/no-content", "keep", get_failed + ": HTTP 204", "keep", Events{}, {}},
    {"UnaskedPartialKeepsFile", "{origin}/partial-unasked", "keep", get_failed + ": HTTP 206", "keep", Events{}, {}},
    // The body is taken byte for byte: an encoded one would not be the file.
    {"GzipEncodedKeepsFile",
     "{origin}/gzip",
     "keep",
     get_failed + ": the body comes with Content-Encoding 'gzip', which is not taken",
     "keep",
     Events{},
     {}},
    {"IdentityEncoding", "{origin}/identity", "keep", "", "hello", Events{0, 100}, {}},
    {"ServerError", "{origin}/500", {}, get_failed + ": HTTP 500", {}, Events{}, {}},
    {"TenRedirects", "{origin}/redirect/10", {}, "", "done", Events{0, 100}, {}},
    {"ElevenRedirectsNameFirstUrl", "{origin}/redirect/11", "keep", get_failed, "keep", Events{}, {}},
    {"StallBeforeHead", "{origin}/stall-head", "keep", get_failed, "keep", Events{}, {}},
    {"StallInBody", "{origin}/stall-body", "keep", "Error while downloading file", "keep", {}, 10},
    {"EmptyUrl", "", "keep", "Failed to GET from ''", "keep", Events{}, {}},
    {"NotHttp", "ftp://127.0.0.1:{closed}/one", {}, get_failed, {}, Events{}, {}},
    {"NoScheme", "127.0.0.1:{closed}/one", {}, get_failed, {}, Events{}, {}},
    {"ConnectionRefused", "http://127.0.0.1:{closed}/one", "keep", get_failed, "keep", Events{}, {}},
    {"MissingDirectory", "{origin}/one", {}, "Failed to create file '{path}'", {}, Events{0}, {}, "missing/out.bin"},
    // Only a regular file is replaced; writing fails on a full disk (tests/faults).
    {"DeviceIsNotReplaced", "{origin}/one", {}, "Failed to create file '{path}'", {}, Events{0}, {}, "/dev/full"},
};

INSTANTIATE_TEST_SUITE_P(Table, DownloadCases,
                         ::testing::Combine(::testing::Values(Transport::plain, Transport::tls),
                                            ::testing::ValuesIn(download_cases)),
                         [](const auto& info) {
                             return std::string{std::get<0>(info.param) == Transport::plain ? "Http_" : "Https_"} +
                                    std::get<1>(info.param).name;
                         });

// A body that keeps coming, but slower than the minimum speed over its
// stretch, ends the download; the file stays as it was.
TEST_F(Transfers, SlowerThanTheMinimumSpeedEnds) {
    client_.low_speed_bytes = 1024;
    client_.low_speed_time = 2s;
    for (auto transport : {Transport::plain, Transport::tls}) {
        LoopbackServer server{transport, serve_routes};
        auto path = directory_ / "slow.bin";
        write_text(path, "keep");
        auto answer = download(server.origin() + "/slow", path.string());
        EXPECT_EQ(answer, std::unexpected(std::string("Error while downloading file")));
        EXPECT_EQ(read_text(path), "keep");
    }
}

// The single bytes at the start leave the percentage at 0: no event repeats it.
TEST_F(Transfers, ManySmallChunksSendEachPercentageOnce) {
    LoopbackServer server{Transport::plain, serve_routes};
    auto path = directory_ / "many.bin";

    ASSERT_EQ(download(server.origin() + "/many", path.string()), 1);

    EXPECT_EQ(read_text(path), body_of(10000));
    expect_well_formed(events_);
    EXPECT_GE(events_.size(), 10u);
    EXPECT_EQ(events_.back(), 100u);
}

// The redirect sets a cookie, which the next request must not carry.
TEST_F(Transfers, RequestsCarryOnlyTheFixedHeaders) {
    LoopbackServer server{Transport::plain, serve_routes};
    ASSERT_EQ(download(server.origin() + "/redirect/1", (directory_ / "a").string()), 1);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].head.starts_with("GET /redirect/1 HTTP/1.1\r\n")) << requests[0].head;
    EXPECT_TRUE(requests[1].head.starts_with("GET /redirect/0 HTTP/1.1\r\n")) << requests[1].head;
    for (const auto& request : requests) {
        const auto& request_head = request.head;
        EXPECT_NE(request_head.find("\r\nUser-Agent: VorlinAgent/1.0.0\r\n"), std::string::npos) << request_head;
        EXPECT_NE(request_head.find("\r\nAccept: */*\r\n"), std::string::npos) << request_head;
        for (auto absent : {"Accept-Encoding", "Cookie", "Authorization", "Content-Length", "Expect", "Range"})
            EXPECT_EQ(request_head.find(absent), std::string::npos) << absent << " in " << request_head;
    }
}

TEST_F(Transfers, CredentialsInUrlBecomeBasicAuth) {
    LoopbackServer server{Transport::plain, serve_routes};
    auto url = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/one";
    ASSERT_EQ(download(url, (directory_ / "a").string()), 1);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].head.find("\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos)
        << requests[0].head;
}

// A link to the jar stays a link, and the jar keeps its permission bits.
TEST_F(Transfers, ReplacesTheFileALinkLeadsToAndKeepsItsMode) {
    LoopbackServer server{Transport::plain, serve_routes};
    auto jar = directory_ / "launcher.jar";
    write_text(jar, "old");
    fs::permissions(jar, fs::perms(0750));
    auto link = directory_ / "current.jar";
    fs::create_symlink(jar.filename(), link);

    ASSERT_EQ(download(server.origin() + "/one", link.string()), 1);

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(jar), "hello");
    EXPECT_EQ(fs::status(jar).permissions(), fs::perms(0750));
    EXPECT_EQ(std::distance(fs::directory_iterator{directory_}, {}), 2) << "no partial file is left";
}

// ---- an interrupted download and the next one -----------------------------------

using ardovane::testing::Resource;

const std::string old_date = "Sun, 06 Nov 1994 08:49:37 GMT";

struct ResumeCase {
    const char* name;
    Resource served;                       // the first download breaks off at 6000 of 10000 bytes
    std::function<void(Resource&)> change; // on the server before the next download
    bool kept;                             // the partial file outlives the failure
    std::optional<std::string> range;      // Range and If-Range of the next request
    std::optional<std::string> if_range;
    std::size_t requests = 1; // of the next download: 2 when the range answer is of no use
    std::uint64_t first_event = 0;
    std::string next_path = "/launcher.jar";
};

void PrintTo(const ResumeCase& tested, std::ostream* out) {
    *out << tested.name;
}

Resource interrupted(std::string etag, std::string last_modified = {}) {
    return {
        .body = body_of(10000), .etag = std::move(etag), .last_modified = std::move(last_modified), .stop_at = 6000};
}

class ResumeCases : public Transfers, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeCases, TheNextDownloadAsksForTheRest) {
    const auto& tested = GetParam();
    std::mutex mutex;
    Resource served = tested.served;
    LoopbackServer server{Transport::plain, [&](LoopbackServer& self, Connection& connection, const Request& request) {
                              Resource now;
                              {
                                  std::lock_guard lock{mutex};
                                  now = served;
                              }
                              serve_resource(self, connection, request, now);
                          }};
    auto target = directory_ / "launcher.jar";
    auto partial = directory_ / ".launcher.jar.ardovane-part";
    write_text(target, "old jar");

    EXPECT_EQ(download(server.origin() + "/launcher.jar", target.string()),
              std::unexpected(std::string{"Error while downloading file"}));
    EXPECT_EQ(read_text(target), "old jar");
    ASSERT_EQ(fs::exists(partial), tested.kept);
    if (tested.kept) {
        EXPECT_EQ(fs::file_size(partial), 6000u);
    }

    {
        std::lock_guard lock{mutex};
        served.stop_at.reset();
        if (tested.change)
            tested.change(served);
    }
    events_.clear();
    ASSERT_EQ(download(server.origin() + tested.next_path, target.string()), 1);

    EXPECT_EQ(read_text(target), served.body);
    EXPECT_FALSE(fs::exists(partial));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1 + tested.requests);
    EXPECT_EQ(requests[1].field("Range"), tested.range);
    EXPECT_EQ(requests[1].field("If-Range"), tested.if_range);
    if (tested.requests == 2) {
        EXPECT_EQ(requests[2].field("Range"), std::nullopt) << "then asks for the whole file";
    }
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.front(), tested.first_event);
    EXPECT_EQ(events_.back(), 100u);
    expect_rising(events_);
}

const std::string v1 = "\"v1\"";

INSTANTIATE_TEST_SUITE_P(
    Table, ResumeCases,
    ::testing::Values(
        // The percentages count the whole file: the first is the share already there.
        ResumeCase{"SameETagAppends", interrupted(v1), {}, true, "bytes=6000-", v1, 1, 60},
        ResumeCase{"ChangedETagStartsOver", interrupted(v1),
                   [](Resource& served) {
                       served.body = std::string(12000, 'n');
                       served.etag = "\"v2\"";
                   },
                   true, "bytes=6000-", v1, 1, 0},
        ResumeCase{"LastModifiedOnlyAppends", interrupted("", old_date), {}, true, "bytes=6000-", old_date, 1, 60},
        // A weak tag may not be used in If-Range, and with a tag the date is not either.
        ResumeCase{"WeakETagIsNoValidator", interrupted("W/" + v1, old_date), {}, false, {}, {}},
        ResumeCase{"NoValidatorNoResume", interrupted(""), {}, false, {}, {}},
        ResumeCase{"OtherUrlStartsOver", interrupted(v1), {}, true, {}, {}, 1, 0, "/launcher.jar?v=2"},
        // A cache that ignores If-Range sends the changed file's bytes from the
        // offset; appended, they would make a mixed file of the right size.
        ResumeCase{"IfRangeIgnoredAfterChangeStartsOver", interrupted(v1),
                   [](Resource& served) {
                       served.body = std::string(10000, 'n');
                       served.etag = "\"v2\"";
                       served.if_range_ignored = true;
                   },
                   true, "bytes=6000-", v1, 2, 0},
        ResumeCase{"IfRangeIgnoredAfterDateChangeStartsOver", interrupted("", old_date),
                   [](Resource& served) {
                       served.body = std::string(10000, 'n');
                       served.last_modified = "Mon, 07 Nov 1994 08:49:37 GMT";
                       served.if_range_ignored = true;
                   },
                   true, "bytes=6000-", old_date, 2, 0},
        ResumeCase{"RangeNotSatisfiableStartsOver", interrupted(v1),
                   [](Resource& served) { served.range_refused = true; }, true, "bytes=6000-", v1, 2, 0},
        ResumeCase{"RangeOfAnotherStartStartsOver", interrupted(v1),
                   [](Resource& served) { served.wrong_range_start = 0; }, true, "bytes=6000-", v1, 2, 0}),
    [](const auto& info) { return std::string{info.param.name}; });

// A resource behind a responder whose answers the test changes meanwhile.
class ChangingResource {
public:
    explicit ChangingResource(Resource served) : served_(std::move(served)) {}

    LoopbackServer::Responder responder() {
        return [this](LoopbackServer& server, Connection& connection, const Request& request) {
            Resource now;
            {
                std::lock_guard lock{mutex_};
                now = served_;
                if (stop_first_at_ && requests_ == 0)
                    now.stop_at = stop_first_at_;
                ++requests_;
            }
            if (request.path() == "/missing")
                connection.send(length_head(404, 0));
            else
                serve_resource(server, connection, request, now);
        };
    }
    void change(const std::function<void(Resource&)>& change) {
        std::lock_guard lock{mutex_};
        change(served_);
    }
    void stop_first_at(std::optional<std::size_t> bytes) { stop_first_at_ = bytes; }

private:
    std::mutex mutex_;
    Resource served_;
    std::optional<std::size_t> stop_first_at_;
    int requests_ = 0;
};

std::optional<std::string> attribute(const fs::path& path, const char* name) {
    char value[4096];
    ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
    if (size < 0)
        return std::nullopt;
    return std::string(value, static_cast<std::size_t>(size));
}

// A URL may carry a user name and password for the server: they go into the
// request, never into the partial file's record or an error text.
TEST_F(Transfers, PasswordIsNeitherRecordedNorShown) {
    ChangingResource resource{interrupted(v1)};
    LoopbackServer server{Transport::plain, resource.responder()};
    auto authority = "127.0.0.1:" + std::to_string(server.port());
    auto target = directory_ / "launcher.jar";
    auto partial = directory_ / ".launcher.jar.ardovane-part";

    EXPECT_EQ(download("http://user:secret@" + authority + "/launcher.jar", target.string()),
              std::unexpected(std::string{"Error while downloading file"}));
    EXPECT_EQ(attribute(partial, "user.ardovane.url"), "http://" + authority + "/launcher.jar");
    EXPECT_EQ(download("http://user:secret@" + authority + "/missing", target.string()),
              std::unexpected("Failed to GET from 'http://" + authority + "/missing': HTTP 404"));

    // The record still names the resource, so the next download resumes it.
    resource.change([](Resource& served) { served.stop_at.reset(); });
    ASSERT_EQ(download("http://user:secret@" + authority + "/launcher.jar", target.string()), 1);
    EXPECT_EQ(read_text(target), body_of(10000));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].field("Range"), "bytes=6000-");
    EXPECT_NE(requests[2].head.find("\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
}

// ---- two downloads of one target at once -----------------------------------------

struct StaggerCase {
    const char* name;
    std::chrono::milliseconds second_after; // the second download starts this long after the first
    std::optional<std::size_t> first_breaks_at;
};

void PrintTo(const StaggerCase& tested, std::ostream* out) {
    *out << tested.name;
}

class StaggeredDownloads : public Transfers, public ::testing::WithParamInterface<StaggerCase> {};

// The second download waits for the first and then does its own transfer from
// what the first left: a target already replaced (it starts from its first
// byte) or a partial file (it asks for the rest).
TEST_P(StaggeredDownloads, BothAnswerAndTheTargetIsTheServersFile) {
    const auto& tested = GetParam();
    const auto body = body_of(1000000);
    ChangingResource resource{Resource{.body = body, .etag = v1, .pause = 10ms}};
    resource.stop_first_at(tested.first_breaks_at);
    LoopbackServer server{Transport::plain, resource.responder()};
    auto url = server.origin() + "/runtime.zip";
    auto target = directory_ / "runtime.zip";
    write_text(target, "old runtime");

    struct Run {
        std::expected<int, std::string> answer;
        std::vector<std::uint64_t> events;
    };
    Run first, second;
    auto start = [&](Run& run) {
        return std::thread{[&] {
            run.answer = commands::download(url, target.string(), client_,
                                            [&](std::uint64_t percent) { run.events.push_back(percent); });
        }};
    };
    auto first_thread = start(first);
    std::this_thread::sleep_for(tested.second_after);
    auto second_thread = start(second);
    first_thread.join();
    second_thread.join();

    if (tested.first_breaks_at) {
        EXPECT_EQ(first.answer, std::unexpected(std::string{"Error while downloading file"}));
    } else {
        EXPECT_EQ(first.answer, 1);
        ASSERT_FALSE(first.events.empty());
        EXPECT_EQ(first.events.back(), 100u);
    }
    EXPECT_EQ(second.answer, 1);
    EXPECT_TRUE(read_text(target) == body) << "the target is not the server's file";
    EXPECT_EQ(std::distance(fs::directory_iterator{directory_}, {}), 1) << "no partial file is left";
    expect_well_formed(first.events);
    expect_rising(second.events);
    ASSERT_FALSE(second.events.empty());
    EXPECT_EQ(second.events.back(), 100u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].field("Range"), std::nullopt);
    if (tested.first_breaks_at) {
        EXPECT_EQ(requests[1].field("Range"), "bytes=" + std::to_string(*tested.first_breaks_at) + "-");
    } else {
        EXPECT_EQ(requests[1].field("Range"), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StaggeredDownloads,
                         ::testing::Values(StaggerCase{"SecondAtOnce", 0ms, {}}, StaggerCase{"SecondMidway", 300ms, {}},
                                           StaggerCase{"FirstBreaksOffSecondResumes", 100ms, 491520}),
                         [](const auto& info) { return std::string{info.param.name}; });

// ---- TLS and HTTP/2 ----------------------------------------------------------------

TEST_F(Transfers, TlsOffersH2BeforeHttp1) {
    LoopbackServer server{Transport::tls, serve_routes};
    ASSERT_EQ(download(server.origin() + "/one", (directory_ / "a").string()), 1);
    EXPECT_EQ(server.offered_alpn(), std::string("\x02h2\x08http/1.1", 12));
}

TEST_F(Transfers, Http2WhenTheServerChoosesIt) {
    auto body = body_of(300000);
    LoopbackServer server{Transport::tls_h2, serve_routes, {200, body}};
    auto path = directory_ / "h2.bin";

    ASSERT_EQ(download(server.origin() + "/file.jar", path.string()), 1);

    EXPECT_EQ(server.h2_streams(), 1);
    EXPECT_EQ(read_text(path), body);
    expect_well_formed(events_);
    EXPECT_EQ(events_.back(), 100u);
    EXPECT_EQ(checkfilesize(server.origin() + "/file.jar", client_), "300000");
}

TEST_F(Transfers, Http2ErrorStatusFails) {
    LoopbackServer server{Transport::tls_h2, serve_routes, {404, "gone"}};
    auto url = server.origin() + "/file.jar";
    auto path = directory_ / "kept.bin";
    write_text(path, "keep");

    EXPECT_EQ(download(url, path.string()), std::unexpected("Failed to GET from '" + url + "': HTTP 404"));
    EXPECT_EQ(checkfilesize(url, client_), std::unexpected("Failed to GET from '" + url + "': HTTP 404"));
    EXPECT_EQ(read_text(path), "keep");
    EXPECT_TRUE(events_.empty());
}

// A download that starts on https is redirected only to https addresses;
// plain http may lead to https.
TEST_F(Transfers, HttpsIsRedirectedOnlyToHttps) {
    LoopbackServer plain{Transport::plain, serve_routes};
    LoopbackServer secure{Transport::tls, [&](LoopbackServer& self, Connection& connection, const Request& request) {
                              if (request.path() == "/downgrade")
                                  connection.send(
                                      head(302, "Location: " + plain.origin() + "/one\r\nContent-Length: 0\r\n"));
                              else
                                  serve_routes(self, connection, request);
                          }};
    auto url = secure.origin() + "/downgrade";
    auto path = directory_ / "kept.bin";
    write_text(path, "keep");
    auto refusal = "Failed to GET from '" + url + "': refused the redirect from '" + url + "' to '" + plain.origin() +
                   "/one': an HTTPS request is redirected only to HTTPS";

    EXPECT_EQ(download(url, path.string()), std::unexpected(refusal));
    EXPECT_EQ(checkfilesize(url, client_), std::unexpected(refusal));
    EXPECT_EQ(read_text(path), "keep");
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(plain.requests().empty());

    LoopbackServer upgrade{Transport::plain, [&](LoopbackServer&, Connection& connection, const Request&) {
                               connection.send(
                                   head(302, "Location: " + secure.origin() + "/one\r\nContent-Length: 0\r\n"));
                           }};
    EXPECT_EQ(download(upgrade.origin() + "/upgrade", path.string()), 1);
    EXPECT_EQ(read_text(path), "hello");
}

// The server's chain leads to the local CA, which the client is not given. The
// system store is pointed at that CA too, and must not be consulted.
TEST_F(Transfers, OnlyTheGivenRootsAreTrusted) {
    LoopbackServer server{Transport::tls, serve_routes};
    client_.roots_pem = read_text("/etc/ssl/certs/ca-certificates.crt");
    ::setenv("SSL_CERT_FILE", (fs::path{ARDOVANE_LOCAL_PKI} / "ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", ARDOVANE_LOCAL_PKI, 1);
    auto url = server.origin() + "/one";
    auto path = directory_ / "kept.bin";
    write_text(path, "keep");

    auto answer = download(url, path.string());
    auto length = checkfilesize(url, client_);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");

    EXPECT_EQ(answer, std::unexpected("Failed to GET from '" + url + "'"));
    EXPECT_EQ(length, std::unexpected("Failed to GET from '" + url + "'"));
    EXPECT_EQ(read_text(path), "keep");
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(server.requests().empty());
}

// ---- checkfilesize ------------------------------------------------------------------

struct LengthCase {
    const char* name;
    const char* target;
    std::expected<std::string, std::string> answer; // "{url}" filled in
};

void PrintTo(const LengthCase& tested, std::ostream* out) {
    *out << tested.name;
}

class LengthCases : public Transfers, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(LengthCases, AnswersAnnouncedLength) {
    const auto& tested = GetParam();
    LoopbackServer server{Transport::plain, serve_routes};
    auto url = server.origin() + tested.target;

    auto answer = checkfilesize(url, client_);

    if (tested.answer) {
        EXPECT_EQ(answer, tested.answer);
    } else {
        EXPECT_EQ(answer, std::unexpected(replace_all(tested.answer.error(), "{url}", url)));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LengthCases,
                         ::testing::Values(LengthCase{"Zero", "/empty", "0"}, LengthCase{"Five", "/one", "5"},
                                           // Only the head is waited for: the body never comes and is not awaited.
                                           LengthCase{"HeadOnlyOfLargeBody", "/head-then-stall", "1073741824"},
                                           LengthCase{"AfterTenRedirects", "/redirect/10", "4"},
                                           LengthCase{"ElevenRedirects", "/redirect/11", std::unexpected(get_failed)},
                                           LengthCase{"NotFound", "/404", std::unexpected(get_failed + ": HTTP 404")},
                                           LengthCase{"ServerError", "/500",
                                                      std::unexpected(get_failed + ": HTTP 500")},
                                           LengthCase{"Chunked", "/chunked", std::unexpected(no_length)},
                                           LengthCase{"StallBeforeHead", "/stall-head", std::unexpected(get_failed)}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(Transfers, CheckFileSizeRejectsEmptyUrl) {
    EXPECT_EQ(checkfilesize("", client_), std::unexpected(std::string{"Failed to GET from ''"}));
}

// ---- proxies ---------------------------------------------------------------------

struct ProxyUse {
    const char* name;
    const char* scheme;
    std::vector<std::pair<const char*, const char*>> environment; // "{proxy}" filled in
    const char* proxy_saw;                                        // the request target the proxy received; empty: none
};

void PrintTo(const ProxyUse& tested, std::ostream* out) {
    *out << tested.name;
}

class ProxyUses : public Transfers, public ::testing::WithParamInterface<ProxyUse> {};

// The loopback server plays the proxy for a target on which nothing listens:
// a plain download works only through the proxy. For https the proxy refuses
// the tunnel, so only its CONNECT request shows that it was asked.
TEST_P(ProxyUses, GoesThroughTheProxyFromTheEnvironment) {
    const auto& tested = GetParam();
    LoopbackServer proxy{Transport::plain, [](LoopbackServer& server, Connection& connection, const Request& request) {
                             if (request.head.starts_with("CONNECT "))
                                 connection.send(length_head(403, 0));
                             else
                                 serve_routes(server, connection, request);
                         }};
    for (auto [name, value] : tested.environment)
        ::setenv(name, replace_all(value, "{proxy}", proxy.origin()).c_str(), 1);
    auto authority = "127.0.0.1:" + std::to_string(ardovane::testing::closed_port());
    auto url = std::string{tested.scheme} + "://" + authority + "/one";

    auto answer = download(url, (directory_ / "a").string());
    clear_proxy_environment();

    auto requests = proxy.requests();
    std::string expected_target = replace_all(replace_all(tested.proxy_saw, "{url}", url), "{authority}", authority);
    if (expected_target.empty()) {
        EXPECT_TRUE(requests.empty());
    } else {
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, expected_target);
    }
    bool delivered = tested.scheme == std::string{"http"} && !expected_target.empty();
    if (delivered) {
        EXPECT_EQ(answer, 1);
    } else {
        EXPECT_EQ(answer, std::unexpected("Failed to GET from '" + url + "'"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Environment, ProxyUses,
    ::testing::Values(
        ProxyUse{"UpperCase", "http", {{"HTTP_PROXY", "{proxy}"}}, "{url}"},
        ProxyUse{"LowerCase", "http", {{"http_proxy", "{proxy}"}}, "{url}"},
        ProxyUse{"IgnoredUnderRequestMethod", "http", {{"HTTP_PROXY", "{proxy}"}, {"REQUEST_METHOD", "GET"}}, ""},
        ProxyUse{"HostInNoProxy", "http", {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "127.0.0.1"}}, ""},
        ProxyUse{"AllProxyNotRead", "http", {{"ALL_PROXY", "{proxy}"}}, ""},
        ProxyUse{"HttpsProxyNotForHttp", "http", {{"HTTPS_PROXY", "{proxy}"}}, ""},
        ProxyUse{"HttpsTunnel", "https", {{"HTTPS_PROXY", "{proxy}"}}, "{authority}"},
        ProxyUse{"HttpsTunnelUnderRequestMethod",
                 "https",
                 {{"https_proxy", "{proxy}"}, {"REQUEST_METHOD", "GET"}},
                 "{authority}"},
        ProxyUse{"HttpProxyNotForHttps", "https", {{"HTTP_PROXY", "{proxy}"}}, ""}),
    [](const auto& info) { return std::string{info.param.name}; });

} // namespace
} // namespace ardovane::commands
