#pragma once
// Semantic versions: parsing and precedence. Precedence here also orders the
// build identifiers (after everything else is equal), so 3.4.1+1 is newer
// than 3.4.1.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ardovane::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease; // identifiers after "-"
    std::vector<std::string> build;      // identifiers after "+"

    // The plain form: "3.5.0-rc.1+7".
    std::string text() const;
};

// Strict semantic version 2.0.0 syntax (no leading "v", no surrounding space).
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence: major, minor, patch as numbers; a release ranks above its
// pre-releases; pre-release identifiers left to right (numeric below
// alphanumeric, numbers by value, text by ASCII, a prefix ranks lower); then
// the build identifiers the same way, none ranking lowest.
std::strong_ordering compare_versions(const Version& left, const Version& right);

} // namespace ardovane::updater
