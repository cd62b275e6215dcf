/*
 * Sends GET requests over libcurl, hands the answers to callbacks in pieces, and holds helpers for
 * certificates, speed limits, URL schemes and status texts. The public calls pass a lambda to
 * net::fetch, which supplies the address to use, and that lambda runs stream_from. There a loop
 * makes a new Exchange for each hop and follows redirects itself, while one TransferGuard covers
 * the whole chain. During a transfer libcurl calls back into the Exchange: progress goes to the
 * guard, header lines fill the head, and body bytes go to the caller's handlers, the head before
 * the first chunk. A handler or guard that objects leaves its text in the Exchange and stops the
 * transfer.
 */
#include "net/http_client.hpp"

#include <array>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "net/shared_connections.hpp"
#include "text/redirect_rule.hpp"

namespace ardovane::updater {
namespace {

constexpr long connect_timeout_seconds = 30;
// Used with a limit of 1 byte per second, so libcurl gives up on a connection that stays below
// that for 30 seconds, whatever window the TransferLimits carry.
constexpr long read_idle_seconds = 30;
constexpr int redirect_limit = 5;

// Other 3xx codes, such as 300 and 304, are final answers and go to the caller's head handler.
bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// curl_global_init is not thread-safe on every build of libcurl, so the once flag lets several
// clients be constructed at the same time.
void initialise_library() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The back loses CR and LF as well as blanks, because libcurl hands over header lines with their
// line ending. The result is a view into the caller's buffer and lives no longer than that.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Folds ASCII letters by hand, so the result does not depend on the process locale. Header names
// need this: "Content-Length" and "content-length" are the same field.
bool equals_ignoring_case(std::string_view left, std::string_view right) {
    if (left.size() != right.size())
        return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(left[index]) != lower(right[index]))
            return false;
    }
    return true;
}

// Accepts plain decimal digits with blanks around them. A sign, an inner blank, an empty text or a
// value above 64 bits gives nullopt, which reads as an unknown length and not as zero.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    text = trim(text);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so
        // far, a digit 5 gives exactly UINT64_MAX and passes, while a digit 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Whole seconds are shown as such and the rest in milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

// Goes through the URL parser instead of comparing a prefix. A URL that cannot be parsed has the
// scheme "" and so does not count as HTTPS.
bool is_https(std::string_view url) {
    return url_scheme(url) == "https";
}

// Watches one request against its TransferLimits, across its redirects. The
// transfer reports the bytes it has received so far (about once a second
// while idle, more often while data flows); a sample of that count is kept
// every 1/32 of the window, so the window is checked to within that.
class TransferGuard {
public:
    using Clock = std::chrono::steady_clock;

    // The clock starts here, and the sample of zero bytes at that moment is the first base of the
    // window. It also means samples_ is never empty, which check() relies on.
    TransferGuard(const TransferLimits& limits, const std::string& url)
        : limits_(limits), url_(url), start_(Clock::now()) {
        samples_.push_back({start_, 0});
    }

    // libcurl counts received bytes from zero for each request, so the last seen count must go
    // back to zero with it. received_ stays, as it runs across the redirects.
    void begin_exchange() { exchange_bytes_ = 0; }

