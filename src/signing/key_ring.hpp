#pragma once
// The update keys a loader carries: the first key, which signs everything the
// operator publishes, and spare keys kept offline, which take over when the
// first one is lost or leaked. A signature names the key that made it by its
// 8-byte key id; the ring checks it with the carried key of that id.
//
//   KeyRing keys = KeyRing::from_settings(first, "SPARE,SPARE");
//   keys.verify(message, signature_base64)   -> the trusted comment, or why not
//
// Key ids are written as minisign prints them: 16 capital hex digits, most
// significant byte first ("9F3C7A21D0B4E586").

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ardovane::updater {

using KeyId = std::array<std::uint8_t, 8>;

// A key id as minisign prints it.
std::string key_id_text(const KeyId& id);

// The key id of the Base64 text of a minisign public key file or signature
// file (or of a signature file's text), when it reads as one.
std::optional<KeyId> public_key_id(std::string_view public_key_base64);
std::optional<KeyId> signature_key_id(std::string_view signature_text);

class KeyRing {
public:
    KeyRing() = default;
    // One key: the Base64 text of its minisign public key file. An empty text
    // is no key.
    KeyRing(std::string key);
    explicit KeyRing(std::vector<std::string> keys);

    // The keys as the build settings hold them: the first key and a
    // comma-separated list of spares (white space around each ignored).
    static KeyRing from_settings(std::string_view first, std::string_view spares);

    bool empty() const { return keys_.empty(); }
    // The Base64 texts of the public key files, the first key first.
    const std::vector<std::string>& keys() const { return keys_; }
    // Their key ids, in the same order; keys that do not read are left out.
    std::vector<KeyId> ids() const;
    bool carries(const KeyId& id) const;

    // Of a signature (Base64 of its file) and its alternatives by key id
    // ({"<KEYID>": Base64}), the one made by a carried key: `signature` when
    // its key is carried, else the alternative of the first carried key that
    // has one, else `signature` (whose check then says whose key it is).
    const std::string& pick(const std::string& signature, const std::map<std::string, std::string>& others) const;

    // Checks `message` against the Base64 text of a minisign signature file
    // made by a carried key. Gives the trusted comment. Error texts as
    // verify_package's (minisign.hpp).
    std::expected<std::string, std::string> verify(std::span<const std::uint8_t> message,
                                                   std::string_view signature_base64) const;
    std::expected<std::string, std::string> verify(std::string_view message, std::string_view signature_base64) const;

private:
    std::vector<std::string> keys_;
};

} // namespace ardovane::updater
