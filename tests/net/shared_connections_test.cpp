// The process's connections: requests of one origin and one TLS setting share
// a connection and resume TLS sessions; any other request gets its own.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "commands/network.hpp"
#include "downloader/loopback_server.hpp"
#include "downloader/stream_to_file.hpp"
#include "net/http_client.hpp"
#include "net/transfer_client.hpp"

namespace ardovane {
namespace {

using testing::Connection;
using testing::LoopbackServer;
using testing::Request;
using testing::Transport;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream stream{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{stream}, {}};
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

std::string local_roots() {
    return read_text(fs::path{ARDOVANE_LOCAL_PKI} / "roots.pem");
}

downloader::ClientSettings transfer_settings(std::string roots) {
    return downloader::ClientSettings{.roots_pem = std::move(roots)};
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// A whole GET through a transfer client; the status, or 0 when none came.
long transfer_get(const downloader::ClientSettings& settings, const std::string& url) {
    auto client = downloader::make_transfer_client(settings, url);
    if (!client)
        return 0;
    curl_easy_setopt(client->easy.get(), CURLOPT_WRITEFUNCTION, discard_body);
    if (curl_easy_perform(client->easy.get()) != CURLE_OK)
        return 0;
    long status = 0;
    curl_easy_getinfo(client->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

long update_get(const updater::CertificateStore& store, const std::string& url) {
    auto response = updater::UpdateClient(store, updater::user_agent("3.4.1")).get(url, "application/json");
    return response ? response->status : 0;
}

void answer_and_close(LoopbackServer&, Connection& connection, const Request&) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

TEST(SharedConnections, OneOriginsRequestsGoOverOneConnection) {
    const std::string body = "{\"version\":\"3.4.1\"}";
    LoopbackServer server{Transport::tls_h2, {}, {200, body}};
    auto url = server.origin() + "/update/linux/3.4.1";
    updater::CertificateStore loader_roots{.file = {}, .directory = {}, .roots_pem = local_roots()};

    // The update check, a signature, a size probe and another signature, as
    // a start makes them one after another.
    EXPECT_EQ(update_get(loader_roots, url), 200);
    EXPECT_EQ(transfer_get(transfer_settings(local_roots()), server.origin() + "/runtime.tar.gz.minisig"), 200);
    auto length = downloader::remote_length(transfer_settings(local_roots()), server.origin() + "/launcher.jar");
    EXPECT_EQ(length, body.size());
    EXPECT_EQ(transfer_get(transfer_settings(local_roots()), server.origin() + "/launcher.jar.minisig"), 200);

    EXPECT_EQ(server.h2_streams(), 4);
    EXPECT_EQ(server.connections(), 1);
}

// The jar's size probe and the signature asked beside it go out together on
// the connection the update check opened, as two streams of it.
TEST(SharedConnections, TheProbeAndTheSignatureBesideItShareTheConnection) {
    LoopbackServer server{Transport::tls_h2, {}, {200, "{}"}};
    updater::CertificateStore loader_roots{.file = {}, .directory = {}, .roots_pem = local_roots()};
    EXPECT_EQ(update_get(loader_roots, server.origin() + "/update/linux/3.4.1"), 200);

    commands::DownloadSignatures signatures{
        .required = true, .keys = trimmed(read_text(fs::path{ARDOVANE_LOCAL_PKI} / "minisign.pub.b64"))};
    EXPECT_EQ(commands::checkfilesize(server.origin() + "/launcher.jar", transfer_settings(local_roots()), signatures),
              "2");

    EXPECT_EQ(server.h2_streams(), 3);
    EXPECT_EQ(server.connections(), 1);
}

TEST(SharedConnections, ANewConnectionResumesTheTlsSession) {
    LoopbackServer server{Transport::tls, answer_and_close};

    EXPECT_EQ(transfer_get(transfer_settings(local_roots()), server.origin() + "/first"), 200);
    EXPECT_EQ(transfer_get(transfer_settings(local_roots()), server.origin() + "/second"), 200);

    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.resumed_sessions(), 1);
}

// After a request over the shared connection, a request that differs in
// origin or in TLS setting must not ride on it.
TEST(SharedConnections, ARequestOfAnotherOriginOrTrustGetsItsOwnConnection) {
    struct Case {
        const char* name;
        bool other_origin;
        std::function<long(const std::string& url)> request;
        long status;
    };
    std::string system_roots = read_text("/etc/ssl/certs/ca-certificates.crt");
    updater::CertificateStore local_file{
        .file = fs::path{ARDOVANE_LOCAL_PKI} / "ca.pem", .directory = ARDOVANE_LOCAL_PKI, .roots_pem = {}};
    Case cases[] = {
        {"another origin", true,
         [](const std::string& url) { return transfer_get(transfer_settings(local_roots()), url); }, 200},
        // Roots that do not hold the server's CA: refused, though a verified
        // connection to the same origin is open.
        {"roots without the server's CA", false,
         [&](const std::string& url) { return transfer_get(transfer_settings(system_roots), url); }, 0},
        {"update client on a store file", false, [&](const std::string& url) { return update_get(local_file, url); },
         200},
    };
    for (const auto& tested : cases) {
        SCOPED_TRACE(tested.name);
        LoopbackServer first{Transport::tls_h2, {}, {200, "{}"}};
        LoopbackServer other{Transport::tls_h2, {}, {200, "{}"}};
        ASSERT_EQ(transfer_get(transfer_settings(local_roots()), first.origin() + "/a"), 200);

        auto& target = tested.other_origin ? other : first;
        EXPECT_EQ(tested.request(target.origin() + "/b"), tested.status);

        EXPECT_EQ(first.h2_streams(), tested.other_origin || tested.status == 0 ? 1 : 2);
        EXPECT_EQ(first.connections(), tested.other_origin ? 1 : 2);
        EXPECT_EQ(other.connections(), tested.other_origin ? 1 : 0);
    }
}

// A kept connection outlives its request: the launcher and the waiter that
// takes over the process must not inherit it.
TEST(SharedConnections, AKeptConnectionIsNotInherited) {
    LoopbackServer server{Transport::tls_h2, {}, {200, "{}"}};
    auto client = downloader::make_transfer_client(transfer_settings(local_roots()), server.origin() + "/a");
    ASSERT_TRUE(client) << client.error();
    curl_easy_setopt(client->easy.get(), CURLOPT_WRITEFUNCTION, discard_body);
    ASSERT_EQ(curl_easy_perform(client->easy.get()), CURLE_OK);

    curl_socket_t socket = CURL_SOCKET_BAD;
    curl_easy_getinfo(client->easy.get(), CURLINFO_ACTIVESOCKET, &socket);
    ASSERT_NE(socket, CURL_SOCKET_BAD);
    EXPECT_TRUE(fcntl(socket, F_GETFD) & FD_CLOEXEC);
}

} // namespace
} // namespace ardovane