    // The time left before the total limit or the deadline, when there is one.
    std::optional<std::chrono::milliseconds> remaining() const {
        // The earlier of the two ends wins: with a deadline 20 s away and 5 s left of the total,
        // the answer is 5 s.
        std::optional<Clock::time_point> end = limits_.deadline;
        if (limits_.total)
            end = std::min(end.value_or(Clock::time_point::max()), start_ + *limits_.total);
        if (!end)
            return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end - Clock::now());
        // An end already passed still gives 1 ms. A negative rest could cancel out the second that
        // run() adds, and libcurl takes a timeout of 0 as no timeout at all.
        return std::max(left, std::chrono::milliseconds(1));
    }

    bool past_deadline() const { return limits_.deadline && Clock::now() >= *limits_.deadline; }

    bool past_total() const { return past_deadline() || (limits_.total && Clock::now() - start_ >= *limits_.total); }

    // Call this only after past_total() was true. If the deadline is not the cause, the total
    // limit must be, and only then is it certain that limits_.total holds a value.
    std::string total_text() const {
        if (past_deadline())
            return limits_.deadline_text;
        return "the transfer of '" + url_ + "' did not end within " + duration_text(*limits_.total);
    }

    // The reason to end the transfer now, if any.
    std::optional<std::string> check(std::uint64_t exchange_bytes) {
        auto now = Clock::now();
        // Adds just the growth since the last report. After 4000, a report of 4500 adds 500; a
        // report lower than the last one adds nothing instead of wrapping the unsigned count.
        received_ += exchange_bytes - std::min(exchange_bytes, exchange_bytes_);
        exchange_bytes_ = exchange_bytes;
        if (past_total())
            return total_text();
        // A window of zero or less switches the stall check off, leaving the total limit and the
        // deadline in force.
        if (limits_.window.count() <= 0)
            return std::nullopt;
        // With a window of 32 s this keeps about one sample per second, so the queue stays near 33
        // entries however often libcurl reports.
        if (now - samples_.back().time >= limits_.window / 32)
            samples_.push_back({now, received_});
        // Keep the newest sample that is at least one window old as the base.
        while (samples_.size() >= 2 && samples_[1].time <= now - limits_.window)
            samples_.pop_front();
        // The oldest sample is still younger than a window, so the transfer has not run long
        // enough to be judged.
        if (samples_.front().time > now - limits_.window)
            return std::nullopt;
        // Compares the bytes gained since the base sample with the minimum. For a minimum of 1000,
        // a base of 4200 and 5000 received, the gain is 800 and the transfer is ended.
        if (received_ - samples_.front().bytes >= limits_.window_bytes)
            return std::nullopt;
        return "the transfer of '" + url_ + "' stalled: fewer than " + std::to_string(limits_.window_bytes) +
               " bytes arrived in " + duration_text(limits_.window);
    }

private:
    struct Sample {
        Clock::time_point time;
        std::uint64_t bytes;
    };
    // Both references belong to the caller, so the limits and the URL must outlive the guard. In
    // stream_from they are parameters and do.
    const TransferLimits& limits_;
    const std::string& url_;
    Clock::time_point start_;
    std::uint64_t received_ = 0;
    std::uint64_t exchange_bytes_ = 0;
    std::deque<Sample> samples_;
};

// One request/response exchange, without following redirects.
class Exchange {
public:
    // An object serves a single run(): the head, the delivery flags and the stored error are not
    // reset between runs, so each hop needs a new Exchange. The handlers and the guard are held by
    // reference and must outlive it.
    Exchange(const UpdateClient::HeadHandler& on_head, const UpdateClient::ChunkHandler& on_chunk, TransferGuard& guard)
        : on_head_(on_head), on_chunk_(on_chunk), guard_(guard) {}

    struct Outcome {
        ResponseHead head;
        std::optional<std::string> redirect; // the next URL, for a followed redirect
    };

