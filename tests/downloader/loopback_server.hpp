#pragma once
// A loopback HTTP server that runs inside the test process. A responder
// writes each answer by hand, so a test can announce lengths it never sends,
// stall, or close early. Transports: plain TCP, TLS offering only http/1.1,
// and TLS offering h2 first (served with libnghttp2: every stream gets the
// fixed reply, and the connection stays open until the client ends it).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace ardovane::testing {

class Connection {
public:
    Connection(int descriptor, SSL* tls);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool send(std::string_view bytes);
    std::optional<std::string> read_head(); // up to and including the blank line
    int receive(char* buffer, int size);    // as recv/SSL_read: <= 0 ends

private:
    int descriptor_;
    SSL* tls_;
};

struct Request {
    std::string head;
    std::string target;       // path and query; absolute-form targets keep their origin
    std::string path() const; // target without scheme and authority
    // The value of a request header field (name case-insensitive), if sent.
    std::optional<std::string> field(std::string_view name) const;
};

enum class Transport { plain, tls, tls_h2 };

struct FixedReply {
    int status = 200;
    std::string body;
};

class LoopbackServer {
public:
    using Responder = std::function<void(LoopbackServer&, Connection&, const Request&)>;

    LoopbackServer(Transport transport, Responder responder, FixedReply h2_reply = {});
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer();

    std::uint16_t port() const { return port_; }
    std::string origin() const; // "http://127.0.0.1:<port>" or "https://..."

    // Blocks a responder until the server is being stopped.
    void stall();

    std::vector<Request> requests() const;
    std::string offered_alpn() const; // the client's last ALPN list, wire format
    int h2_streams() const;
    int connections() const;      // accepted so far
    int resumed_sessions() const; // TLS handshakes that resumed an earlier session

private:
    void accept_loop();
    void serve(int descriptor);
    void serve_h2(Connection& connection, SSL* tls);
    static int select_protocol(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                               unsigned int in_size, void* self);

    Transport transport_;
    Responder responder_;
    FixedReply h2_reply_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::set<int> open_descriptors_;
    std::vector<Request> requests_;
    std::string offered_alpn_;
    int h2_streams_ = 0;
    int connections_ = 0;
    int resumed_sessions_ = 0;
};

// A file as a static file server serves it: with its validators, and a
// request "Range: bytes=N-" whose If-Range names the current validator is
// answered with 206 and the rest; any other request gets the whole body.
// `stop_at` ends the body early, after that many bytes of the file: the
// connection closes, or the responder stalls.
struct Resource {
    std::string body;
    std::string etag;          // sent as is when not empty (W/"..." for a weak one)
    std::string last_modified; // sent when not empty, with the current Date
    std::optional<std::size_t> stop_at;
    bool stall = false;                             // at `stop_at`, stall instead of closing
    bool range_refused = false;                     // answer every range with 416
    std::optional<std::uint64_t> wrong_range_start; // a 206 that starts elsewhere
    bool if_range_ignored = false;                  // a range is served whatever If-Range names
    std::chrono::milliseconds pause{0};             // between pieces of 16384 bytes
};

void serve_resource(LoopbackServer& server, Connection& connection, const Request& request, const Resource& resource);

// A port on 127.0.0.1 on which nothing listens.
std::uint16_t closed_port();

} // namespace ardovane::testing
