#pragma once
// Minisign signatures: the public key file and the signature file as
// fixed-layout structures, and verification of a package against them.
//
//   public key file   line 1  comment (not looked at)
//                     line 2  Base64 of: algorithm[2] key_id[8] public_key[32]
//   signature file    line 1  comment (not looked at)
//                     line 2  Base64 of: algorithm[2] key_id[8] signature[64]
//                     line 3  "trusted comment: " + trusted comment
//                     line 4  Base64 of: global_signature[64]
//
// Algorithm "Ed" signs the file itself, "ED" its BLAKE2b-512 hash. The global
// signature covers signature[64] followed by the trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "signing/blake2b.hpp"
#include "signing/key_ring.hpp"

namespace ardovane::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 2> algorithm;
    std::array<std::uint8_t, 8> key_id;
    std::array<std::uint8_t, 32> key;
};

struct MinisignSignature {
    std::array<std::uint8_t, 2> algorithm;
    std::array<std::uint8_t, 8> key_id;
    std::array<std::uint8_t, 64> signature;
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature;
};

// The file texts, as the minisign tool writes them. Errors are the reason
// alone, without the "Verify signature error: " prefix.
std::expected<MinisignPublicKey, std::string> read_public_key_file(std::string_view text);
std::expected<MinisignSignature, std::string> read_signature_file(std::string_view text);

using PackageHash = Blake2b512;

// Verifies `package` against the Base64 text of a signature file, with the
// carried key that made it (its key id). Error texts begin with "Signature decoding error: " or
// "Verify signature error: ". `blake2b`, when given, is the package's
// BLAKE2b-512 hash taken while it arrived (package.hpp): a prehashed "ED"
// signature is checked against it instead of a second pass over the package.
std::expected<void, std::string> verify_package(std::span<const std::uint8_t> package, const KeyRing& keys,
                                                std::string_view signature_base64,
                                                const std::optional<PackageHash>& blake2b = std::nullopt);

// Checks everything of a signature file's text (as the minisign tool writes
// it, not Base64) but the file it signs: the format, the key identifier and
// the global signature. Gives the trusted comment.
std::expected<std::string, std::string> verify_trusted_comment(const KeyRing& keys, std::string_view signature_text);

// The same for the Base64 text of a signature file (as a release document
// carries it).
std::expected<std::string, std::string> verify_signature_comment(const KeyRing& keys,
                                                                 std::string_view signature_base64);

// Verifies the file open for reading at `descriptor`, from its first byte,
// against the text of a signature file as the minisign tool writes it (not
// Base64), with the carried key that made it. Gives the trusted
// comment, which the global signature vouches for. An "ED" signature hashes
// the file block by block as it is read, unless `blake2b` gives the file's
// hash, taken while it was written; an "Ed" signature covers the whole file,
// which is then mapped into memory rather than copied. Error texts as for
// verify_package.
std::expected<std::string, std::string> verify_file(int descriptor, const KeyRing& keys,
                                                    std::string_view signature_text,
                                                    const std::optional<PackageHash>& blake2b = std::nullopt);

} // namespace ardovane::updater
