/*
 * Collects a download in one growing heap block and hashes it as it arrives. download_package
 * gives the client two callbacks: the one for the head checks status, coding and announced length
 * and reserves room, the one for chunks checks the running total, appends and reports progress.
 * When the transfer ends in an error, the partly filled buffer goes with the function's local
 * variable.
 */
#include "install/package.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace ardovane::updater {
namespace {

std::string too_large_text(std::uint64_t max_bytes) {
    return "the update package is larger than the limit of " + std::to_string(max_bytes) +
           " bytes; nothing was changed";
}

} // namespace

// A failed realloc leaves the old block valid and still owned by data_, so the bytes held so far
// survive the error.
std::expected<void, std::string> PackageBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_)
        return {};
    void* grown = std::realloc(data_.get(), capacity);
    if (!grown)
        return std::unexpected("out of memory for an update package of " + std::to_string(capacity) + " bytes");
    // realloc has already reused or freed the old block, so data_ must let go of it without
    // freeing; reset alone would free it a second time.
    data_.release();
    data_.reset(static_cast<std::uint8_t*>(grown));
    capacity_ = capacity;
    return {};
}

std::array<std::uint8_t, 64> PackageBuffer::blake2b() const {
    if (auto streamed = hash_.peek())
        return *streamed;
    // The streamed hash failed: one pass over the bytes held.
    std::array<std::uint8_t, 64> hash{};
    crypto_generichash(hash.data(), hash.size(), data_.get(), size_, nullptr, 0);
    return hash;
}

std::expected<void, std::string> PackageBuffer::append(std::span<const std::uint8_t> bytes) {
    if (size_ + bytes.size() > capacity_) {
        // Without a reservation a first chunk of 1000 bytes makes a block of 65536, and the next
        // growth doubles it to 131072. A chunk that needs more than the double gets exactly the
        // sum.
        std::size_t wanted = std::max(size_ + bytes.size(), std::max<std::size_t>(capacity_ * 2, 65536));
        if (auto reserved = reserve(wanted); !reserved)
            return reserved;
    }
    // An empty span may hold a null pointer, which memcpy must not be given even for a length of
    // zero.
    if (!bytes.empty()) {
        std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
        hash_.update(bytes);
    }
    size_ += bytes.size();
    return {};
}

std::expected<PackageBuffer, std::string> download_package(const UpdateClient& client, const std::string& url,
                                                           std::uint64_t max_bytes, const TransferLimits& limits,
                                                           const ProgressHandler& progress) {
    PackageBuffer package;
    std::optional<std::uint64_t> content_length;
    auto on_head = [&](const ResponseHead& head) -> std::expected<void, std::string> {
        if (head.status < 200 || head.status > 299)
            return std::unexpected("Download request failed with status: " + std::to_string(head.status) + " " +
                                   std::string(reason_phrase(head.status)));
        // Asked for as the file itself: a compressed answer is not what was
        // signed, and would only grow in the loader.
        if (!head.content_encoding.empty() && head.content_encoding != "identity")
            return std::unexpected("the update package came with Content-Encoding '" + head.content_encoding +
                                   "', but only the file itself is taken; nothing was changed");
        content_length = head.content_length;
        // Tested before reserve, so that an announced length past the limit allocates nothing.
        if (content_length && *content_length > max_bytes)
            return std::unexpected(too_large_text(max_bytes));
        if (content_length)
            return package.reserve(static_cast<std::size_t>(*content_length));
        return {};
    };
    auto on_chunk = [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
        // The head may announce no length, so the bytes received are counted too, before they are
        // stored. A total of exactly max_bytes passes.
        if (package.size() + chunk.size() > max_bytes)
            return std::unexpected(too_large_text(max_bytes));
        if (auto appended = package.append(chunk); !appended)
            return appended;
        if (progress)
            progress(chunk.size(), content_length);
        return {};
    };
    auto head =
        client.stream(url, "application/octet-stream", limits, on_head, on_chunk, UpdateClient::Coding::identity);
    if (!head)
        return std::unexpected(head.error());
    return package;
}

} // namespace ardovane::updater
