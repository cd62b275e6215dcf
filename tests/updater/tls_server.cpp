/*
 * Runs a small HTTP server on a loopback port in a background thread, so that a client under test
 * can be given prepared replies. The constructor sets up TLS and the listening socket, then starts
 * serve(), which waits for connections and hands them one at a time to answer(). That reads one
 * request head, records it, looks up a handler by path and writes the reply, after which the
 * connection is closed. The route table and the request log are shared between the server thread
 * and its callers under mutex_, while the atomic stopping_ tells the thread to finish.
 */
#include "updater/tls_server.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>

namespace ardovane::updater::testing {
namespace {

std::string gzip(const std::string& data) {
    z_stream stream{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own format.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound depends on the settings made by deflateInit2, so it has to come after it. A
    // buffer of this size lets the single Z_FINISH call below take the whole input.
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Changes ASCII letters only, whatever the locale, so header names can be looked up in one
// spelling.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// One accepted connection, over TLS or plain.
class Stream {
public:
    // Borrows both arguments; answer() and serve() release them. A null ssl selects plain socket
    // calls.
    Stream(SSL* ssl, int descriptor) : ssl_(ssl), descriptor_(descriptor) {}

    int read(char* buffer, int size) {
        if (ssl_)
            return SSL_read(ssl_, buffer, size);
        return static_cast<int>(recv(descriptor_, buffer, static_cast<std::size_t>(size), 0));
    }

    // Loops because a write may take only part of the data. The cap of 1 << 20 keeps each size
    // within int: 2,500,000 bytes go out as 1,048,576, 1,048,576 and 402,848 when each write is
    // accepted whole.
    bool write_all(const std::string& data) {
        std::size_t offset = 0;
        while (offset < data.size()) {
            int chunk = static_cast<int>(std::min<std::size_t>(data.size() - offset, 1 << 20));
            int written = ssl_ ? SSL_write(ssl_, data.data() + offset, chunk)
                               : static_cast<int>(send(descriptor_, data.data() + offset,
                                                       static_cast<std::size_t>(chunk), MSG_NOSIGNAL));
            if (written <= 0)
                return false;
            offset += static_cast<std::size_t>(written);
        }
        return true;
    }

private:
    SSL* ssl_;
    int descriptor_;
};

// Expects a head that contains the blank line, which answer() waits for. For "GET /a?x=1 HTTP/1.1"
// the first space is at 3 and the second at 10, so the target is the 6 characters from index 4.
Request parse_request(const std::string& head) {
    Request request;
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
    std::size_t position = line_end + 2;
    while (position < head.size()) {
        std::size_t end = head.find("\r\n", position);
        // An empty line has its line break right at position and ends the headers, so anything
        // after it is ignored.
        if (end == std::string::npos || end == position)
            break;
        std::string line = head.substr(position, end - position);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // For a value that is empty or all spaces the search gives npos, and the erase then
            // clears the string.
            value.erase(0, value.find_first_not_of(' '));
            // A repeated header overwrites the earlier value.
            request.headers[lower(line.substr(0, colon))] = value;
        }
        position = end + 2;
    }
    return request;
}

std::string reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

TlsServer::TlsServer(const std::string& certificate_file, const std::string& key_file) {
    // Applies to the whole process. Stream's plain sends pass MSG_NOSIGNAL, but OpenSSL's socket
    // writes do not, and a client that hangs up would otherwise end the process.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, certificate_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("the test server's certificate could not be loaded");
    context_ = context;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so bind() lets the kernel choose a free one, which getsockname() reads
    // back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0)
        throw std::runtime_error("the test server could not listen");
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the listener and the TLS context at once.
    thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
    // The thread uses the listener and the context, so it must be joined before either is
    // released.
    stopping_ = true;
    thread_.join();
    close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void TlsServer::route(const std::string& path, Reply reply) {
    // The explicit Handler selects the other overload. The lambda keeps its own copy of the reply
    // and returns a fresh one for each request.
    route(path, Handler([reply](const Request&) { return reply; }));
}

void TlsServer::route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier handler for the same path, also while the server is running.
    routes_[path] = std::move(handler);
}

std::string TlsServer::origin() const {
    return "https://localhost:" + std::to_string(port_);
}

std::string TlsServer::plain_origin() const {
    return "http://localhost:" + std::to_string(port_);
}

std::vector<Request> TlsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TlsServer::serve() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 50 ms timeout lets an idle loop look at stopping_ again, so the destructor is not
        // held up waiting for a client.
        if (poll(&waiting, 1, 50) <= 0)
            continue;
        int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        answer(connection);
        close(connection);
    }
}

void TlsServer::answer(int connection) {
    // A TLS connection begins with a handshake record (byte 0x16); anything
    // else is served as plain HTTP.
    char first = 0;
    // Peeking leaves the byte in the socket, so the handshake or the plain read still sees the
    // full input.
    if (recv(connection, &first, 1, MSG_PEEK) != 1)
        return;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    if (first == 0x16) {
        ssl.reset(SSL_new(static_cast<SSL_CTX*>(context_)));
        SSL_set_fd(ssl.get(), connection);
        if (SSL_accept(ssl.get()) != 1)
            return;
    }
    Stream stream(ssl.get(), connection);
    std::string head;
    char buffer[4096];
    // Searches all the text so far, since the blank line may be split across two reads.
    while (head.find("\r\n\r\n") == std::string::npos) {
        int read = stream.read(buffer, sizeof buffer);
        if (read <= 0)
            return;
        head.append(buffer, static_cast<std::size_t>(read));
    }
    Request request = parse_request(head);
    request.tls = ssl != nullptr;
    Handler handler;
    {
        // The request is logged even when no route matches. The handler is copied out and called
        // after the lock is released, so it may itself call route() or requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // "/a?x=1" is looked up as "/a"; without a '?' the whole target is used.
        std::string path = request.target.substr(0, request.target.find('?'));
        if (auto found = routes_.find(path); found != routes_.end())
            handler = found->second;
    }
    Reply reply = handler ? handler(request) : Reply{.status = 404, .body = "no route"};
    std::string body = reply.gzip ? gzip(reply.body) : reply.body;
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        response += name + ": " + value + "\r\n";
    if (reply.gzip)
        response += "Content-Encoding: gzip\r\n";
    // chunked takes precedence over content_length. The computed length counts the bytes after
    // compression.
    if (reply.chunked)
        response += "Transfer-Encoding: chunked\r\n";
    else if (!reply.content_length.empty())
        response += "Content-Length: " + reply.content_length + "\r\n";
    else
        response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    bool sent = stream.write_all(response);
    if (sent && reply.chunked) {
        // A body of 250,000 bytes goes out as chunks with the hex sizes 186a0, 186a0 and c350. An
        // empty body skips the loop, leaving just the closing zero chunk.
        for (std::size_t offset = 0; sent && offset < body.size(); offset += 100000) {
            std::string piece = body.substr(offset, 100000);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            sent = stream.write_all(size + piece + "\r\n");
        }
        if (sent)
            stream.write_all("0\r\n\r\n");
    } else if (sent && reply.pause.count() > 0) {
        // Checking stopping_ before each piece keeps a long, slow reply from delaying the
        // destructor by more than about one pause. piece must be above zero for offset to advance.
        for (std::size_t offset = 0; sent && offset < body.size() && !stopping_; offset += reply.piece) {
            std::this_thread::sleep_for(reply.pause);
            sent = stream.write_all(body.substr(offset, reply.piece));
        }
    } else if (sent) {
        stream.write_all(body);
    }
    // Sends the TLS closing alert before serve() closes the socket, which lets the client tell a
    // finished stream from a cut one.
    if (ssl)
        SSL_shutdown(ssl.get());
}

} // namespace ardovane::updater::testing
