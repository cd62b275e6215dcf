/*
 * Builds a configured libcurl easy handle for one GET, and supplies the URL helpers that its error
 * texts and redirect checks use. make_transfer_client rejects other schemes first, then allocates
 * the handle, header list and idle watch, resolves the proxy, applies the options and finally
 * attaches the process's shared connections. Any failure up to the options gives the same GET
 * error text. During the transfer libcurl calls watch_idle_time, which keeps its state in the
 * IdleWatch that the client owns.
 */
#include "net/transfer_client.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include "net/shared_connections.hpp"

namespace ardovane::downloader {

namespace {

constexpr long maximum_redirects = 10;
constexpr long receive_buffer_bytes = CURL_MAX_READ_SIZE;

// Requests may start on several threads, so call_once makes the later ones wait until the global
// setup has finished.
void initialise_library_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using ParsedUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Unknown schemes are let through here, so that shown_url can strip credentials from those URLs
// too; is_http_url does the narrowing. A null result means the text is no absolute URL.
ParsedUrl parse_url(const std::string& url) {
    ParsedUrl parsed{curl_url(), curl_url_cleanup};
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        parsed.reset();
    return parsed;
}

// Only absolute http and https URLs are fetched; libcurl alone would guess a
// scheme for "host/path".
bool is_http_url(const std::string& url) {
    auto scheme = url_scheme(url);
    return scheme == "http" || scheme == "https";
}

// Runs as libcurl's progress callback, which is also called while nothing arrives; a non-zero
// return aborts the transfer. With a limit of 30000 ms and the last byte at 10 s, the first call
// at or after 40 s ends it.
int watch_idle_time(void* user, curl_off_t, curl_off_t body_bytes, curl_off_t, curl_off_t) noexcept {
    auto& watch = *static_cast<IdleWatch*>(user);
    auto now = std::chrono::steady_clock::now();
    curl_off_t request_sent = 0; // set once connected, TLS included
    long head_bytes = 0;
    curl_easy_getinfo(watch.easy, CURLINFO_PRETRANSFER_TIME_T, &request_sent);
    curl_easy_getinfo(watch.easy, CURLINFO_HEADER_SIZE, &head_bytes);
    // Head bytes count as well, so a server that is still sending headers is not taken for idle.
    curl_off_t received = body_bytes + head_bytes;
    // Until the request goes out the clock restarts at every call, which leaves connecting to the
    // connect limit. The starting value of -1 differs from any real count, so the first call sets
    // `since`.
    if (request_sent == 0 || received != watch.received) {
        watch.received = received;
        watch.since = now;
        return 0;
    }
    return now - watch.since >= watch.limit ? 1 : 0;
}

// Collects failures over a chain of settings: a refused option does not stop the later ones, but
// ok() stays false, so one check at the end covers them all.
class Options {
public:
    explicit Options(CURL* easy) : easy_(easy) {}

    template <typename Value>
    Options& set(CURLoption option, Value value) {
        if (curl_easy_setopt(easy_, option, value) != CURLE_OK)
            ok_ = false;
        return *this;
    }