    // `range`: the value of a Range header ("bytes=0-99"); such a request
    // asks for no content coding, so that the bytes are the file's own.
    std::expected<Outcome, std::string> run(const std::string& url, std::string_view accept,
                                            const CertificateStore& store, const std::string& agent,
                                            const std::optional<std::string>& range, UpdateClient::Coding coding) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
        if (!handle)
            return std::unexpected("the HTTP client could not be created");
        curl_ = handle.get();
        std::string accept_header = "Accept: " + std::string(accept);
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, accept_header.c_str());
        std::string range_header = range ? "Range: " + *range : "";
        if (range)
            headers = curl_slist_append(headers, range_header.c_str());
        // A range request asks for no coding at all: its bytes are the file's.
        bool decoded = !range && coding == UpdateClient::Coding::decoded;
        // Says outright that the body is wanted without compression. A range request does not get
        // this header, and sends no Accept-Encoding at all.
        if (!range && !decoded)
            headers = curl_slist_append(headers, "Accept-Encoding: identity");
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
        std::array<char, CURL_ERROR_SIZE> error_buffer{};
        guard_.begin_exchange();

        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        // An HTTPS address may use nothing but HTTPS. Any other address is held to HTTP or HTTPS,
        // so a redirect to a file or FTP address fails in libcurl.
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
        // Offers HTTP/2 during the TLS handshake and stays with HTTP/1.1 on plain http.
        curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_list.get());
        curl_easy_setopt(curl_, CURLOPT_USERAGENT, agent.c_str());
        // When decoding, libcurl unpacks the body before the write callback sees it. Otherwise
        // decoding is off, so a body that the server compressed anyway arrives as it was sent.
        if (decoded)
            curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
        else
            curl_easy_setopt(curl_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        // Redirects are left to stream_from, which counts them and checks the scheme of each
        // target before a request goes there.
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, read_idle_seconds);
        // The guard ends the transfer at the total limit; this is the
        // backstop for a stage in which the transfer reports no progress.
        if (auto remaining = guard_.remaining())
            curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining->count() + 1000));
        // libcurl calls the progress function only when this option is 0. Without it the guard
        // would never run.
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Exchange::progress_callback);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
        // Keeps libcurl from using signals for its timeouts, which it requires of programs with
        // several threads.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 makes libcurl compare the certificate's names with the host; the option
        // above only checks the chain up to a trusted root.
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
        // Sets the lowest version accepted, so TLS 1.3 is still negotiated where both sides have
        // it.
        curl_easy_setopt(curl_, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
        if (store.roots_pem.empty()) {
            curl_easy_setopt(curl_, CURLOPT_CAINFO, store.file.c_str());
            curl_easy_setopt(curl_, CURLOPT_CAPATH, store.directory.c_str());
        } else {
            // The loader's own roots, set as the transfer client sets them,
            // so that both kinds of request share connections.
            const char* no_path = nullptr;
            // The struct wants a pointer to non-const data, hence the cast. With CURL_BLOB_COPY
            // libcurl keeps its own copy and does not depend on the store afterwards.
            curl_blob roots{const_cast<char*>(store.roots_pem.data()), store.roots_pem.size(), CURL_BLOB_COPY};
            curl_easy_setopt(curl_, CURLOPT_CAINFO, no_path);
            curl_easy_setopt(curl_, CURLOPT_CAPATH, no_path);
            curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &roots);
        }
        // libcurl treats this size as a wish and not a promise, so deliver() still cuts larger
        // blocks to chunk_limit.
        curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, static_cast<long>(UpdateClient::chunk_limit));
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_buffer.data());
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Exchange::header_callback);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Exchange::write_callback);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
        net::share_connections(curl_);

        CURLcode result = curl_easy_perform(curl_);
        // Comes before the libcurl result, because a callback that stops the transfer makes
        // libcurl report just a general abort or write error. The stored text names the real
        // cause.
        if (handler_error_)
            return std::unexpected(*handler_error_);
        // libcurl uses this one code for the connect, low speed and overall timeouts. The guard's
        // clock tells whether the total limit or deadline was behind it; otherwise libcurl's own
        // text is used below.
        if (result == CURLE_OPERATION_TIMEDOUT && guard_.past_total())
            return std::unexpected(guard_.total_text());
        if (result != CURLE_OK) {
            std::string detail = error_buffer[0] ? std::string(error_buffer.data()) : "";
            std::string text = curl_easy_strerror(result);
            return std::unexpected(detail.empty() ? text : text + ": " + detail);
        }
        // Needed for answers without a body: the write callback never ran for them, so deliver()
        // has not read the status.
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &head_.status);
        Outcome outcome{head_, std::nullopt};
        if (is_followed_redirect(head_.status)) {
            char* location = nullptr;
            // libcurl gives the absolute address it would have followed, with a relative Location
            // already resolved. The string belongs to the handle and is copied before the handle
            // goes.
            curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &location);
            if (location)
                outcome.redirect = std::string(location);
        }
        // The head has not been handed over yet if there was no body, as with a 204, or if a
        // redirect status came without a usable Location. Such an answer is final, and the caller
        // still gets its head exactly once.
        if (!outcome.redirect && !head_delivered_) {
            if (auto accepted = on_head_(head_); !accepted)
                return std::unexpected(accepted.error());
        }
        return outcome;
    }

