/*
 * Tests parse_version and compare_versions on plain literals. They check that a full version
 * splits into its parts and prints back unchanged, that malformed texts are refused, and that
 * versions fall into one strict order.
 */
#include <gtest/gtest.h>

#include "text/semver.hpp"

namespace ardovane::updater {
namespace {

TEST(SemanticVersion, ParsesEveryPartAndPrintsThePlainForm) {
    auto version = parse_version("3.5.0-beta.1+7.exp-2");
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version->major, 3u);
    EXPECT_EQ(version->minor, 5u);
    EXPECT_EQ(version->patch, 0u);
    // Identifiers stay strings, split at the dots. The hyphen in "exp-2" follows the plus sign, so
    // it belongs to the build part and starts no pre-release.
    EXPECT_EQ(version->prerelease, (std::vector<std::string>{"beta", "1"}));
    EXPECT_EQ(version->build, (std::vector<std::string>{"7", "exp-2"}));
    EXPECT_EQ(version->text(), "3.5.0-beta.1+7.exp-2");
}

TEST(SemanticVersion, RefusesWhatIsNoSemanticVersion) {
    for (const char* text :
         {"", "3", "3.4", "3.4.1.0", "v3.4.1", " 3.4.1", "3.4.1 ", "03.4.1", "3.04.1", "3.4.01", "3.4.1-", "3.4.1+",
          "3.4.1-rc..1", "3.4.1-01", "3.4.1-rc_1", "3.4.1+a..b", "a.b.c", "18446744073709551616.0.0", "3.4.-1"}) {
        EXPECT_FALSE(parse_version(text)) << "accepted '" << text << "'";
    }
    // Build identifiers may have leading zeros; numeric pre-release ones not.
    EXPECT_TRUE(parse_version("3.4.1+007"));
    // The largest unsigned 64-bit value is accepted; the refused list above holds the number one
    // higher.
    EXPECT_TRUE(parse_version("18446744073709551615.0.0"));
}

// Each version ranks strictly above the one before it.
TEST(SemanticVersion, PrecedenceIncludesBuildIdentifiers) {
    // Build identifiers raise the rank here, whereas the Semantic Versioning standard ignores
    // them. Numbers compare by value (+2 before +10) and come before words (+10.a before +a).
    const char* ascending[] = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
        "1.0.0",       "1.0.0+1",       "1.0.0+2",          "1.0.0+10",   "1.0.0+10.a",   "1.0.0+a",       "1.0.0+b",
        "1.0.1",       "1.2.0",         "1.10.0",           "3.4.1",      "3.4.1+1",      "3.5.0-rc.1",    "3.5.0",
        "10.0.0",
    };
    // Only neighbours are compared, in both directions, so a new entry must go in at its rank.
    for (std::size_t index = 1; index < std::size(ascending); ++index) {
        auto lower = parse_version(ascending[index - 1]);
        auto higher = parse_version(ascending[index]);
        ASSERT_TRUE(lower && higher) << ascending[index];
        EXPECT_TRUE(compare_versions(*lower, *higher) < 0) << ascending[index - 1] << " < " << ascending[index];
        EXPECT_TRUE(compare_versions(*higher, *lower) > 0) << ascending[index] << " > " << ascending[index - 1];
    }
    EXPECT_TRUE(compare_versions(*parse_version("3.4.1+1"), *parse_version("3.4.1+1")) == 0);
    // Numeric identifiers longer than 64 bits still compare by value.
    EXPECT_TRUE(compare_versions(*parse_version("1.0.0-99999999999999999999"),
                                 *parse_version("1.0.0-100000000000000000000")) < 0);
}

} // namespace
} // namespace ardovane::updater
