/*
 * Reads minisign key and signature texts and checks packages against them with libsodium. The four
 * verify functions all go through check_signature, which reads the carried keys and the signature,
 * finds the key by its key id and checks the global signature. verify_package and verify_file then
 * check the other signature, either over the content's 64-byte hash or over the whole content,
 * while the two functions that give only the trusted comment stop before that step. Failures come
 * back as error texts.
 */
#include "signing/minisign.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/os_error.hpp"
#include "text/utf8.hpp"

namespace ardovane::updater {
namespace {

// Begins the errors of decode_text, where the input is not Base64 or not UTF-8. What a verify
// function refuses after that, an unreadable file included, begins with verify_error.
constexpr std::string_view decoding_error = "Signature decoding error: ";
constexpr std::string_view verify_error = "Verify signature error: ";
constexpr std::string_view trusted_comment_prefix = "trusted comment: ";

// Algorithm, key id and key make 42 bytes, which the reader copies out at offsets 0, 2 and 10. A
// signature line has 74 bytes and begins with the same two fields.
constexpr std::size_t public_key_bytes = 2 + 8 + 32;
constexpr std::size_t signature_bytes = 2 + 8 + 64;
constexpr std::size_t global_signature_bytes = 64;

// sodium_init gives 0 the first time, 1 when the library was already set up and -1 on failure, so
// 0 and 1 both count as ready. The static keeps the first answer for the life of the process: a
// failed start is not tried again.
bool library_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Room for three bytes from each four characters, and three more for what the division drops:
    // 100 characters get 78 bytes, of which a signature line uses 74.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Given an end pointer, sodium stops at the first character outside the alphabet and can still
    // report success. Without this comparison, text after valid Base64 would be ignored.
    if (end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// Lines separated by "\n"; one final "\n" ends the last line; a "\r" before
// a "\n" belongs to the line break.
std::vector<std::string_view> split_lines(std::string_view text) {
    // Dropped first, so that the final break does not count as one more, empty line: "a\nb\n"
    // gives two lines, "a\nb\n\n" three. The exact line counts in both readers depend on this. The
    // returned views point into the caller's text, which must outlive them.
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    std::vector<std::string_view> lines;
    for (;;) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            return lines;
        text.remove_prefix(end + 1);
    }
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // The key identifier is stored little-endian; minisign prints it as a
    // number, most significant byte first.
    for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte) {
        // An id stored as 86 E5 B4 D0 21 7A 3C 9F gives "9F3C7A21D0B4E586": last byte first, and
        // in each byte the high half before the low one.
        text += digits[*byte >> 4];
        text += digits[*byte & 0x0F];
    }
    return text;
}

// Used for keys and signatures alike. Later code looks at the second letter alone, which is enough
// because only "Ed" and "ED" get past here. The letters of key and signature are not compared, so
// an "Ed" key also checks an "ED" signature.
bool is_known_algorithm(std::span<const std::uint8_t, 2> algorithm) {
    return algorithm[0] == 'E' && (algorithm[1] == 'd' || algorithm[1] == 'D');
}

std::expected<std::string, std::string> decode_text(std::string_view base64, std::string_view what) {
    auto bytes = decode_base64(base64);
    if (!bytes)
        return std::unexpected(std::string(decoding_error) + "the " + std::string(what) + " is not valid Base64");
    std::string text(bytes->begin(), bytes->end());
    if (!is_valid_utf8(text))
        return std::unexpected(std::string(decoding_error) + "the " + std::string(what) +
                               " could not be decoded as UTF-8 text; it must be the content of the " +
                               std::string(what) + " file as a text");
    return text;
}

} // namespace

std::expected<MinisignPublicKey, std::string> read_public_key_file(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() != 2)
        return std::unexpected("the public key file must have 2 lines, found " + std::to_string(lines.size()));
    auto bytes = decode_base64(lines[1]);
    if (!bytes)
        return std::unexpected("the public key line is not valid Base64");
    // The copies below take fixed lengths, so the size has to be exact before them.
    if (bytes->size() != public_key_bytes)
        return std::unexpected("the public key line decodes to " + std::to_string(bytes->size()) +
                               " bytes instead of " + std::to_string(public_key_bytes));
    MinisignPublicKey key;
    std::memcpy(key.algorithm.data(), bytes->data(), 2);
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    if (!is_known_algorithm(key.algorithm))
        return std::unexpected("unknown public key algorithm");
    return key;
}