private:
    static int progress_callback(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
        auto* self = static_cast<Exchange*>(user);
        // The count is signed in libcurl, so it is held at zero or above before the conversion to
        // unsigned.
        auto stop = self->guard_.check(static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0)));
        if (!stop)
            return 0;
        self->handler_error_ = std::move(stop);
        // Any value other than 0 makes libcurl abort the transfer; run() then returns the stored
        // reason.
        return 1;
    }

    // Called for each header line. The line is not null-terminated, so it is read as a view with
    // its length. Returning anything other than the full size would make libcurl fail the
    // transfer.
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Exchange*>(user);
        std::string_view line(data, size * count);
        // Each response (an interim 1xx included) starts with its status line.
        if (line.starts_with("HTTP/")) {
            self->head_.content_length.reset();
            self->head_.content_encoding.clear();
        }
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equals_ignoring_case(line.substr(0, colon), "content-length"))
            self->head_.content_length = parse_length(line.substr(colon + 1));
        if (colon != std::string_view::npos && equals_ignoring_case(line.substr(0, colon), "content-encoding"))
            self->head_.content_encoding = std::string(trim(line.substr(colon + 1)));
        return size * count;
    }

    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Exchange*>(user);
        std::size_t length = size * count;
        if (auto accepted = self->deliver(std::span(reinterpret_cast<const std::uint8_t*>(data), length)); !accepted) {
            self->handler_error_ = accepted.error();
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }

    // Calls the head handler before the first body byte, so a caller can refuse a status or a
    // length before any chunk reaches it. An error returned here ends the transfer through
    // write_callback.
    std::expected<void, std::string> deliver(std::span<const std::uint8_t> data) {
        if (!head_delivered_) {
            // All headers have been read by the time body data arrives, so the status and the head
            // fields are those of this answer.
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &head_.status);
            redirecting_ = is_followed_redirect(head_.status);
            if (!redirecting_) {
                head_delivered_ = true;
                if (auto accepted = on_head_(head_); !accepted)
                    return accepted;
            }
        }
        if (redirecting_)
            return {}; // the body of a redirect is not used
        while (!data.empty()) {
            // A block of two and a half times chunk_limit goes out as two full pieces and one
            // half. Handlers can count on no piece being larger than the limit or empty.
            std::size_t piece = std::min(data.size(), UpdateClient::chunk_limit);
            if (auto accepted = on_chunk_(data.first(piece)); !accepted)
                return accepted;
            data = data.subspan(piece);
        }
        return {};
    }

    const UpdateClient::HeadHandler& on_head_;
    const UpdateClient::ChunkHandler& on_chunk_;
    TransferGuard& guard_;
    CURL* curl_ = nullptr;
    ResponseHead head_;
    bool head_delivered_ = false;
    bool redirecting_ = false;
    // Set by the progress or write callback just before it stops the transfer. When it is set, it
    // overrides whatever libcurl reports.
    std::optional<std::string> handler_error_;
};

} // namespace

