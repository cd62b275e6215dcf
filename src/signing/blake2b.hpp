#pragma once
// The BLAKE2b-512 hash taken piece by piece: what an "ED" signature signs
// (minisign.hpp), a package's hash taken as it arrives (install/package.hpp)
// and a block-assembled AppImage's whole-file hash (install/delta_install.cpp).
// OpenSSL's BLAKE2b is the same function as libsodium's generic hash with 64
// bytes of output, and here about 1.5 times as fast, which a file of hundreds
// of MiB feels.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace ardovane::updater {

using Blake2b512 = std::array<std::uint8_t, 64>;

class Blake2bStream {
public:
    Blake2bStream();
    Blake2bStream(const Blake2bStream&) = delete;
    Blake2bStream& operator=(const Blake2bStream&) = delete;
    Blake2bStream(Blake2bStream&& other) noexcept;
    Blake2bStream& operator=(Blake2bStream&& other) noexcept;
    ~Blake2bStream();

    void update(std::span<const std::uint8_t> bytes);
    // The hash of everything given to `update` so far; the stream goes on.
    // Nothing when the hash function failed.
    std::optional<Blake2b512> peek() const;
    // The same, ending the stream.
    std::optional<Blake2b512> finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool usable_ = false;
};

} // namespace ardovane::updater
