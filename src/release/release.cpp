/*
 * Turns the update server's JSON answer into a ReleaseDocument and picks the package for a
 * platform from it. The text goes through parse_json, then read_release_document, whose field
 * readers run one after another and stop at the first error; package_for_platform works on the
 * finished document. Required fields and fields of a wrong type give an error text through
 * std::expected, while the extras (block offer, further signatures, withdrawal) are dropped
 * silently when malformed. URLs are checked by libcurl's parser, dates by the code here.
 */
#include "release/release.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>

#include <curl/curl.h>

namespace ardovane::updater {
namespace {

using Json = nlohmann::json;

// For `notes` holding 5 the text is "invalid type for `notes`: found number, expected a string".
std::string type_error(std::string_view key, const Json& value, std::string_view expected) {
    return "invalid type for `" + std::string(key) + "`: found " + value.type_name() + ", expected " +
           std::string(expected);
}

// A key that is absent or null gives nullopt; a value of another type fails.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        return std::unexpected(type_error(key, *found, "a string"));
    return found->get<std::string>();
}

// Each optional_text result has two layers: the outer one is a type error, the inner one tells
// whether the key was there. As null counts as absent, {"version": null, "name": "v1.2.0"} is read
// as 1.2.0 and is not a duplicate.
std::expected<Version, std::string> read_version(const Json& object) {
    auto version = optional_text(object, "version");
    if (!version)
        return std::unexpected(version.error());
    auto name = optional_text(object, "name");
    if (!name)
        return std::unexpected(name.error());
    if (*version && *name)
        return std::unexpected("duplicate field `version`: the updater response has both `version` and `name`");
    if (!*version && !*name)
        return std::unexpected("the `version` field was not set on the updater response");
    std::string_view text = *version ? **version : **name;
    // Drops every leading lower-case v, so "vv1.2.0" becomes "1.2.0"; a capital V stays and is
    // left to parse_version. The view points into `version` or `name`, which both live to the end
    // of the function.
    while (text.starts_with('v'))
        text.remove_prefix(1);
    auto parsed = parse_version(text);
    if (!parsed)
        return std::unexpected("invalid value for `version`: " + parsed.error());
    return parsed;
}

// Further signatures of one file, made by other keys: {"<KEYID>": Base64},
// the key id as minisign prints it (16 hex digits, read in capitals). What is
// no such entry is left out: a loader that carries none of the keys named
// falls back on the main signature, whose check then says why.
std::map<std::string, std::string> read_signatures(const Json& object, std::string_view key) {
    std::map<std::string, std::string> signatures;
    auto found = object.find(key);
    if (found == object.end() || !found->is_object())
        return signatures;
    for (const auto& [id, signature] : found->items()) {
        // The cast matters because isxdigit is undefined for negative values, which bytes above
        // 0x7F are where char is signed.
        if (id.size() != 16 ||
            !std::ranges::all_of(id, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) ||
            !signature.is_string())
            continue;
        std::string upper = id;
        std::ranges::transform(upper, upper.begin(),
                               [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
        // Capitals are what key_id_text prints and KeyRing::pick looks up; an id kept in small
        // letters would not be found. Two ids that differ only in case share one entry, and the
        // one visited later stays.
        signatures[upper] = signature.get<std::string>();
    }
    return signatures;
}

// The offer of an update by blocks: three texts, the two addresses
// absolute URLs. Anything less is no offer, and not an error: the package
// alone still makes the update.
std::optional<BlockOffer> read_block_offer(const Json& object) {
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    auto index_url = text("block_index_url");
    auto index_signature = text("block_index_signature");
    auto appimage_url = text("appimage_url");
    // The three presence tests come first, so the dereferences in the URL checks are valid. The
    // index signature is only known to be a string at this point; its content is not looked at.
    if (!index_url || !index_signature || !appimage_url || !check_absolute_url(*index_url) ||
        !check_absolute_url(*appimage_url))
        return std::nullopt;
    return BlockOffer{std::move(*index_url), std::move(*index_signature), std::move(*appimage_url),
                      read_signatures(object, "block_index_signatures")};
}

// A missing (or null) rollout is the whole of the machines.
std::expected<unsigned, std::string> read_rollout(const Json& object, std::string_view where) {
    auto found = object.find("rollout");
    if (found == object.end() || found->is_null())
        return 100u;
    // 50.0 and "50" fail, as neither is stored as an integer. The value is compared as a signed
    // 64-bit number, so -1 is caught by the lower bound, and so is an unsigned value above the
    // int64 range, which turns negative in the conversion.
    if (!found->is_number_integer() || found->get<std::int64_t>() < 0 || found->get<std::int64_t>() > 100)
        return std::unexpected("invalid value for `rollout` in `" + std::string(where) + "`: " + found->dump() +
                               ", expected a whole number from 0 to 100");
    return static_cast<unsigned>(found->get<std::int64_t>());
}

// Reads one entry of `platforms`. `where`, such as "platforms.linux", serves only the error texts.
// `url` and `signature` are required and a bad `rollout` fails the entry, whereas an incomplete
// block offer just leaves `blocks` empty.
std::expected<PackageLocation, std::string> read_location(const Json& object, std::string_view where) {
    if (!object.is_object())
        return std::unexpected(type_error(where, object, "an object"));
    auto url = optional_text(object, "url");
    if (!url)
        return std::unexpected(url.error());
    if (!*url)
        return std::unexpected("missing field `url` in `" + std::string(where) + "`");
    auto signature = optional_text(object, "signature");
    if (!signature)
        return std::unexpected(signature.error());
    if (!*signature)
        return std::unexpected("missing field `signature` in `" + std::string(where) + "`");
    if (auto valid = check_absolute_url(**url); !valid)
        return std::unexpected("invalid value for `url` in `" + std::string(where) + "`: " + valid.error());
    auto rollout = read_rollout(object, where);
    if (!rollout)
        return std::unexpected(rollout.error());
    return PackageLocation{std::move(**url), std::move(**signature), read_block_offer(object), *rollout,
                           read_signatures(object, "signatures")};
}

// An absent or null `platforms` differs from an empty object: {} gives an empty map that still has
// a value, so the top-level pair is not required and each platform looked up later is not found.
std::expected<std::optional<std::map<std::string, PackageLocation>>, std::string> read_platforms(const Json& object) {
    auto found = object.find("platforms");
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_object())
        return std::unexpected(type_error("platforms", *found, "an object"));
    std::map<std::string, PackageLocation> platforms;
    for (const auto& [key, entry] : found->items()) {
        // Each entry is checked, not only the one for this machine, so one bad entry makes the
        // whole document fail.
        auto location = read_location(entry, "platforms." + key);
        if (!location)
            return std::unexpected(location.error());
        platforms.emplace(key, std::move(*location));
    }
    return platforms;
}

// Gives an empty optional only when `has_platforms` is true. package_for_platform depends on this,
// since it dereferences the package without a test when the document has no platforms.
std::expected<std::optional<PackageLocation>, std::string> read_top_level_package(const Json& object,
                                                                                  bool has_platforms) {
    auto url = optional_text(object, "url");
    if (!url)
        return std::unexpected(url.error());
    auto signature = optional_text(object, "signature");
    if (!signature)
        return std::unexpected(signature.error());
    if (*url) {
        // Checked before the branch on `has_platforms`, so a malformed top-level URL fails the
        // document even when platform entries are there.
        if (auto valid = check_absolute_url(**url); !valid)
            return std::unexpected("invalid value for `url`: " + valid.error());
    }
    // Beside `platforms` the pair is optional, and half a pair is dropped without an error. A
    // top-level package has no block offer and a rollout of 100 in both branches, as those keys
    // are read only inside a platform's entry.
    if (has_platforms)
        return *url && *signature ? std::optional(PackageLocation{**url, **signature, std::nullopt, 100,
                                                                  read_signatures(object, "signatures")})
                                  : std::nullopt;
    if (!*url)
        return std::unexpected("the `url` field was not set on the updater response");
    if (!*signature)
        return std::unexpected("the `signature` field was not set on the updater response");
    return PackageLocation{std::move(**url), std::move(**signature), std::nullopt, 100,
                           read_signatures(object, "signatures")};
}

// Empty text must give false: check_rfc3339 passes an empty view for a field that runs past the
// end of its input.
bool is_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Expects digits only and does not check for overflow. The callers pass two or four digits that
// is_digits has accepted, so the largest result is 9999.
int number(std::string_view digits) {
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// `month` must be 1 to 12, as it indexes the table; check_rfc3339 tests it first. February has 29
// days in 2024 and 2000, but 28 in 1900, which divides by 100 and not by 400.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

std::expected<Json, std::string> parse_json(std::string_view text) {
    // Json::parse throws on malformed text; the exception is turned into a returned error here, so
    // callers handle it like the other failures.
    try {
        return Json::parse(text);
    } catch (const Json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

// The order of the steps decides which error is reported when several fields are wrong: version,
// notes, pub_date, platforms, then the top-level pair.
std::expected<ReleaseDocument, std::string> read_release_document(const Json& value) {
    if (!value.is_object())
        return std::unexpected(type_error("release document", value, "an object"));
    ReleaseDocument document;
    auto version = read_version(value);
    if (!version)
        return std::unexpected(version.error());
    document.version = std::move(*version);

    auto notes = optional_text(value, "notes");
    if (!notes)
        return std::unexpected(notes.error());
    document.notes = std::move(*notes);

    auto pub_date = optional_text(value, "pub_date");
    if (!pub_date)
        return std::unexpected(pub_date.error());
    // Only the form is checked; the date stays text, exactly as the server wrote it.
    if (*pub_date) {
        if (auto valid = check_rfc3339(**pub_date); !valid)
            return std::unexpected("invalid value for `pub_date`: " + valid.error());
    }
    document.pub_date = std::move(*pub_date);

    auto platforms = read_platforms(value);
    if (!platforms)
        return std::unexpected(platforms.error());
    document.platforms = std::move(*platforms);

    // Has to follow read_platforms, because the presence of `platforms` decides whether `url` and
    // `signature` are required.
    auto package = read_top_level_package(value, document.platforms.has_value());
    if (!package)
        return std::unexpected(package.error());
    document.package = std::move(*package);
    // Cannot fail the document. The signature is not verified at this point; withdrawal_accepted
    // does that once the current and the offered version are known.
    document.withdrawn = read_withdrawal(value);
    return document;
}

std::expected<PackageLocation, std::string> package_for_platform(const ReleaseDocument& document,
                                                                 std::string_view platform_key) {
    // The dereference relies on a document made by read_release_document, which sets `package`
    // whenever `platforms` is absent. With `platforms` present there is no falling back on the
    // top-level package, even if one was read.
    if (!document.platforms)
        return *document.package;
    auto found = document.platforms->find(std::string(platform_key));
    if (found == document.platforms->end())
        return std::unexpected("the platform `" + std::string(platform_key) +
                               "` was not found on the response `platforms` object");
    return found->second;
}

// date-time = YYYY-MM-DD ("T" / "t") hh:mm:ss [.fraction] ("Z" / "z" / (+|-)hh:mm)
std::expected<void, std::string> check_rfc3339(std::string_view text) {
    // Text too short for a field yields an empty view, which is_digits refuses, so short input
    // ends in an error and substr is not called with an offset past the end.
    auto field = [&](std::size_t offset, std::size_t length) -> std::string_view {
        return offset + length <= text.size() ? text.substr(offset, length) : std::string_view{};
    };
    auto separator_at = [&](std::size_t offset, std::string_view allowed) {
        return offset < text.size() && allowed.find(text[offset]) != std::string_view::npos;
    };
    if (!is_digits(field(0, 4)) || !separator_at(4, "-") || !is_digits(field(5, 2)) || !separator_at(7, "-") ||
        !is_digits(field(8, 2)))
        return std::unexpected("'" + std::string(text) + "' does not begin with a date YYYY-MM-DD");
    int year = number(field(0, 4));
    int month = number(field(5, 2));
    int day = number(field(8, 2));
    // The month is tested before the day because days_in_month indexes its table with it.
    if (month < 1 || month > 12)
        return std::unexpected("month " + std::to_string(month) + " is out of range");
    if (day < 1 || day > days_in_month(year, month))
        return std::unexpected("day " + std::to_string(day) + " is out of range");
    if (!separator_at(10, "Tt"))
        return std::unexpected("expected 'T' between the date and the time");
    if (!is_digits(field(11, 2)) || !separator_at(13, ":") || !is_digits(field(14, 2)) || !separator_at(16, ":") ||
        !is_digits(field(17, 2)))
        return std::unexpected("expected a time hh:mm:ss after the date");
    // Second 60 is let through for leap seconds, at any hour and minute.
    if (number(field(11, 2)) > 23 || number(field(14, 2)) > 59 || number(field(17, 2)) > 60)
        return std::unexpected("the time is out of range");
    // The checks above prove at least 19 characters, so the substr for the zone cannot throw. In
    // "2026-12-15T03:00:00.5+01:00" the point is at 19 and the first non-digit after it at 21,
    // which leaves "+01:00" as the zone.
    std::size_t offset = 19;
    if (separator_at(offset, ".")) {
        std::size_t digits = text.find_first_not_of("0123456789", offset + 1);
        if (digits == std::string_view::npos)
            digits = text.size();
        // Catches a bare point, followed by the zone or by the end of the text: in the latter case
        // `digits` is the text's size, which equals offset + 1.
        if (digits == offset + 1)
            return std::unexpected("expected digits after the decimal point");
        offset = digits;
    }
    std::string_view zone = text.substr(offset);
    if (zone == "Z" || zone == "z")
        return {};
    if (zone.empty())
        return std::unexpected("the time offset is missing");
    // The size is tested first, so that the indexing stays inside the zone. Requiring exactly six
    // characters also refuses anything that trails the offset.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !is_digits(zone.substr(1, 2)) || zone[3] != ':' ||
        !is_digits(zone.substr(4, 2)))
        return std::unexpected("invalid time offset '" + std::string(zone) + "'");
    if (number(zone.substr(1, 2)) > 23 || number(zone.substr(4, 2)) > 59)
        return std::unexpected("the time offset is out of range");
    return {};
}

std::expected<void, std::string> check_absolute_url(std::string_view text) {
    // Owns the handle, so each return below frees it.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url)
        return std::unexpected("out of memory");
    std::string copy(text);
    // The flag admits schemes that this libcurl cannot fetch, so passing says nothing about which
    // scheme is used. No flag supplies or guesses a scheme, so text without one, such as
    // "files/app", is an error. The copy is there because libcurl needs a terminated string, which
    // a view does not promise.
    CURLUcode result = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (result != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(result)) + ": '" + copy + "'");
    return {};
}

} // namespace ardovane::updater