std::expected<MinisignSignature, std::string> read_signature_file(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() != 4)
        return std::unexpected("the signature file must have 4 lines, found " + std::to_string(lines.size()));
    auto bytes = decode_base64(lines[1]);
    if (!bytes)
        return std::unexpected("the signature line is not valid Base64");
    if (bytes->size() != signature_bytes)
        return std::unexpected("the signature line decodes to " + std::to_string(bytes->size()) + " bytes instead of " +
                               std::to_string(signature_bytes));
    if (!lines[2].starts_with(trusted_comment_prefix))
        return std::unexpected("the third line of the signature file does not begin with \"trusted comment: \"");
    auto global = decode_base64(lines[3]);
    if (!global)
        return std::unexpected("the global signature line is not valid Base64");
    if (global->size() != global_signature_bytes)
        return std::unexpected("the global signature line decodes to " + std::to_string(global->size()) +
                               " bytes instead of " + std::to_string(global_signature_bytes));
    MinisignSignature signature;
    std::memcpy(signature.algorithm.data(), bytes->data(), 2);
    std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(signature.signature.data(), bytes->data() + 10, 64);
    // Kept byte for byte after the prefix, since the global signature is checked over exactly
    // these bytes.
    signature.trusted_comment = std::string(lines[2].substr(trusted_comment_prefix.size()));
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    if (!is_known_algorithm(signature.algorithm))
        return std::unexpected("unknown signature algorithm");
    return signature;
}

namespace {

// The key and the signature once everything but the file holds.
struct CheckedSignature {
    MinisignPublicKey key;
    MinisignSignature signature;
};

// Reads the carried keys before the signature, so a ring without a readable key is reported ahead
// of a malformed signature. One key that does not read leaves the others usable. Success says
// nothing yet about the package or file: the caller still has to check `signature.signature` over
// it.
std::expected<CheckedSignature, std::string> check_signature(const KeyRing& keys, std::string_view signature_text) {
    if (!library_ready())
        return std::unexpected(std::string(verify_error) + "the signature library could not be initialised");
    // A loader built without a key reads its empty key like any broken one.
    static const std::vector<std::string> no_key{""};
    const std::vector<std::string>& texts = keys.empty() ? no_key : keys.keys();
    std::vector<MinisignPublicKey> carried;
    std::optional<std::string> broken_key;
    for (const std::string& text : texts) {
        auto key_text = decode_text(text, "public key");
        // Errors of decode_text already bear their prefix, those of read_public_key_file do not;
        // that is why verify_error is added below only when the text was decoded.
        auto key = key_text ? read_public_key_file(*key_text)
                            : std::expected<MinisignPublicKey, std::string>(std::unexpected(key_text.error()));
        if (key)
            carried.push_back(*key);
        else if (!broken_key)
            broken_key = key_text ? std::string(verify_error) + key.error() : key.error();
    }
    // `texts` has at least one entry, and each either joins `carried` or leaves broken_key set, so
    // broken_key holds a value here.
    if (carried.empty())
        return std::unexpected(*broken_key);
    auto signature = read_signature_file(signature_text);
    if (!signature)
        return std::unexpected(std::string(verify_error) + signature.error());
    // The key id only selects a key and proves nothing; the proof is the signature check further
    // down. If two carried keys share an id, the first is taken.
    auto key = std::ranges::find(carried, signature->key_id, &MinisignPublicKey::key_id);
    if (key == carried.end()) {
        // The key that made the signature may be the one that did not read, so that error is given
        // rather than a mismatch with the keys that did.
        if (broken_key)
            return std::unexpected(*broken_key);
        if (carried.size() == 1)
            return std::unexpected(std::string(verify_error) + "the signature was made with key " +
                                   hex(signature->key_id) + ", which does not match the public key " +
                                   hex(carried.front().key_id));
        std::string ids;
        for (const MinisignPublicKey& each : carried)
            ids += (ids.empty() ? "" : ", ") + hex(each.key_id);
        return std::unexpected(std::string(verify_error) + "the signature was made with key " + hex(signature->key_id) +
                               ", which is none of the carried keys " + ids);
    }
    // The 64 signature bytes, then the trusted comment without its prefix: a comment of 20 bytes
    // makes a message of 84.
    std::string global_message(signature->signature.begin(), signature->signature.end());
    global_message += signature->trusted_comment;
    if (crypto_sign_verify_detached(signature->global_signature.data(),
                                    reinterpret_cast<const std::uint8_t*>(global_message.data()), global_message.size(),
                                    key->key.data()) != 0)
        return std::unexpected(std::string(verify_error) +
                               "the global signature does not match the signature and trusted comment");
    return CheckedSignature{*key, std::move(*signature)};
}

} // namespace

