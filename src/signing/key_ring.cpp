/*
 * Keeps public keys as Base64 text, tells their ids, chooses among several signatures the one a
 * carried key made, and verifies messages. Keys are decoded anew at each use, so a malformed one
 * is noticed only then. pick goes by key ids alone and proves nothing; its result still has to go
 * through verify.
 */
#include "signing/key_ring.hpp"

#include <algorithm>

#include <sodium.h>

#include "signing/minisign.hpp"

namespace ardovane::updater {
namespace {

std::optional<std::string> decode_base64(std::string_view text) {
    // Four characters give three bytes, and the extra 3 cover what the division drops: 10
    // characters get 9 bytes of room.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // sodium_init returns 1 when it has already run, so only a negative result is a failure. The
    // decoder can stop early and still succeed; comparing `end` refuses text with anything left
    // over.
    if (sodium_init() < 0 ||
        sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blank = " \t\r\n";
    auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

} // namespace

// The bytes 01 02 03 04 05 06 07 08 print as "0807060504030201".
std::string key_id_text(const KeyId& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // Stored little-endian; printed as a number.
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
        text += digits[*byte >> 4];
        text += digits[*byte & 0x0F];
    }
    return text;
}

std::optional<KeyId> public_key_id(std::string_view public_key_base64) {
    auto text = decode_base64(public_key_base64);
    if (!text)
        return std::nullopt;
    auto key = read_public_key_file(*text);
    return key ? std::optional(key->key_id) : std::nullopt;
}

// Takes the signature file's own text or its Base64, trying the plain text first. It reads the id
// without verifying anything.
std::optional<KeyId> signature_key_id(std::string_view signature_text) {
    auto signature = read_signature_file(signature_text);
    if (!signature) {
        auto text = decode_base64(signature_text);
        if (!text)
            return std::nullopt;
        signature = read_signature_file(*text);
    }
    return signature ? std::optional(signature->key_id) : std::nullopt;
}

KeyRing::KeyRing(std::string key) {
    if (!key.empty())
        keys_.push_back(std::move(key));
}

KeyRing::KeyRing(std::vector<std::string> keys) {
    for (std::string& key : keys)
        if (!key.empty())
            keys_.push_back(std::move(key));
}

// The first key stays in front, followed by the spares in their written order. Empty pieces are
// dropped by the constructor, so "A, B,," adds A and B, and empty `spares` adds nothing.
KeyRing KeyRing::from_settings(std::string_view first, std::string_view spares) {
    std::vector<std::string> keys{std::string(trimmed(first))};
    for (;;) {
        auto comma = spares.find(',');
        keys.emplace_back(trimmed(spares.substr(0, comma)));
        if (comma == std::string_view::npos)
            break;
        spares.remove_prefix(comma + 1);
    }
    return KeyRing(std::move(keys));
}

// Keys that do not decode are left out, so positions here need not match those in keys_.
std::vector<KeyId> KeyRing::ids() const {
    std::vector<KeyId> ids;
    for (const std::string& key : keys_)
        if (auto id = public_key_id(key))
            ids.push_back(*id);
    return ids;
}

bool KeyRing::carries(const KeyId& id) const {
    auto carried = ids();
    return std::ranges::find(carried, id) != carried.end();
}

// Returns a reference to one of its arguments, so both must outlive the result. The main signature
// wins if its key is carried; otherwise the ring's order, not the map's, decides among the others.
// If nothing matches, the main signature comes back.
const std::string& KeyRing::pick(const std::string& signature, const std::map<std::string, std::string>& others) const {
    auto id = signature_key_id(signature);
    if (id && carries(*id))
        return signature;
    for (const KeyId& carried : ids())
        if (auto other = others.find(key_id_text(carried)); other != others.end())
            return other->second;
    return signature;
}

std::expected<std::string, std::string> KeyRing::verify(std::span<const std::uint8_t> message,
                                                        std::string_view signature_base64) const {
    // The message is checked first; the text returned on success comes from the comment check,
    // which runs only after that.
    if (auto verified = verify_package(message, *this, signature_base64); !verified)
        return std::unexpected(verified.error());
    return verify_signature_comment(*this, signature_base64);
}

std::expected<std::string, std::string> KeyRing::verify(std::string_view message,
                                                        std::string_view signature_base64) const {
    return verify({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, signature_base64);
}

} // namespace ardovane::updater
