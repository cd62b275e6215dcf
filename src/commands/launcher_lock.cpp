/*
 * Keeps one flock per process on the file beside the jar, through a single descriptor that a mutex
 * guards. lock_launcher opens and locks the file, and the lock lasts as long as that descriptor,
 * or a duplicate of it, stays open. Closing it in release_launcher_lock is therefore the whole
 * unlock.
 */
#include "commands/launcher_lock.hpp"

#include <cerrno>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "os/make_directories.hpp"
#include "text/os_error.hpp"

namespace ardovane::commands {

namespace {

struct Held {
    std::mutex mutex;
    // -1 means that no lock is held; lock_launcher stores a descriptor here only once flock has
    // succeeded.
    int descriptor = -1;
};

Held& held() {
    static Held instance;
    return instance;
}

std::unexpected<std::string> cannot_take(const std::string& path, int error) {
    return std::unexpected("the launcher lock '" + path + "' cannot be taken: " + os_error_text(error));
}

} // namespace

std::string launcher_lock_path(const std::string& jar) {
    return jar + ".lock";
}

std::expected<bool, std::string> lock_launcher(const std::string& jar) {
    std::lock_guard guard(held().mutex);
    if (held().descriptor >= 0)
        return true;
    auto path = launcher_lock_path(jar);
    if (auto made = os::make_directories(std::filesystem::path(path).parent_path().string()); !made)
        return cannot_take(path, made.error());
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0)
        return cannot_take(path, errno);
    int locked = 0;
    do
        locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // Saved before close, which may overwrite errno.
        int error = errno;
        ::close(descriptor);
        if (error == EWOULDBLOCK)
            return false;
        return cannot_take(path, error);
    }
    held().descriptor = descriptor;
    return true;
}

bool launcher_lock_held() {
    std::lock_guard guard(held().mutex);
    return held().descriptor >= 0;
}

std::expected<std::optional<int>, std::string> inheritable_launcher_lock() {
    std::lock_guard guard(held().mutex);
    if (held().descriptor < 0)
        return std::nullopt;
    // A duplicate shares the lock with the original. F_DUPFD leaves close-on-exec off, and the
    // minimum of 3 keeps the copy clear of the standard streams.
    int copy = ::fcntl(held().descriptor, F_DUPFD, 3);
    if (copy < 0)
        return std::unexpected(os_error_text(errno));
    return copy;
}

void release_launcher_lock() {
    std::lock_guard guard(held().mutex);
    if (held().descriptor >= 0)
        ::close(held().descriptor);
    held().descriptor = -1;
}

} // namespace ardovane::commands
