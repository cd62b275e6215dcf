#include "net/shared_connections.hpp"

#include <array>
#include <mutex>

#include <fcntl.h>

namespace ardovane::net {
namespace {

// Requests run on worker threads: each kind of shared data has its own lock.
struct Share {
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_data(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// A kept connection outlives its request: the programs the loader starts (the
// launcher, and the waiter that takes over the process) must not inherit it.
int close_on_exec(void*, curl_socket_t socket, curlsocktype) noexcept {
    int flags = fcntl(socket, F_GETFD);
    if (flags >= 0)
        fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}

// Made on first use and kept for the life of the process: a handle may be
// at work on any thread until the process ends.
Share* process_share() {
    static Share* share = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* made = new Share;
        made->handle = curl_share_init();
        if (!made->handle)
            return made;
        bool ok = curl_share_setopt(made->handle, CURLSHOPT_LOCKFUNC, lock_data) == CURLSHE_OK &&
                  curl_share_setopt(made->handle, CURLSHOPT_UNLOCKFUNC, unlock_data) == CURLSHE_OK &&
                  curl_share_setopt(made->handle, CURLSHOPT_USERDATA, made) == CURLSHE_OK;
        for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
            ok = ok && curl_share_setopt(made->handle, CURLSHOPT_SHARE, data) == CURLSHE_OK;
        if (!ok) {
            curl_share_cleanup(made->handle);
            made->handle = nullptr;
        }
        return made;
    }();
    return share;
}

} // namespace

bool share_connections(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, close_on_exec);
    CURLSH* share = process_share()->handle;
    return share && curl_easy_setopt(easy, CURLOPT_SHARE, share) == CURLE_OK;
}

} // namespace ardovane::net
