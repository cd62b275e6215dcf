#pragma once
// The transfer client of the network commands: one libcurl easy handle, made
// afresh for every call. Its connections and TLS sessions are the process's
// (shared_connections.hpp): a later call to the same origin with the same
// settings goes over the connection an earlier one left open.
//
//   User-Agent "VorlinAgent/1.0.0", Accept "*/*", no Accept-Encoding, no cookies
//   GET without body, redirects followed up to 10 (from https only to https),
//   body taken byte for byte
//   TLS 1.2+ verified against the given roots only, ALPN h2 then http/1.1
//   Basic auth only from credentials in the URL
//   proxy from the environment (see proxy.hpp), connect and idle time limits,
//   and a minimum speed: a transfer slower than `low_speed_bytes` a second
//   over `low_speed_time` ends (libcurl's low-speed check), so that a server
//   that trickles a byte now and then cannot hold a download for ever

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "net/origins.hpp"
#include "net/proxy.hpp"

namespace ardovane::downloader {

struct ClientSettings {
    std::string roots_pem; // the only trust anchors for TLS
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds idle_timeout{30000}; // longest wait without a byte
    long low_speed_bytes = 1024;                   // bytes a second; 0: no minimum speed
    std::chrono::seconds low_speed_time{60};       // the stretch the minimum speed is averaged over
    // The server and its mirrors (net/origins.hpp), one list for the whole
    // process; none: every URL is asked as given.
    std::shared_ptr<const net::Origins> origins;
};

struct EasyHandleDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// Ends a transfer whose request has gone out (connection and TLS handshake
// are the connect limit's) once no byte of head or body has arrived for the
// idle limit. libcurl's low-speed check measures an average rate instead, which
// would also end a slow transfer that is still alive.
struct IdleWatch {
    CURL* easy = nullptr;
    std::chrono::milliseconds limit;
    curl_off_t received = -1;
    std::chrono::steady_clock::time_point since;
};

// The handle and what it points to; the handle goes first.
struct TransferClient {
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    std::unique_ptr<IdleWatch> idle;
    std::unique_ptr<CURL, EasyHandleDeleter> easy;
};

// The error is the page's GET text for `url`: the handle cannot be built or
// `url` is not an absolute http or https URL.
std::expected<TransferClient, std::string>
make_transfer_client(const ClientSettings& settings, const std::string& url,
                     const EnvironmentLookup& environment = process_environment());

// The lower-case scheme of an absolute URL ("https"), or "".
std::string url_scheme(const std::string& url);

// `url` as texts show it and the partial file records it: without its user
// name and password. Unchanged when it carries none or is no URL.
std::string shown_url(const std::string& url);

// "Failed to GET from '<url>'", the URL as shown_url gives it.
std::string get_failed_text(const std::string& url);

} // namespace ardovane::downloader
