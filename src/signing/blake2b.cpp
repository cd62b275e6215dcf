/*
 * Computes BLAKE2b-512 over data given in pieces, using an OpenSSL digest context. A failure in
 * set-up or in update clears usable_, after which update does nothing and peek and finish give
 * nullopt, so callers need to test only the final result.
 */
#include "signing/blake2b.hpp"

#include <utility>

#include <openssl/evp.h>

namespace ardovane::updater {

struct Blake2bStream::Context {
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(digest); }
};

Blake2bStream::Blake2bStream() : context_(std::make_unique<Context>()) {
    usable_ = context_->digest && EVP_DigestInit_ex(context_->digest, EVP_blake2b512(), nullptr) == 1;
}

Blake2bStream::Blake2bStream(Blake2bStream&& other) noexcept
    : context_(std::move(other.context_)), usable_(std::exchange(other.usable_, false)) {}

Blake2bStream& Blake2bStream::operator=(Blake2bStream&& other) noexcept {
    // The moved-from stream has no context left; clearing its usable_ keeps its methods from
    // dereferencing the null pointer.
    context_ = std::move(other.context_);
    usable_ = std::exchange(other.usable_, false);
    return *this;
}

Blake2bStream::~Blake2bStream() = default;

void Blake2bStream::update(std::span<const std::uint8_t> bytes) {
    if (usable_)
        usable_ = EVP_DigestUpdate(context_->digest, bytes.data(), bytes.size()) == 1;
}

std::optional<Blake2b512> Blake2bStream::peek() const {
    if (!usable_)
        return std::nullopt;
    // Finalising ends a context, so peek finalises a copy and the running one can take more data.
    Context copy;
    Blake2b512 hash{};
    unsigned int length = 0;
    if (!copy.digest || EVP_MD_CTX_copy_ex(copy.digest, context_->digest) != 1 ||
        EVP_DigestFinal_ex(copy.digest, hash.data(), &length) != 1 || length != hash.size())
        return std::nullopt;
    return hash;
}

std::optional<Blake2b512> Blake2bStream::finish() {
    Blake2b512 hash{};
    unsigned int length = 0;
    if (!usable_ || EVP_DigestFinal_ex(context_->digest, hash.data(), &length) != 1 || length != hash.size())
        return std::nullopt;
    // A finalised context takes no more data; later calls now stop at the usable_ test.
    usable_ = false;
    return hash;
}

} // namespace ardovane::updater
