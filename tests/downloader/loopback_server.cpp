#include "downloader/loopback_server.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

namespace ardovane::testing {

namespace {

// Binds to port 0, which lets the kernel pick a free port, and reads the choice back with
// getsockname. Parallel test runs thus don't fight over a fixed number. The caller owns the
// returned descriptor.
int listen_on_loopback(std::uint16_t& port) {
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(descriptor, 64) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t size = sizeof address;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return descriptor;
}

// Directory of the server certificate and key, set by the build.
const std::string pki = ARDOVANE_LOCAL_PKI;

} // namespace

// ---- connection ---------------------------------------------------------------

Connection::Connection(int descriptor, SSL* tls) : descriptor_(descriptor), tls_(tls) {}

// SSL_free does not close a socket that was attached with SSL_set_fd, so the descriptor is closed
// separately, after the TLS object that uses it.
Connection::~Connection() {
    if (tls_)
        SSL_free(tls_);
    ::close(descriptor_);
}

// One call may take just part of the bytes, so the loop goes on with the rest until nothing is
// left. False means the peer is gone or the write failed, possibly after some bytes went out;
// empty input gives true. MSG_NOSIGNAL covers the plain path, while the TLS path relies on SIGPIPE
// being ignored by the server's constructor.
bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        int written = tls_ ? SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()))
                           : static_cast<int>(::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Zero or a negative number means that the connection ended or failed; callers treat both alike.
int Connection::receive(char* buffer, int size) {
    if (tls_)
        return SSL_read(tls_, buffer, size);
    return static_cast<int>(::recv(descriptor_, buffer, static_cast<std::size_t>(size), 0));
}

// Reads one byte at a time so that nothing past the blank line is consumed and a body stays in the
// connection. The result includes the final blank line, on which Request::field relies. A client
// that closes earlier gives nullopt.
std::optional<std::string> Connection::read_head() {
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (receive(&byte, 1) <= 0)
            return std::nullopt;
        head.push_back(byte);
    }
    return head;
}

std::string Request::path() const {
    auto scheme = target.find("://");
    if (scheme == std::string::npos)
        return target;
    auto slash = target.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : target.substr(slash);
}

// Starts at the first line break, so the request line is not taken for a field. Names are compared
// without regard to case, and the first match wins.
std::optional<std::string> Request::field(std::string_view name) const {
    std::size_t line = head.find("\r\n");
    // The second condition ends the loop at the blank line: once line stands on the last line
    // break, line + 2 equals the size of the head.
    while (line != std::string::npos && line + 2 < head.size()) {
        std::size_t start = line + 2;
        std::size_t end = head.find("\r\n", start);
        std::string_view text = std::string_view(head).substr(start, end - start);
        line = end;
        auto colon = text.find(':');
        // Also rejects lines without a colon, since npos can't equal a name's size. Past this
        // point both texts have at least colon characters, so the loop below stays in bounds.
        if (colon != name.size())
            continue;
        bool same = true;
        for (std::size_t index = 0; index < colon; ++index)
            same = same && std::tolower(static_cast<unsigned char>(text[index])) ==
                               std::tolower(static_cast<unsigned char>(name[index]));
        if (!same)
            continue;
        auto value = text.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        return std::string(value);
    }
    return std::nullopt;
}

