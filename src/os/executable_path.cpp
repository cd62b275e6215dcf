#include "os/executable_path.hpp"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace ardovane::os {

std::expected<std::string, int> executable_path() {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return std::unexpected(errno);
        // A link that fills the buffer may have been cut short.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace ardovane::os
