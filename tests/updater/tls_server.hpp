#pragma once
// A loopback HTTPS server for the updater tests: one thread, one connection
// at a time, answers by path from a table of replies. The same port answers
// plain HTTP as well, so that a client that leaves HTTPS would be served.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ardovane::updater::testing {

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names in lower case
    bool tls = true;                            // false: it came as plain HTTP
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool gzip = false;          // body sent with Content-Encoding: gzip
    bool chunked = false;       // no Content-Length, chunked transfer coding
    std::string content_length; // sent as given instead of the real length when set
    // When set, the body goes out `piece` bytes at a time with this pause
    // before each piece: a slow or hostile server. The reply ends early when
    // the client has gone.
    std::chrono::milliseconds pause{0};
    std::size_t piece = 1;
};

class TlsServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    // Listens on 127.0.0.1 with an ephemeral port.
    TlsServer(const std::string& certificate_file, const std::string& key_file);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    void route(const std::string& path, Reply reply);
    void route(const std::string& path, Handler handler);

    std::uint16_t port() const { return port_; }
    std::string origin() const;       // "https://localhost:<port>"
    std::string plain_origin() const; // "http://localhost:<port>"
    std::vector<Request> requests() const;

private:
    void serve();
    void answer(int connection);

    void* context_ = nullptr; // SSL_CTX
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<Request> requests_;
    std::thread thread_;
};

} // namespace ardovane::updater::testing
