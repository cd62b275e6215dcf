/*
 * Compares what a signature's trusted comment says about a package with the version and address it
 * is offered under. check_signed_offer decodes the signature file, takes the comment from it and
 * the file name from the address, and passes both to check_trusted_comment. It checks no signature
 * itself, so verification has to come first.
 */
#include "signing/trusted_comment.hpp"

#include <optional>
#include <vector>

#include <sodium.h>

#include "signing/minisign.hpp"
#include "text/percent_decode.hpp"

namespace ardovane::updater {
namespace {

constexpr std::string_view unchanged = "; nothing was changed";

// The value of the field `key` ("key:value" between tabs), if present.
std::optional<std::string_view> field(std::string_view comment, std::string_view key) {
    while (!comment.empty()) {
        auto tab = comment.find('\t');
        auto entry = comment.substr(0, tab);
        // The colon must follow the key directly, so "file" does not match "filename:x"; the
        // length test keeps that index in range. The first matching entry wins. An entry
        // "version:" gives an empty value, which is different from no value.
        if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == ':')
            return entry.substr(key.size() + 1);
        if (tab == std::string_view::npos)
            break;
        comment.remove_prefix(tab + 1);
    }
    return std::nullopt;
}

bool same_version(std::string_view named, const Version& offered) {
    auto parsed = parse_version(named);
    // A name that does not parse as a version can still match, but only as the identical text.
    if (!parsed)
        return named == offered.text();
    return compare_versions(*parsed, offered) == std::strong_ordering::equal;
}

} // namespace

std::string trusted_comment_field(std::string_view comment, std::string_view key) {
    return std::string(field(comment, key).value_or(""));
}

std::string package_file_name(std::string_view url) {
    // The query goes first, so that a slash inside it is not taken for the last one of the path:
    // "a/b%20c.gz?x=1/2" gives "b c.gz". Decoding comes last, so an encoded slash does not split
    // the name.
    if (auto end = url.find_first_of("?#"); end != std::string_view::npos)
        url = url.substr(0, end);
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        auto path = url.find('/');
        url = path == std::string_view::npos ? std::string_view() : url.substr(path);
    }
    if (auto slash = url.rfind('/'); slash != std::string_view::npos)
        url.remove_prefix(slash + 1);
    return percent_decode_lossy(url);
}

std::expected<void, std::string> check_trusted_comment(std::string_view trusted_comment, const Version& offered,
                                                       std::string_view file_name) {
    // A field that is absent passes; one that is present with an empty value is still compared.
    if (auto version = field(trusted_comment, "version"); version && !same_version(*version, offered))
        return std::unexpected("the package is signed for version " + std::string(*version) + ", but version " +
                               offered.text() + " is offered" + std::string(unchanged));
    if (auto file = field(trusted_comment, "file"); file && *file != file_name)
        return std::unexpected("the package is signed as the file " + std::string(*file) + ", but is offered as " +
                               std::string(file_name) + std::string(unchanged));
    return {};
}

std::expected<void, std::string> check_signed_offer(std::string_view signature_base64, const Version& offered,
                                                    std::string_view url) {
    std::string text(signature_base64.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // With no end pointer, sodium itself fails on characters left over after the Base64.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), signature_base64.data(),
                          signature_base64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::unexpected("the signature's trusted comment cannot be read" + std::string(unchanged));
    // Cuts the unused zero bytes, which would otherwise become part of the last line and spoil its
    // Base64.
    text.resize(length);
    auto signature = read_signature_file(text);
    if (!signature)
        return std::unexpected("the signature's trusted comment cannot be read: " + signature.error() +
                               std::string(unchanged));
    return check_trusted_comment(signature->trusted_comment, offered, package_file_name(url));
}

} // namespace ardovane::updater
