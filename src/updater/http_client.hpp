#pragma once
// The update client: the HTTP settings shared by the update check and the
// package download.
//
// - TLS through OpenSSL, peer and host name verified against the
//   certificate store below;
// - redirects 301, 302, 303, 307 and 308 followed, at most 5 (a sixth fails);
// - 30 s to connect, 30 s without data fails a read, no overall limit;
// - "Accept-Encoding: gzip, deflate" asked for and decoded, "Connection:
//   close", a fixed User-Agent, Accept as the request says.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ardovane::updater {

inline constexpr std::string_view user_agent = "ArdovaneUpdater/3.4.1";
inline constexpr std::string_view default_certificate_file = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::string_view default_certificate_directory = "/etc/ssl/certs";

struct CertificateStore {
    std::string file;
    std::string directory;
};

// The certificate store from SSL_CERT_FILE and SSL_CERT_DIR, with the
// defaults above written into the environment where a variable is unset or
// empty, so that they hold for the rest of the process (and for programs it
// starts). It calls setenv(3): call it at start, on the main thread, before
// any worker reads the environment.
CertificateStore apply_certificate_store_defaults();

// The standard reason phrase of an HTTP status ("Not Found"), or "".
std::string_view reason_phrase(long status);

struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length; // absent, or not a number: unknown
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

    explicit UpdateClient(CertificateStore store);

    // GET with the whole body read.
    std::expected<Response, std::string> get(const std::string& url, std::string_view accept) const;

    // GET with the body handed on piece by piece.
    std::expected<ResponseHead, std::string> stream(const std::string& url, std::string_view accept,
                                                    const HeadHandler& on_head,
                                                    const ChunkHandler& on_chunk) const;

private:
    CertificateStore store_;
};

} // namespace ardovane::updater