// With `blake2b` and an "ED" signature the bytes of `package` are not read, so the hash must have
// been taken from exactly these bytes. For an "Ed" signature `blake2b` is ignored.
std::expected<void, std::string> verify_package(std::span<const std::uint8_t> package, const KeyRing& keys,
                                                std::string_view signature_base64,
                                                const std::optional<PackageHash>& blake2b) {
    auto signature_text = decode_text(signature_base64, "signature");
    if (!signature_text)
        return std::unexpected(signature_text.error());
    // Format, key identifier and global signature: what the download checked
    // before the first byte of the package was asked for.
    auto checked = check_signature(keys, *signature_text);
    if (!checked)
        return std::unexpected(checked.error());
    const MinisignPublicKey* key = &checked->key;
    const MinisignSignature* signature = &checked->signature;

    bool prehashed = signature->algorithm[1] == 'D';
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    std::span<const std::uint8_t> message = package;
    if (prehashed) {
        if (blake2b)
            hash = *blake2b;
        else
            crypto_generichash(hash.data(), hash.size(), package.data(), package.size(), nullptr, 0);
        message = hash;
    }
    if (crypto_sign_verify_detached(signature->signature.data(), message.data(), message.size(), key->key.data()) != 0)
        return std::unexpected(std::string(verify_error) + "the signature does not match the package");
    return {};
}

namespace {

constexpr std::size_t file_block_bytes = 1024 * 1024;

std::string read_error(int error_number) {
    return std::string(verify_error) + "the file could not be read: " + os_error_text(error_number);
}

// The BLAKE2b-512 hash of the file at `descriptor`, read from its first byte.
std::expected<PackageHash, std::string> hash_file(int descriptor) {
    Blake2bStream hash;
    std::vector<std::uint8_t> block(file_block_bytes);
    for (off_t offset = 0;;) {
        // pread takes its own offset and leaves the descriptor's position alone, so hashing starts
        // at the first byte wherever earlier reads or writes stopped. It may return less than a
        // block; the offset moves by what really came.
        ssize_t count = ::pread(descriptor, block.data(), block.size(), offset);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::unexpected(read_error(errno));
        if (count == 0)
            break;
        hash.update({block.data(), static_cast<std::size_t>(count)});
        offset += count;
    }
    auto whole = hash.finish();
    if (!whole)
        return std::unexpected(std::string(verify_error) + "the hash function failed");
    return *whole;
}

// Verifies an "Ed" signature, which covers the whole file, over the file
// mapped into memory.
std::expected<bool, std::string> verify_whole_file(int descriptor, const MinisignSignature& signature,
                                                   const MinisignPublicKey& key) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0)
        return std::unexpected(read_error(errno));
    auto size = static_cast<std::size_t>(status.st_size);
    // mmap refuses a length of 0, so an empty file is checked as an empty message without a
    // mapping.
    if (size == 0)
        return crypto_sign_verify_detached(signature.signature.data(), nullptr, 0, key.key.data()) == 0;
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapped == MAP_FAILED)
        return std::unexpected(read_error(errno));
    // Kept in a variable so that the mapping is released whether or not the signature holds. False
    // means a mismatch; an error means the file could not be read.
    bool valid = crypto_sign_verify_detached(signature.signature.data(), static_cast<const std::uint8_t*>(mapped), size,
                                             key.key.data()) == 0;
    munmap(mapped, size);
    return valid;
}

} // namespace

std::expected<std::string, std::string> verify_signature_comment(const KeyRing& keys,
                                                                 std::string_view signature_base64) {
    auto signature_text = decode_text(signature_base64, "signature");
    if (!signature_text)
        return std::unexpected(signature_text.error());
    return verify_trusted_comment(keys, *signature_text);
}

std::expected<std::string, std::string> verify_trusted_comment(const KeyRing& keys, std::string_view signature_text) {
    auto checked = check_signature(keys, signature_text);
    if (!checked)
        return std::unexpected(checked.error());
    return std::move(checked->signature.trusted_comment);
}

std::expected<std::string, std::string> verify_file(int descriptor, const KeyRing& keys,
                                                    std::string_view signature_text,
                                                    const std::optional<PackageHash>& blake2b) {
    auto checked = check_signature(keys, signature_text);
    if (!checked)
        return std::unexpected(checked.error());
    const auto& [key, signature] = *checked;
    bool valid = false;
    if (signature.algorithm[1] == 'D') {
        // A hash given by the caller stands for the file: the descriptor is then not read, so the
        // hash must belong to the bytes behind it.
        auto hash = blake2b ? std::expected<PackageHash, std::string>(*blake2b) : hash_file(descriptor);
        if (!hash)
            return std::unexpected(hash.error());
        valid =
            crypto_sign_verify_detached(signature.signature.data(), hash->data(), hash->size(), key.key.data()) == 0;
    } else {
        auto whole = verify_whole_file(descriptor, signature, key);
        if (!whole)
            return std::unexpected(whole.error());
        valid = *whole;
    }
    if (!valid)
        return std::unexpected(std::string(verify_error) + "the signature does not match the file");
    // Reached only after both signatures held, the global one over this comment and the other over
    // the file or its hash.
    return signature.trusted_comment;
}

} // namespace ardovane::updater
