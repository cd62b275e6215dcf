#pragma once
// The update client: the HTTP settings shared by the update check and the
// package download.
//
// - TLS 1.2 or 1.3 through OpenSSL, peer and host name verified against the
//   certificate store below; HTTP/2 when the server offers it, else HTTP/1.1
//   with keep-alive: connections and TLS sessions are the process's
//   (shared_connections.hpp), shared with the transfer client where the
//   store is the loader's own roots;
// - redirects 301, 302, 303, 307 and 308 followed, at most 5 (a sixth fails);
//   from an https address only to https addresses;
// - 30 s to connect, 30 s without data fails a read; the request's
//   TransferLimits bound it as a whole (a total time, a minimum speed over a
//   window, a deadline shared with other requests);
// - "Accept-Encoding: gzip, deflate" asked for and decoded, the User-Agent
//   "ArdovaneUpdater/<version>", Accept as the request says.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/origins.hpp"

namespace ardovane::updater {

inline constexpr std::string_view default_certificate_file = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::string_view default_certificate_directory = "/etc/ssl/certs";

struct CertificateStore {
    std::string file;
    std::string directory;
    std::string roots_pem; // when set, the only trust anchors (file and directory unused)
};

// The certificate store named by SSL_CERT_FILE and SSL_CERT_DIR, each
// replaced by the default above when unset or empty. When the player names
// neither and `built_in_roots` is given, those roots instead: the anchors
// every download of the loader trusts, so that the update requests and the
// downloads share their connections. The environment is only read: the
// programs the loader starts see it as the player set it.
CertificateStore certificate_store_from_environment(std::string_view built_in_roots = {});

// "ArdovaneUpdater/3.4.1" for version 3.4.1.
std::string user_agent(std::string_view version);

// The lower-case scheme of an absolute URL ("https"), or "" when the text is
// no absolute URL.
std::string url_scheme(std::string_view url);

// Bounds of one request, its redirects included. A limit past which the
// transfer is ended makes the request fail with a text that says so.
struct TransferLimits {
    // From the first request to the end of the last body.
    std::optional<std::chrono::milliseconds> total;
    // Fails once fewer than `window_bytes` arrived in the last `window`
    // (no check while less than one window has passed; a zero window: none).
    std::chrono::milliseconds window{0};
    std::uint64_t window_bytes = 0;
    // The end of a budget that several requests share (the whole update
    // install): past it the request fails with `deadline_text`.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::string deadline_text;
};

// The minimum speed of every update transfer: fewer than `bytes_per_second`
// on average over `time` ends it.
struct MinimumSpeed {
    std::uint64_t bytes_per_second = 1024;
    std::chrono::seconds time{60};
};

// `limits` with the minimum speed as its window, unless it has a stricter one.
TransferLimits with_minimum_speed(TransferLimits limits, const MinimumSpeed& speed);

// The standard reason phrase of an HTTP status ("Not Found"), or "".
std::string_view reason_phrase(long status);

struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length; // absent, or not a number: unknown
    std::string content_encoding;                // as the server names it, trimmed; "" when absent
};

struct Response {
    long status = 0;
    std::string body; // decoded as Content-Encoding says
};

class UpdateClient {
public:
    // Called once with the final response's head, before its body. An
    // error stops the transfer and becomes the request's error.
    using HeadHandler = std::function<std::expected<void, std::string>(const ResponseHead&)>;
    // Called with each piece of the decoded body, at most 16384 bytes.
    using ChunkHandler = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

    static constexpr std::size_t chunk_limit = 16384;

    // `origins`, when given, may answer a URL on the first of them
    // (net/origins.hpp); the texts keep naming the URL as asked.
    UpdateClient(CertificateStore store, std::string agent, std::shared_ptr<const net::Origins> origins = nullptr);

    // GET with the whole body read; a body past `max_body_bytes` (decoded)
    // fails the request.
    std::expected<Response, std::string> get(const std::string& url, std::string_view accept,
                                             const TransferLimits& limits = {},
                                             std::size_t max_body_bytes = SIZE_MAX) const;

    // How a streamed body may come: gzip or deflate, decoded, or only as
    // the file itself ("Accept-Encoding: identity", nothing decoded), so
    // that a small compressed answer cannot inflate in the loader.
    enum class Coding { decoded, identity };

    // GET with the body handed on piece by piece.
    std::expected<ResponseHead, std::string> stream(const std::string& url, std::string_view accept,
                                                    const TransferLimits& limits, const HeadHandler& on_head,
                                                    const ChunkHandler& on_chunk,
                                                    Coding coding = Coding::decoded) const;

    // GET of the bytes [first, end) of `url` with a Range header, without
    // content coding. A server that serves the range answers 206 with
    // exactly those bytes; whether it did is the head handler's to judge.
    std::expected<ResponseHead, std::string> stream_range(const std::string& url, std::uint64_t first,
                                                          std::uint64_t end, const TransferLimits& limits,
                                                          const HeadHandler& on_head,
                                                          const ChunkHandler& on_chunk) const;

private:
    std::expected<ResponseHead, std::string> stream_request(const std::string& url, std::string_view accept,
                                                            const std::optional<std::string>& range, Coding coding,
                                                            const TransferLimits& limits, const HeadHandler& on_head,
                                                            const ChunkHandler& on_chunk) const;
    net::Tried<ResponseHead> stream_from(const std::string& url, const std::string& request_url,
                                         std::string_view accept, const std::optional<std::string>& range,
                                         Coding coding, const TransferLimits& limits, const HeadHandler& on_head,
                                         const ChunkHandler& on_chunk) const;

    CertificateStore store_;
    std::string user_agent_;
    std::shared_ptr<const net::Origins> origins_;
};

} // namespace ardovane::updater
