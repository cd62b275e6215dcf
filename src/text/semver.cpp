/*
 * Turns version strings into Version values, writes them back and ranks them. parse_version cuts
 * the text into core, pre-release and build parts, which parse_number and parse_identifiers check;
 * the first failure comes back as the error message. compare_versions walks the same fields from
 * the most to the least significant and stops at the first difference. Identifiers stay strings in
 * a Version, so text() gives back even the leading zeros of build identifiers, and numeric ones
 * are recognised again when compared.
 */
#include "text/semver.hpp"

#include <algorithm>

namespace ardovane::updater {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_character(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view identifier) {
    return !identifier.empty() && std::ranges::all_of(identifier, is_digit);
}

// Yields one part more than there are separators, empty ones included: "1..2" gives "1", "" and
// "2", and an empty text gives one empty part. The callers need those empty parts to notice a
// missing piece. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            return parts;
        text.remove_prefix(end + 1);
    }
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view what) {
    if (text.empty())
        return std::unexpected("empty " + std::string(what) + " version number");
    if (!is_numeric(text))
        return std::unexpected("unexpected character in " + std::string(what) + " version number '" +
                               std::string(text) + "'");
    // A lone "0" is a valid number, hence the test of the size.
    if (text.size() > 1 && text.front() == '0')
        return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
    std::uint64_t value = 0;
    for (char c : text) {
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since value * 10 + digit would wrap silently. With value
        // 1844674407370955161 a digit 5 just reaches UINT64_MAX, while for a digit 6 the limit
        // drops to 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::unexpected("value of " + std::string(what) + " version number exceeds 64 bits");
        value = value * 10 + digit;
    }
    return value;
}

// Pre-release identifiers must not have leading zeros when numeric; build
// identifiers may.
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, bool prerelease) {
    std::string_view what = prerelease ? "pre-release" : "build metadata";
    std::vector<std::string> identifiers;
    for (std::string_view identifier : split(text, '.')) {
        if (identifier.empty())
            return std::unexpected("empty identifier segment in " + std::string(what));
        if (!std::ranges::all_of(identifier, is_identifier_character))
            return std::unexpected("unexpected character in " + std::string(what) + " identifier '" +
                                   std::string(identifier) + "'");
        if (prerelease && is_numeric(identifier) && identifier.size() > 1 && identifier.front() == '0')
            return std::unexpected("invalid leading zero in pre-release identifier '" + std::string(identifier) + "'");
        identifiers.emplace_back(identifier);
    }
    return identifiers;
}

// Numbers of any length, by value; equal values with different leading zeros
// fall back to the text so that the order stays total.
std::strong_ordering compare_numeric(std::string_view left, std::string_view right) {
    // Without leading zeros the longer digit string is the larger number, so nothing is converted
    // and nothing can overflow: "10" beats "9" by size, and "12" against "15" is settled by text.
    // Zero strips to an empty view, below any other value.
    auto strip = [](std::string_view text) {
        std::size_t first = text.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : text.substr(first);
    };
    std::string_view a = strip(left);
    std::string_view b = strip(right);
    if (auto order = a.size() <=> b.size(); order != 0)
        return order;
    if (auto order = a.compare(b) <=> 0; order != 0)
        return order;
    // "007" and "07" both strip to "7"; here the text decides and ranks "007" lower.
    return left.compare(right) <=> 0;
}

// An identifier counts as a number only when all of it is digits: "rc.2" ranks below "rc.10"
// because 2 < 10, but "rc2" ranks above "rc10" because '2' > '1' as text.
std::strong_ordering compare_identifier(std::string_view left, std::string_view right) {
    bool left_numeric = is_numeric(left);
    bool right_numeric = is_numeric(right);
    if (left_numeric && right_numeric)
        return compare_numeric(left, right);
    if (left_numeric != right_numeric)
        return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return left.compare(right) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& left, const std::vector<std::string>& right) {
    std::size_t common = std::min(left.size(), right.size());
    for (std::size_t index = 0; index < common; ++index) {
        if (auto order = compare_identifier(left[index], right[index]); order != 0)
            return order;
    }
    // All shared positions are equal here, so the longer list wins: "alpha" is below "alpha.1".
    return left.size() <=> right.size();
}

} // namespace

std::string Version::text() const {
    std::string result = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t index = 0; index < prerelease.size(); ++index)
        result += (index == 0 ? "-" : ".") + prerelease[index];
    for (std::size_t index = 0; index < build.size(); ++index)
        result += (index == 0 ? "+" : ".") + build[index];
    return result;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
    if (text.empty())
        return std::unexpected("empty string, expected a semver version");
    Version version;
    std::string_view core = text;
    // The build part is cut off first because it may contain '-': in "1.2.3+a-b" an earlier search
    // for '-' would take "b" for a pre-release. A second '+' stays in the build text and is
    // refused there as an unexpected character.
    if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(core.substr(plus + 1), false);
        if (!build)
            return std::unexpected(build.error());
        version.build = std::move(*build);
        core = core.substr(0, plus);
    }
    // Only the first '-' separates; "1.0.0-rc-1" has the single pre-release identifier "rc-1".
    if (std::size_t minus = core.find('-'); minus != std::string_view::npos) {
        auto prerelease = parse_identifiers(core.substr(minus + 1), true);
        if (!prerelease)
            return std::unexpected(prerelease.error());
        version.prerelease = std::move(*prerelease);
        core = core.substr(0, minus);
    }
    std::vector<std::string_view> numbers = split(core, '.');
    if (numbers.size() != 3)
        return std::unexpected("expected major.minor.patch, found '" + std::string(text) + "'");
    auto major = parse_number(numbers[0], "major");
    if (!major)
        return std::unexpected(major.error());
    auto minor = parse_number(numbers[1], "minor");
    if (!minor)
        return std::unexpected(minor.error());
    auto patch = parse_number(numbers[2], "patch");
    if (!patch)
        return std::unexpected(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare_versions(const Version& left, const Version& right) {
    if (auto order = left.major <=> right.major; order != 0)
        return order;
    if (auto order = left.minor <=> right.minor; order != 0)
        return order;
    if (auto order = left.patch <=> right.patch; order != 0)
        return order;
    // Has to come before the list comparison, which ranks an empty list lowest and would put 3.5.0
    // below 3.5.0-rc.1.
    if (left.prerelease.empty() != right.prerelease.empty())
        return left.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto order = compare_identifiers(left.prerelease, right.prerelease); order != 0)
        return order;
    return compare_identifiers(left.build, right.build);
}

} // namespace ardovane::updater
