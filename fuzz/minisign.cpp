// Minisign key and signature reading and verification. The input holds three
// parts separated by "\n--\n": the public key file, the signature file and
// the package. The file texts are read as they are, and the package is
// verified with their Base64 encodings (the form the updater is given) and
// with the raw parts taken as Base64 text. The signature file is also checked
// as a download's signature is, without the file.
#include "signing/minisign.hpp"
#include "fuzz_support.hpp"

#include <sodium.h>

using namespace ardovane::updater;

namespace {

std::string base64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

bool has_prefix(const std::string& text, std::string_view prefix) {
    return text.starts_with(prefix);
}

void check_error(const std::expected<void, std::string>& result) {
    if (result)
        return;
    fuzzing::require(has_prefix(result.error(), "Signature decoding error: ") ||
                         has_prefix(result.error(), "Verify signature error: "),
                     "every failure text has one of the two prefixes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = sodium_init() >= 0;
    fuzzing::require(ready, "libsodium starts");
    auto parts = fuzzing::split(fuzzing::as_text(data, size), "\n--\n", 3);
    while (parts.size() < 3)
        parts.push_back({});
    auto key_file = parts[0];
    auto signature_file = parts[1];
    auto package_text = parts[2];
    std::span<const std::uint8_t> package(reinterpret_cast<const std::uint8_t*>(package_text.data()),
                                          package_text.size());

    auto key = read_public_key_file(key_file);
    auto signature = read_signature_file(signature_file);
    if (key)
        fuzzing::require(key->algorithm[0] == 'E', "a read key names a known algorithm");
    if (signature)
        fuzzing::require(signature->trusted_comment.size() < signature_file.size(),
                         "the trusted comment lies inside the file");

    auto verified = verify_package(package, KeyRing(base64(key_file)), base64(signature_file));
    check_error(verified);
    if (verified)
        fuzzing::require(key && signature && key->key_id == signature->key_id, "a verified package has a matching key");
    check_error(verify_package(package, KeyRing(std::string(key_file)), signature_file));

    // A download's signature: the file text as served, checked before the file.
    auto comment = verify_trusted_comment(base64(key_file), signature_file);
    if (!comment)
        check_error(std::unexpected(comment.error()));
    else
        fuzzing::require(signature && *comment == signature->trusted_comment,
                         "a vouched-for trusted comment is the one in the file");
    return 0;
}
