#pragma once
// An open file descriptor that closes itself, and writing a whole buffer to
// one. Failures are error numbers; each caller words them for its own texts.

#include <cstddef>
#include <expected>

namespace ardovane::os {

// Owns the descriptor it is given (a negative one means none) and closes it
// when it goes, unless close() did so before.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return descriptor_; }

    // Closes now, so that a failing close (a delayed write error) is seen;
    // gives its errno.
    std::expected<void, int> close();

private:
    int descriptor_;
};

// Writes all `size` bytes, repeating partial and interrupted writes. Gives
// the errno of the write that failed; a write that takes nothing (never for
// a regular file) counts as EIO.
std::expected<void, int> write_all(int descriptor, const char* data, std::size_t size);

} // namespace ardovane::os