// Chooses where the trusted roots come from. The built-in ones are used only if neither variable
// is set, and a variable with an empty value counts as not set.
CertificateStore certificate_store_from_environment(std::string_view built_in_roots) {
    auto named = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    if (!built_in_roots.empty() && !named("SSL_CERT_FILE") && !named("SSL_CERT_DIR"))
        return CertificateStore{.file = {}, .directory = {}, .roots_pem = std::string(built_in_roots)};
    auto value_or_default = [&named](const char* name, std::string_view fallback) {
        return named(name) ? std::string(std::getenv(name)) : std::string(fallback);
    };
    // Leaves roots_pem empty, which is what makes Exchange::run use the two paths. If just
    // SSL_CERT_FILE is set, the directory still takes its default.
    return CertificateStore{
        .file = value_or_default("SSL_CERT_FILE", default_certificate_file),
        .directory = value_or_default("SSL_CERT_DIR", default_certificate_directory),
    };
}

// Raises the stall limit to the given speed if the present one is slower or switched off. The
// total limit and the deadline are left as they are, and a speed or time of zero changes nothing.
TransferLimits with_minimum_speed(TransferLimits limits, const MinimumSpeed& speed) {
    if (speed.time.count() <= 0 || speed.bytes_per_second == 0)
        return limits;
    auto window_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(limits.window.count(), 0));
    // Compares the two rates without dividing. A limit of 1000 bytes in 10000 ms against 500 bytes
    // per second gives 1000000 < 5000000, so it is slower; with a time of 60 s it becomes 30000
    // bytes in 60000 ms. Equal rates keep the present window.
    bool slower = window_ms == 0 || limits.window_bytes * 1000 < speed.bytes_per_second * window_ms;
    if (slower) {
        limits.window = std::chrono::duration_cast<std::chrono::milliseconds>(speed.time);
        limits.window_bytes = speed.bytes_per_second * static_cast<std::uint64_t>(speed.time.count());
    }
    return limits;
}

std::string user_agent(std::string_view version) {
    return "ArdovaneUpdater/" + std::string(version);
}

// Returns "" for a URL that cannot be parsed. Schemes unknown to libcurl are let through by the
// flag, so that callers see the actual name and can judge it.
std::string url_scheme(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    // The view need not end in a null byte, which the C interface requires.
    std::string copy(url);
    char* scheme = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return "";
    std::string text(scheme);
    curl_free(scheme);
    return text;
}

// Gives "" for a code that is not listed, so callers must cope with an empty phrase. The views
// point to literals and stay valid.
std::string_view reason_phrase(long status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

UpdateClient::UpdateClient(CertificateStore store, std::string agent, std::shared_ptr<const net::Origins> origins)
    : store_(std::move(store)), user_agent_(std::move(agent)), origins_(std::move(origins)) {
    initialise_library();
}

// Collects the whole body in memory. An error status such as 404 is not turned into an error here:
// it comes back in Response::status, with the body.
std::expected<Response, std::string> UpdateClient::get(const std::string& url, std::string_view accept,
                                                       const TransferLimits& limits, std::size_t max_body_bytes) const {
    return net::fetch(origins_.get(), url, [&](const std::string& request_url) -> net::Tried<Response> {
        // Made anew in each call of the lambda, so a try that broke off halfway leaves no bytes in
        // the next one's body.
        Response response;
        auto head = stream_from(
            url, request_url, accept, std::nullopt, Coding::decoded, limits,
            [](const ResponseHead&) -> std::expected<void, std::string> { return {}; },
            [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
                // The body never grows past the maximum, so the subtraction cannot wrap. With a
                // maximum of 100 and 90 bytes held, 10 more are taken and 11 are refused. The
                // bytes are counted after decompression, which bounds the memory used.
                if (chunk.size() > max_body_bytes - response.body.size())
                    return std::unexpected("the answer from '" + url + "' is larger than " +
                                           std::to_string(max_body_bytes) + " bytes");
                response.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                return {};
            });
        if (!head.result)
            return {std::unexpected(head.result.error()), head.reach, head.status};
        response.status = head.result->status;
        return {std::move(response), head.reach, head.status};
    });
}

std::expected<ResponseHead, std::string> UpdateClient::stream(const std::string& url, std::string_view accept,
                                                              const TransferLimits& limits, const HeadHandler& on_head,
                                                              const ChunkHandler& on_chunk, Coding coding) const {
    return stream_request(url, accept, std::nullopt, coding, limits, on_head, on_chunk);
}

// The range is half open: first 0 and end 100 ask for "bytes=0-99". Whether the server kept to the
// range is not checked here, so on_head has to look at the status, 206 for a part and 200 for the
// whole file.
std::expected<ResponseHead, std::string> UpdateClient::stream_range(const std::string& url, std::uint64_t first,
                                                                    std::uint64_t end, const TransferLimits& limits,
                                                                    const HeadHandler& on_head,
                                                                    const ChunkHandler& on_chunk) const {
    // Also keeps end - 1 from wrapping when end is 0.
    if (end <= first)
        return std::unexpected("an empty byte range of '" + url + "' was asked for");
    std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1);
    return stream_request(url, "application/octet-stream", range, Coding::identity, limits, on_head, on_chunk);
}

