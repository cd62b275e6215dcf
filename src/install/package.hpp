#pragma once
// The update package download: the whole body in memory, bounded by a cap,
// with a progress report for every chunk read.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "net/http_client.hpp"
#include "signing/blake2b.hpp"

namespace ardovane::updater {

// One contiguous block that grows in place where it can (realloc of a
// mapped block moves pages instead of copying them), so holding a package
// costs about its size and not twice that while it grows.
class PackageBuffer {
public:
    std::expected<void, std::string> reserve(std::size_t capacity);
    std::expected<void, std::string> append(std::span<const std::uint8_t> bytes);
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }
    // BLAKE2b-512 of all bytes appended, taken as they came, while they were
    // still in the processor's cache; a prehashed signature needs no second
    // pass over the package (minisign.hpp).
    std::array<std::uint8_t, 64> blake2b() const;

private:
    struct Free {
        void operator()(std::uint8_t* block) const { std::free(block); }
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    Blake2bStream hash_;
};

using ProgressHandler = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;

// GET of `url` with Accept "application/octet-stream" and identity encoding
// only (a body with another Content-Encoding fails). Fails on a non-2xx
// status ("Download request failed with status: 404 Not Found"), on an
// announced length or a body past `max_bytes`, past the transfer limits, and
// on any transfer error.
std::expected<PackageBuffer, std::string> download_package(const UpdateClient& client, const std::string& url,
                                                           std::uint64_t max_bytes, const TransferLimits& limits,
                                                           const ProgressHandler& progress);

} // namespace ardovane::updater