    bool ok() const { return ok_; }

private:
    CURL* easy_;
    bool ok_ = true;
};

} // namespace

std::string url_scheme(const std::string& url) {
    auto parsed = parse_url(url);
    char* scheme = nullptr;
    // libcurl gives the scheme in lower case, so callers can compare it directly.
    if (!parsed || curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return "";
    std::string text{scheme};
    curl_free(scheme);
    return text;
}

std::string shown_url(const std::string& url) {
    auto parsed = parse_url(url);
    char* part = nullptr;
    bool has_user = parsed && curl_url_get(parsed.get(), CURLUPART_USER, &part, 0) == CURLUE_OK;
    curl_free(part);
    part = nullptr;
    bool has_password = parsed && curl_url_get(parsed.get(), CURLUPART_PASSWORD, &part, 0) == CURLUE_OK;
    curl_free(part);
    if (!has_user && !has_password)
        return url;
    char* text = nullptr;
    // Both parts are cleared before the URL is rebuilt. If a step fails the result is empty rather
    // than the original text, which would show the credentials.
    if (curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
        curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        return "";
    std::string shown{text};
    curl_free(text);
    return shown;
}

std::string get_failed_text(const std::string& url) {
    return "Failed to GET from '" + shown_url(url) + "'";
}

std::expected<TransferClient, std::string> make_transfer_client(const ClientSettings& settings, const std::string& url,
                                                                const EnvironmentLookup& environment) {
    initialise_library_once();
    if (!is_http_url(url))
        return std::unexpected(get_failed_text(url));

    TransferClient client;
    client.easy.reset(curl_easy_init());
    client.headers.reset(curl_slist_append(nullptr, "Accept: */*"));
    // The watch lives on the heap because libcurl keeps a raw pointer to it, which must stay valid
    // when the client is moved to the caller.
    client.idle = std::make_unique<IdleWatch>(
        IdleWatch{.easy = client.easy.get(), .limit = settings.idle_timeout, .received = -1, .since = {}});
    if (!client.easy || !client.headers)
        return std::unexpected(get_failed_text(url));

    auto route = resolve_proxy(url, environment);
    // CURL_BLOB_COPY makes libcurl keep its own copy of the roots, so the settings need not
    // outlive this call.
    curl_blob roots{const_cast<char*>(settings.roots_pem.data()), settings.roots_pem.size(), CURL_BLOB_COPY};
    // A typed null, since curl_easy_setopt is variadic; it clears libcurl's built-in certificate
    // paths, leaving the given roots as the only anchors.
    const char* no_path = nullptr;

    Options options{client.easy.get()};
    // The proxy and bypass list are set even when empty, because libcurl would otherwise consult
    // the environment itself. The progress callback runs only with CURLOPT_NOPROGRESS at 0, so the
    // idle limit depends on that line.
    options.set(CURLOPT_URL, url.c_str())
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_REDIR_PROTOCOLS_STR, url_scheme(url) == "https" ? "https" : "http,https")
        .set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_HTTPGET, 1L)
        .set(CURLOPT_USERAGENT, "VorlinAgent/1.0.0")
        .set(CURLOPT_HTTPHEADER, client.headers.get())
        .set(CURLOPT_FOLLOWLOCATION, 1L)
        .set(CURLOPT_MAXREDIRS, maximum_redirects)
        .set(CURLOPT_HTTP_CONTENT_DECODING, 0L)
        .set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC))
        .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))
        .set(CURLOPT_SSL_ENABLE_ALPN, 1L)
        .set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L)
        .set(CURLOPT_CAINFO, no_path)
        .set(CURLOPT_CAPATH, no_path)
        .set(CURLOPT_CAINFO_BLOB, &roots)
        .set(CURLOPT_PROXY, route.proxy.c_str())
        .set(CURLOPT_NOPROXY, route.no_proxy.c_str())
        .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
        .set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
        .set(CURLOPT_PROXY_CAINFO, no_path)
        .set(CURLOPT_PROXY_CAPATH, no_path)
        .set(CURLOPT_PROXY_CAINFO_BLOB, &roots)
        .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()))
        .set(CURLOPT_NOPROGRESS, 0L)
        .set(CURLOPT_XFERINFOFUNCTION, watch_idle_time)
        .set(CURLOPT_XFERINFODATA, client.idle.get())
        .set(CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    // Both values must be positive for the speed check to apply; with the defaults, an average
    // below 1024 bytes a second over 60 seconds ends the transfer.
    if (settings.low_speed_bytes > 0 && settings.low_speed_time.count() > 0)
        options.set(CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_bytes)
            .set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_time.count()));
    if (!options.ok())
        return std::unexpected(get_failed_text(url));
    // The result is ignored on purpose: without the share the transfer still works, on connections
    // of its own.
    net::share_connections(client.easy.get());
    return client;
}

} // namespace ardovane::downloader