std::expected<ResponseHead, std::string> UpdateClient::stream_request(const std::string& url, std::string_view accept,
                                                                      const std::optional<std::string>& range,
                                                                      Coding coding, const TransferLimits& limits,
                                                                      const HeadHandler& on_head,
                                                                      const ChunkHandler& on_chunk) const {
    // Each call of the lambda starts a new guard, so the total limit and the window begin afresh,
    // while the deadline is a fixed point in time that all calls share.
    return net::fetch(origins_.get(), url, [&](const std::string& request_url) {
        return stream_from(url, request_url, accept, range, coding, limits, on_head, on_chunk);
    });
}

// One request for `url` sent to `request_url` (the same, or on a mirror):
// the texts name `url`.
net::Tried<ResponseHead> UpdateClient::stream_from(const std::string& url, const std::string& request_url,
                                                   std::string_view accept, const std::optional<std::string>& range,
                                                   Coding coding, const TransferLimits& limits,
                                                   const HeadHandler& on_head, const ChunkHandler& on_chunk) const {
    // The final status, once a final head has come: then the origin has answered.
    std::optional<long> status;
    // Notes the status before asking on_head, so an answer that the caller refuses still counts as
    // one from the origin. Heads of followed redirects do not come through here.
    HeadHandler watched = [&](const ResponseHead& head) {
        status = head.status;
        return on_head(head);
    };
    // No final head means unreachable, 503 is a server error, and 404 counts as answered. A
    // connection lost after a 200 head is also answered, since the origin did respond.
    auto reach = [&] {
        if (!status)
            return net::Reach::unreachable;
        return *status >= 500 && *status <= 599 ? net::Reach::server_error : net::Reach::answered;
    };
    // One guard for all hops, so a chain of slow redirects cannot stretch the total limit.
    TransferGuard guard(limits, url);
    std::string current = request_url;
    // Counts the redirects already followed. With a limit of 5 at most six requests go out, and a
    // redirect in the sixth answer is refused.
    for (int redirects = 0;; ++redirects) {
        Exchange exchange(watched, on_chunk, guard);
        auto outcome = exchange.run(current, accept, store_, user_agent_, range, coding);
        if (!outcome)
            return {std::unexpected(outcome.error()), reach(), status.value_or(0)};
        if (!outcome->redirect)
            return {outcome->head, reach(), outcome->head.status};
        // A redirect refused here is the origin's answer.
        if (redirects == redirect_limit)
            return {std::unexpected("too many redirects: more than " + std::to_string(redirect_limit) +
                                    " while fetching '" + url + "'")};
        // Once on HTTPS, the request never leaves it.
        if (!redirect_allowed(url_scheme(url), url_scheme(*outcome->redirect)))
            return {std::unexpected(refused_redirect_text(current, *outcome->redirect))};
        current = *outcome->redirect;
    }
}

} // namespace ardovane::updater
