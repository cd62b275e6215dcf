/*
 * Closes a held descriptor at most once and pushes a whole buffer through write(), with failures
 * handed back as errno values.
 */
#include "os/descriptor.hpp"

#include <cerrno>
#include <unistd.h>

namespace ardovane::os {

FileDescriptor::~FileDescriptor() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

std::expected<void, int> FileDescriptor::close() {
    int descriptor = descriptor_;
    // Forgotten before the close, so the destructor does not close the number again even when this
    // close fails.
    descriptor_ = -1;
    if (::close(descriptor) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, int> write_all(int descriptor, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(descriptor, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return std::unexpected(errno);
        if (written == 0)
            return std::unexpected(EIO);
        // If 4 of 10 bytes were taken, the next round starts at byte 4 with 6 left.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

} // namespace ardovane::os