// Answers one request for a fixed body, as a whole or from an offset. The settings in the resource
// make it misbehave on purpose: refuse a range, announce a wrong start, pause, stop early or hang.
void serve_resource(LoopbackServer& server, Connection& connection, const Request& request, const Resource& resource) {
    std::string fields;
    if (!resource.etag.empty())
        fields += "ETag: " + resource.etag + "\r\n";
    // The Date field goes along so that a client can compare the modification time with the
    // server's clock before it uses that time as a validator.
    if (!resource.last_modified.empty()) {
        char date[64];
        std::time_t now = std::time(nullptr);
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&now));
        fields += "Last-Modified: " + resource.last_modified + "\r\nDate: " + date + "\r\n";
    }
    std::uint64_t size = resource.body.size();
    std::uint64_t start = 0;
    std::string status = "200 OK";
    auto range = request.field("Range");
    // Decided before If-Range is looked at, so a refused range gives 416 even when the client's
    // copy is out of date.
    if (range && resource.range_refused) {
        connection.send("HTTP/1.1 416 Range Not Satisfiable\r\n" + fields + "Content-Range: bytes */" +
                        std::to_string(size) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    auto condition = request.field("If-Range");
    // A range is honoured if If-Range repeats the current ETag or modification time. A Range
    // without If-Range gets the whole body with 200, unless if_range_ignored is set.
    bool current = resource.if_range_ignored ||
                   (condition && (*condition == resource.etag || *condition == resource.last_modified));
    // Just the open form "bytes=N-" is served as a range; a range with an end falls through to the
    // full answer.
    if (range && range->starts_with("bytes=") && range->ends_with("-") && current) {
        // The 6 skips "bytes=", and stoull stops at the dash: "bytes=400-" gives 400.
        start = std::stoull(range->substr(6));
        // Changes the announced start alone. The body and Content-Length still follow the
        // requested one, so the header contradicts the data.
        std::uint64_t announced = resource.wrong_range_start.value_or(start);
        status = "206 Partial Content";
        // The last position is inclusive. A body of 1000 bytes from 400 gives "bytes 400-999/1000"
        // and a Content-Length of 600.
        fields += "Content-Range: bytes " + std::to_string(announced) + "-" + std::to_string(size - 1) + "/" +
                  std::to_string(size) + "\r\n";
    }
    connection.send("HTTP/1.1 " + status + "\r\n" + fields + "Content-Length: " + std::to_string(size - start) +
                    "\r\nConnection: close\r\n\r\n");
    // Content-Length above promises the full rest, while stop_at may end the sending sooner, which
    // the client sees as a cut transfer. The outer max covers a stop before the start: with start
    // 400 and stop_at 300, end is 400 and no body is sent.
    std::uint64_t end = std::max<std::uint64_t>(start, std::min<std::uint64_t>(resource.stop_at.value_or(size), size));
    // Sends pieces of 16384 bytes with the pause between them but not before the first. A body of
    // 40000 bytes goes out as 16384, 16384 and 7232.
    for (std::uint64_t at = start; at < end; at += 16384) {
        if (at != start && resource.pause.count() > 0)
            std::this_thread::sleep_for(resource.pause);
        if (!connection.send(std::string_view(resource.body).substr(at, std::min<std::uint64_t>(16384, end - at))))
            return;
    }
    // Without stall the function returns and the connection closes early. With it the connection
    // stays open and silent until the server is destroyed.
    if (resource.stop_at && resource.stall)
        server.stall();
}

// ---- server -------------------------------------------------------------------

LoopbackServer::LoopbackServer(Transport transport, Responder responder, FixedReply h2_reply)
    : transport_(transport), responder_(std::move(responder)), h2_reply_(std::move(h2_reply)) {
    // Affects the whole process. SSL_write has no counterpart to MSG_NOSIGNAL, so a client that
    // hangs up would otherwise end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    if (transport_ != Transport::plain) {
        context_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(context_, (pki + "/server.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, (pki + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("server certificate");
        SSL_CTX_set_alpn_select_cb(context_, &LoopbackServer::select_protocol, this);
    }
    // The listener and the pipe must exist before the thread starts, because accept_loop polls
    // both. The port is known once the constructor returns, and early clients wait in the listen
    // queue.
    listener_ = listen_on_loopback(port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: set the flag, unblock the workers, wake the acceptor, join it, then join the
// workers. Descriptors are closed last, when no thread can still use them.
LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock{mutex_};
        stopping_ = true;
        // shutdown makes a blocked read or write return but keeps the descriptor number taken. The
        // worker's Connection still closes it, so it is not closed twice.
        for (int descriptor : open_descriptors_)
            ::shutdown(descriptor, SHUT_RDWR);
    }
    // Wakes responders that wait in stall; they see the flag and return.
    stopped_.notify_all();
    // A byte in the pipe ends the endless poll in accept_loop.
    [[maybe_unused]] auto ignored = ::write(wake_[1], "x", 1);
    acceptor_.join();
    // With the acceptor joined, no worker can be added any more. The threads are moved out and
    // joined without the lock, because serve takes the mutex before it ends and would otherwise
    // wait forever.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock{mutex_};
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        worker.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (context_)
        SSL_CTX_free(context_);
}

std::string LoopbackServer::origin() const {
    std::string scheme = transport_ == Transport::plain ? "http" : "https";
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackServer::stall() {
    std::unique_lock lock{mutex_};
    // The predicate covers both a spurious wake-up and a call made after stopping has begun, which
    // returns at once.
    stopped_.wait(lock, [this] { return stopping_; });
}

// Returns a copy taken under the lock, since workers may append while the caller reads.
std::vector<Request> LoopbackServer::requests() const {
    std::lock_guard lock{mutex_};
    return requests_;
}

std::string LoopbackServer::offered_alpn() const {
    std::lock_guard lock{mutex_};
    return offered_alpn_;
}

int LoopbackServer::h2_streams() const {
    std::lock_guard lock{mutex_};
    return h2_streams_;
}

int LoopbackServer::connections() const {
    std::lock_guard lock{mutex_};
    return connections_;
}

int LoopbackServer::resumed_sessions() const {
    std::lock_guard lock{mutex_};
    return resumed_sessions_;
}

int LoopbackServer::select_protocol(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                                    unsigned int in_size, void* self) {
    auto& server = *static_cast<LoopbackServer*>(self);
    {
        std::lock_guard lock{server.mutex_};
        // Keeps the client's list in its wire form, with a length byte before each name, and
        // replaces the one from the previous handshake.
        server.offered_alpn_.assign(reinterpret_cast<const char*>(in), in_size);
    }
    // The same wire form: 1 + 2 + 1 + 8 = 12 bytes for the first list and 1 + 8 = 9 for the
    // second. The "- 1" below drops the terminating null that sizeof counts.
    static const unsigned char h2_first[] = "\x02h2\x08http/1.1";
    static const unsigned char http1_only[] = "\x08http/1.1";
    bool h2 = server.transport_ == Transport::tls_h2;
    const unsigned char* ours = h2 ? h2_first : http1_only;
    unsigned int ours_size = h2 ? sizeof h2_first - 1 : sizeof http1_only - 1;
    unsigned char* chosen = nullptr;
    // Goes through the server's list in order, so h2 wins where both sides have it. Without a
    // common name the handshake continues with no protocol chosen, and serve falls back to
    // HTTP/1.1.
    if (SSL_select_next_proto(&chosen, out_size, ours, ours_size, in, in_size) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

void LoopbackServer::accept_loop() {
    for (;;) {
        pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0)
            continue;
        // Checked before the listener, so a stop takes precedence over a client that arrives at
        // the same time.
        if (waits[1].revents)
            return;
        int descriptor = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0)
            continue;
        // Sends small writes at once, so they aren't held back to be joined with later ones.
        int on = 1;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The flag check and the insert happen under one lock. Either the destructor finds the
        // descriptor in the set and shuts it down, or this thread sees the flag. In between, a
        // worker could block on a socket nobody shuts down, and the join would hang.
        std::lock_guard lock{mutex_};
        if (stopping_) {
            ::close(descriptor);
            return;
        }
        open_descriptors_.insert(descriptor);
        ++connections_;
        workers_.emplace_back([this, descriptor] { serve(descriptor); });
    }
}

void LoopbackServer::serve(int descriptor) {
    SSL* tls = nullptr;
    if (context_) {
        tls = SSL_new(context_);
        SSL_set_fd(tls, descriptor);
    }
    {
        Connection connection{descriptor, tls};
        // After a failed handshake nothing is served and the connection is just closed, though
        // connections_ has already counted it.
        if (!tls || SSL_accept(tls) == 1) {
            if (tls && SSL_session_reused(tls)) {
                std::lock_guard lock{mutex_};
                ++resumed_sessions_;
            }
            const unsigned char* protocol = nullptr;
            unsigned int protocol_size = 0;
            if (tls)
                SSL_get0_alpn_selected(tls, &protocol, &protocol_size);
            // The protocol name has no terminating null, so its length is checked before the bytes
            // are compared. On a plain connection the length stays 0.
            if (protocol_size == 2 && std::memcmp(protocol, "h2", 2) == 0) {
                serve_h2(connection, tls);
            } else if (auto head = connection.read_head()) {
                Request request{.head = *head, .target = {}};
                // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2
                // characters from position 4, "/a".
                auto first_space = head->find(' ');
                auto second_space = head->find(' ', first_space + 1);
                request.target = head->substr(first_space + 1, second_space - first_space - 1);
                {
                    std::lock_guard lock{mutex_};
                    // Recorded before the responder runs, so a test can see the request while the
                    // answer is still stalled. The lock is released first, because stall takes the
                    // same mutex.
                    requests_.push_back(request);
                }
                responder_(*this, connection, request);
            }
        }
        // The kernel may reuse a number as soon as it is closed. If it were still in the set then,
        // the destructor could shut down an unrelated socket. The lock is declared after the
        // connection, so it is released before the connection closes.
        std::lock_guard lock{mutex_};
        open_descriptors_.erase(descriptor);
    } // closes the descriptor after it left the set
}

// ---- HTTP/2 -------------------------------------------------------------------

namespace {

// State that the nghttp2 callbacks reach through their user pointer. It lives on the stack of
// serve_h2 and refers to objects that outlast the session.
struct H2Session {
    Connection& connection;
    const FixedReply& reply;
    std::string status;
    std::string length;
    std::map<int32_t, std::size_t> sent; // body bytes sent, by stream
    std::function<void()> count_request;
};

// nghttp2 expects the number of bytes taken. Connection::send delivers the whole block or fails,
// so success reports the full size.
ssize_t h2_send(nghttp2_session*, const uint8_t* data, size_t size, int, void* user) {
    auto& session = *static_cast<H2Session*>(user);
    if (!session.connection.send({reinterpret_cast<const char*>(data), size}))
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    return static_cast<ssize_t>(size);
}

ssize_t h2_read_body(nghttp2_session*, int32_t stream, uint8_t* buffer, size_t size, uint32_t* flags,
                     nghttp2_data_source*, void* user) {
    auto& session = *static_cast<H2Session*>(user);
    // The first call for a stream creates the entry with 0. Separate counts let several streams
    // receive the same body at once.
    std::size_t& sent = session.sent[stream];
    std::size_t count = std::min(size, session.reply.body.size() - sent);
    std::memcpy(buffer, session.reply.body.data() + sent, count);
    sent += count;
    // With room for 16384 bytes, a body of 20000 goes out as 16384 and then 3616, and the second
    // call sets the end flag. An empty body sets it on the first call with a count of 0.
    if (sent == session.reply.body.size())
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
}

// Points into the given strings without copying, so they must live until the response is
// submitted. With no flags set, nghttp2 makes its own copies there.
nghttp2_nv header(const std::string& name, const std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

int h2_frame_received(nghttp2_session* nghttp, const nghttp2_frame* frame, void* user) {
    auto& session = *static_cast<H2Session*>(user);
    // A request without a body ends with its HEADERS frame, one with a body with its last DATA
    // frame. Waiting for the end flag gives one answer per request in both cases.
    bool request_complete = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (!request_complete)
        return 0;
    session.count_request();
    static const std::string status_name = ":status";
    static const std::string length_name = "content-length";
    nghttp2_nv headers[] = {header(status_name, session.status), header(length_name, session.length)};
    nghttp2_data_provider body{};
    body.read_callback = h2_read_body;
    nghttp2_submit_response(nghttp, frame->hd.stream_id, headers, 2, &body);
    return 0;
}

// Drops the stream's byte count, so the map doesn't grow over a long connection.
int h2_stream_closed(nghttp2_session*, int32_t stream, uint32_t, void* user) {
    static_cast<H2Session*>(user)->sent.erase(stream);
    return 0;
}

} // namespace

void LoopbackServer::serve_h2(Connection& connection, SSL* tls) {
    H2Session state{.connection = connection,
                    .reply = h2_reply_,
                    .status = std::to_string(h2_reply_.status),
                    .length = std::to_string(h2_reply_.body.size()),
                    .count_request = [this] {
                        // Workers of other connections may count at the same time, so the
                        // increment needs the server's mutex.
                        std::lock_guard lock{mutex_};
                        ++h2_streams_;
                    }};
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, h2_send);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, h2_frame_received);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, h2_stream_closed);
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, callbacks, &state);
    // The session has taken over the callbacks by now, so the table can be freed.
    nghttp2_session_callbacks_del(callbacks);
    // HTTP/2 requires SETTINGS as the server's first frame. This just queues it; the first
    // nghttp2_session_send below writes it.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

    char buffer[16384];
    // Each round writes what is queued and then blocks for input. Feeding that input to nghttp2
    // runs the callbacks, which queue responses for the next round. The loop ends when the client
    // hangs up, when either direction fails, or when the destructor shuts the socket down.
    while (nghttp2_session_send(session) == 0) {
        int received = connection.receive(buffer, sizeof buffer);
        if (received <= 0)
            break;
        if (nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buffer), static_cast<std::size_t>(received)) <
            0)
            break;
    }
    // Names the last stream that was processed, so a client knows which requests were handled. The
    // result of the send is ignored, because the client may already be gone.
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    nghttp2_session_send(session);
    nghttp2_session_del(session);
    // Closing with unread frames of the client in the socket would reset the
    // connection under the client's feet: say goodbye and read until it hangs up.
    SSL_shutdown(tls);
    while (connection.receive(buffer, sizeof buffer) > 0) {
    }
}

// Gives a port on which nothing listens, for tests of a refused connection. It is free because it
// was just bound and closed again, but it isn't reserved, so it should be used soon.
std::uint16_t closed_port() {
    std::uint16_t port = 0;
    int descriptor = listen_on_loopback(port);
    ::close(descriptor);
    return port;
}

} // namespace ardovane::testing
