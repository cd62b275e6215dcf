// Servers that misbehave on purpose: each network reader must end with its
// text within its limits. The transfer commands run with short limits (2 s to
// connect, 1 s without a byte); the update client has its fixed 30 s limits,
// so it meets only the faults that end without waiting for them.
#include "commands/network.hpp"
#include "downloader/loopback_server.hpp"
#include "net/http_client.hpp"
#include "release/check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using ardovane::testing::Connection;
using ardovane::testing::LoopbackServer;
using ardovane::testing::Request;
using ardovane::testing::Transport;

namespace {

// The reason phrase is the fixed word "Status" whatever the number. Each entry in `fields` has to
// bring its own "\r\n", because the Connection line and the blank line that ends the head are put
// straight after it.
std::string head(int status, const std::string& fields) {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + fields + "Connection: close\r\n\r\n";
}

// The declared length is independent of what is sent afterwards. Several faults below consist of
// just that difference.
std::string length_head(std::uint64_t length) {
    return head(200, "Content-Length: " + std::to_string(length) + "\r\n");
}

// One way of misbehaving, whatever the request's path.
using Fault = std::function<void(LoopbackServer&, Connection&, const Request&)>;

// No byte of an answer is sent first, so the client has not even a status line when its limit runs
// out.
void stall(LoopbackServer& server, Connection&, const Request&) {
    server.stall();
}

// The gaps are 600 ms, below the 1000 ms idle limit, but the whole body takes about 1800 ms. It
// arrives only if the limit starts anew with each byte; a limit on the total time would fail here.
void trickle(LoopbackServer&, Connection& connection, const Request&) {
    connection.send(length_head(3));
    for (char byte : std::string("abc")) {
        std::this_thread::sleep_for(600ms);
        connection.send(std::string(1, byte));
    }
}

// Returns after 100 of the 1000 declared bytes, which leaves the body 900 short.
void close_mid_body(LoopbackServer&, Connection& connection, const Request&) {
    connection.send(length_head(1000) + std::string(100, 'x'));
}

// The length does not fit in 32 bits, so checkfilesize also has to carry the number through
// unshortened. The body is just 9 bytes.
void length_far_larger(LoopbackServer&, Connection& connection, const Request&) {
    connection.send(length_head(1000000000000) + "only this");
}

// The same head and 9 bytes, but the handler stalls before it returns: the download has to end by
// the client's idle limit and not by the end of the connection.
void length_far_larger_then_stall(LoopbackServer& server, Connection& connection, const Request&) {
    connection.send(length_head(1000000000000) + "only this");
    server.stall();
}

// Location names the path just requested, so following it leads to the same answer again. It ends
// only when the client stops following.
void redirect_loop(LoopbackServer&, Connection& connection, const Request& request) {
    connection.send(head(302, "Location: " + request.path() + "\r\nContent-Length: 0\r\n"));
}

void garbage(LoopbackServer&, Connection& connection, const Request&) {
    // The array's size counts the terminating NUL, which "- 1" leaves out. The view gets its
    // length explicitly, so the bytes are sent as they stand.
    static constexpr char bytes[] = "\x16\x03\x01 this is not HTTP at all\r\n\r\n\xff\xfe";
    connection.send(std::string_view(bytes, sizeof bytes - 1));
}

// One fault with what both transfer commands make of it. The two can differ: a head that arrives
// in full is enough for the size, while the download also needs the body.
struct TransferCase {
    const char* name;
    Fault fault;
    // "{url}" stands for the requested URL; empty: success expected.
    std::string download_error;
    std::string length; // checkfilesize's answer, or its error text
    // Value and error are both strings, so the text alone would not show which side of the result
    // is meant.
    bool length_is_error;
};

// Expected when no usable answer head arrives or the redirects never end. Once the head is
// accepted and the body breaks off, the text is `broken_body`, which does not name the URL.
const std::string get_failed = "Failed to GET from '{url}'";
const std::string broken_body = "Error while downloading file";

// The server's origin is known only once it runs, so the table holds a placeholder that is filled
// in here.
std::string with_url(std::string text, const std::string& url) {
    // Replaces the first placeholder only; 5 is the length of "{url}". A text without one, such as
    // `broken_body`, comes back unchanged.
    if (auto at = text.find("{url}"); at != std::string::npos)
        text.replace(at, 5, url);
    return text;
}

class TransferFaults : public ::testing::TestWithParam<TransferCase> {
protected:
    // The idle limit has to stay above the 600 ms gaps of `trickle`, or that case would no longer
    // succeed.
    ardovane::downloader::ClientSettings client{.roots_pem = "", .connect_timeout = 2000ms, .idle_timeout = 1000ms};
    // The process id keeps test processes that run side by side out of each other's files.
    std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("ardovane-faults-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(directory); }
    // Also removes what a broken-off download may have left, so the next case starts with an empty
    // directory.
    void TearDown() override { std::filesystem::remove_all(directory); }
};

// Both commands meet the same server one after the other, so the fault has to work for more than
// one request.
TEST_P(TransferFaults, EachCommandEndsWithItsText) {
    const auto& fault = GetParam();
    LoopbackServer server{Transport::plain, fault.fault};
    std::string url = server.origin() + "/launcher.jar";
    auto path = (directory / "launcher.jar").string();

    auto downloaded = ardovane::commands::download(url, path, client, [](std::uint64_t) {});
    // An empty text marks success. The ASSERT must come before the value is read, since reading it
    // from a failed result is undefined.
    if (fault.download_error.empty()) {
        ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
        // Success is answered with 1, not with the byte count: the trickled body has 3 bytes.
        EXPECT_EQ(*downloaded, 1);
    } else {
        EXPECT_EQ(downloaded, std::unexpected(with_url(fault.download_error, url)));
    }

    // Asked even after a failed download. The answer is the declared length, not the bytes
    // received: ClosesMidBody gives "1000" although only 100 are sent.
    auto length = ardovane::commands::checkfilesize(url, client);
    if (fault.length_is_error)
        EXPECT_EQ(length, std::unexpected(with_url(fault.length, url)));
    else
        EXPECT_EQ(length, fault.length);
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Server, TransferFaults,
    ::testing::Values(TransferCase{"Stalls", stall, get_failed, get_failed, true},
                      TransferCase{"TricklesOneByteAtATime", trickle, "", "3", false},
                      TransferCase{"ClosesMidBody", close_mid_body, broken_body, "1000", false},
                      TransferCase{"LengthFarLargerThenCloses", length_far_larger, broken_body, "1000000000000", false},
                      TransferCase{"LengthFarLargerThenStalls", length_far_larger_then_stall, broken_body,
                                   "1000000000000", false},
                      TransferCase{"RedirectsInALoop", redirect_loop, get_failed, get_failed, true},
                      TransferCase{"AnswersGarbage", garbage, get_failed, get_failed, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST beside the parameterised suite, which is registered as "Server/TransferFaults". It
// has none of the fixture's members and so sets up its own client and path.
TEST(TransferFaults, TrickledBodyArrivesWhole) {
    LoopbackServer server{Transport::plain, trickle};
    ardovane::downloader::ClientSettings client{.roots_pem = "", .connect_timeout = 2000ms, .idle_timeout = 1000ms};
    auto path = std::filesystem::temp_directory_path() / ("ardovane-trickle-" + std::to_string(::getpid()));
    ASSERT_TRUE(ardovane::commands::download(server.origin() + "/a", path.string(), client, [](std::uint64_t) {}));
    std::ifstream file(path);
    // The empty braces make the end-of-stream iterator, so the whole file is read.
    std::string content((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(content, "abc");
    std::filesystem::remove(path);
}

// The update client: the faults that end by themselves end the request with
// the HTTP layer's text, and a check that meets them ends with its own.
struct UpdateCase {
    // No expected text is stored, because the check ends with the same one for each fault in the
    // table.
    const char* name;
    Fault fault;
};

class UpdateFaults : public ::testing::TestWithParam<UpdateCase> {};

// Meets each fault twice: first with a bare request, then through the whole check, which replaces
// the request's error with its own.
TEST_P(UpdateFaults, RequestFailsAndCheckEndsWithItsText) {
    LoopbackServer server{Transport::plain, GetParam().fault};
    ardovane::updater::UpdateClient client({std::string(ardovane::updater::default_certificate_file),
                                            std::string(ardovane::updater::default_certificate_directory)},
                                           ardovane::updater::user_agent("3.4.1"));
    auto response = client.get(server.origin() + "/update/linux/3.4.1", "application/json");
    ASSERT_FALSE(response.has_value());
    // Only the presence of a text is checked here; the exact wording is compared for the check
    // below.
    EXPECT_FALSE(response.error().empty());

    // The check gets this server as its only endpoint, so no other one can answer in its place.
    ardovane::updater::CheckSettings settings{
        .endpoints = {ardovane::updater::update_endpoint(server.origin())},
        .current = *ardovane::updater::parse_version("3.4.1"),
        .certificates = {std::string(ardovane::updater::default_certificate_file),
                         std::string(ardovane::updater::default_certificate_directory)},
        .appimage = std::nullopt,
        .executable = std::filesystem::path("/usr/bin"),
    };
    auto checked = ardovane::updater::check_for_update(settings);
    EXPECT_EQ(checked, std::unexpected(std::string("Could not fetch a valid release JSON from the remote")));
}

// The two stalling faults are left out because they would last until the 30 s limit. `trickle` is
// left out because it succeeds.
INSTANTIATE_TEST_SUITE_P(Server, UpdateFaults,
                         ::testing::Values(UpdateCase{"ClosesMidBody", close_mid_body},
                                           UpdateCase{"LengthFarLargerThenCloses", length_far_larger},
                                           UpdateCase{"RedirectsInALoop", redirect_loop},
                                           UpdateCase{"AnswersGarbage", garbage}),
                         [](const auto& info) { return std::string(info.param.name); });

// The slow but complete answer must be accepted. Its length is taken from the body, so head and
// body agree.
TEST(UpdateFaults, TrickledAnswerIsRead) {
    LoopbackServer server{Transport::plain, [](LoopbackServer&, Connection& connection, const Request&) {
                              std::string body = R"({"version":"3.4.0","url":"http://127.0.0.1/p","signature":"s"})";
                              connection.send(length_head(body.size()));
                              // The 62 bytes go out in four pieces starting at 0, 16, 32 and 48.
                              // The last has 14 bytes, as substr stops at the end of the text.
                              for (std::size_t at = 0; at < body.size(); at += 16) {
                                  std::this_thread::sleep_for(100ms);
                                  connection.send(body.substr(at, 16));
                              }
                          }};
    ardovane::updater::UpdateClient client({std::string(ardovane::updater::default_certificate_file),
                                            std::string(ardovane::updater::default_certificate_directory)},
                                           ardovane::updater::user_agent("3.4.1"));
    auto response = client.get(server.origin() + "/update/linux/3.4.1", "application/json");
    ASSERT_TRUE(response.has_value()) << response.error();
    // Only the request is tested, so the version in the body is not compared with the running one.
    EXPECT_EQ(response->status, 200);
}

} // namespace

namespace {

// A server that never answers: the update client's own 30 s read limit ends
// the check (the one slow case of this file).
TEST(UpdateFaults, StallEndsTheCheckAtTheReadLimit) {
    LoopbackServer server{Transport::plain, stall};
    ardovane::updater::CheckSettings settings{
        .endpoints = {ardovane::updater::update_endpoint(server.origin())},
        .current = *ardovane::updater::parse_version("3.4.1"),
        .certificates = {std::string(ardovane::updater::default_certificate_file),
                         std::string(ardovane::updater::default_certificate_directory)},
        .appimage = std::nullopt,
        .executable = std::filesystem::path("/usr/bin"),
    };
    // The same text as for the faults that end by themselves: the caller cannot tell a timeout
    // from a broken answer by it.
    EXPECT_EQ(ardovane::updater::check_for_update(settings),
              std::unexpected(std::string("Could not fetch a valid release JSON from the remote")));
}

} // namespace
