/*
 * Checks how the JSON text of a release becomes the package for one platform. parse_json only
 * parses, read_release_document then checks the fields and reports the first bad one in words, and
 * package_for_platform picks the platform's entry or the pair at the top level. Faults are treated
 * in two ways: a bad required field, date or rollout refuses the whole document, while a bad block
 * offer or a bad further signature is left out and the package stays available. The tables fix
 * both the values read and the error texts.
 */
#include <gtest/gtest.h>

#include "release/release.hpp"

namespace ardovane::updater {
namespace {

// A row sets either version or error and leaves the other nullptr; the loop takes version as the
// sign that the document has to be read.
struct DocumentCase {
    const char* name;
    const char* json;
    const char* version; // expected plain version, or nullptr when the document fails
    const char* error;   // expected error text, or its beginning (when ending in "...")
};

// Compares the whole text unless the expected one ends in "...", which is cut off so that only the
// beginning counts: "invalid value for `url`: ..." accepts any detail after the colon and space.
// The view is passed by value, so cutting it does not touch the table.
void expect_error(const std::string& actual, std::string_view expected, const char* name) {
    if (expected.ends_with("...")) {
        expected.remove_suffix(3);
        EXPECT_TRUE(actual.starts_with(expected)) << name << ": " << actual;
        return;
    }
    EXPECT_EQ(actual, expected) << name;
}

TEST(ReleaseDocument, ReadsOrRefusesEachDocument) {
    // Several rows fix less obvious rules. Leading v's are dropped from a version, however many
    // there are. The keys name and version fill the same field, which is why a document with both
    // fails as a duplicate even when they agree. When url and signature are both missing, url is
    // the one reported. A platform entry is checked even if it is for another system, as the
    // windows-x86_64 row shows.
    const DocumentCase cases[] = {
        {"version with a v", R"({"version":"v3.4.2","url":"https://h/p.tar.gz","signature":"s"})", "3.4.2", nullptr},
        {"several v", R"({"version":"vv3.4.2","url":"https://h/p","signature":"s"})", "3.4.2", nullptr},
        {"build identifiers", R"({"version":"3.4.1+1","url":"https://h/p","signature":"s"})", "3.4.1+1", nullptr},
        {"pre-release", R"({"version":"3.5.0-rc.1","url":"https://h/p","signature":"s"})", "3.5.0-rc.1", nullptr},
        {"name instead of version", R"({"name":"3.5.0-beta.1+7","url":"https://h/p","signature":"s"})",
         "3.5.0-beta.1+7", nullptr},
        {"platforms only", R"({"version":"3.5.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})",
         "3.5.0", nullptr},
        {"other keys and nulls ignored",
         R"({"version":"3.5.0","notes":null,"pub_date":null,"extra":[1],"url":"https://h/p","signature":"s"})", "3.5.0",
         nullptr},
        {"pub_date with offset",
         R"({"version":"3.5.0","pub_date":"2024-02-29T23:59:60.123+05:30","url":"https://h/p","signature":"s"})",
         "3.5.0", nullptr},

        {"both version and name", R"({"version":"3.5.0","name":"3.5.0","url":"https://h/p","signature":"s"})", nullptr,
         "duplicate field `version`..."},
        {"neither version nor name", R"({"url":"https://h/p","signature":"s"})", nullptr,
         "the `version` field was not set on the updater response"},
        {"version no semver", R"({"version":"3.5","url":"https://h/p","signature":"s"})", nullptr,
         "invalid value for `version`: ..."},
        {"version a number", R"({"version":3,"url":"https://h/p","signature":"s"})", nullptr,
         "invalid type for `version`: found number..."},
        {"no url", R"({"version":"3.5.0","signature":"s"})", nullptr,
         "the `url` field was not set on the updater response"},
        {"no url nor signature", R"({"version":"3.5.0"})", nullptr,
         "the `url` field was not set on the updater response"},
        {"no signature", R"({"version":"3.5.0","url":"https://h/p"})", nullptr,
         "the `signature` field was not set on the updater response"},
        {"relative url", R"({"version":"3.5.0","url":"/p.tar.gz","signature":"s"})", nullptr,
         "invalid value for `url`: ..."},
        {"url not text", R"({"version":"3.5.0","url":["https://h/p"],"signature":"s"})", nullptr,
         "invalid type for `url`: found array..."},
        {"notes not text", R"({"version":"3.5.0","notes":1,"url":"https://h/p","signature":"s"})", nullptr,
         "invalid type for `notes`..."},
        {"pub_date without offset",
         R"({"version":"3.5.0","pub_date":"2024-01-01T00:00:00","url":"https://h/p","signature":"s"})", nullptr,
         "invalid value for `pub_date`: ..."},
        {"pub_date only a date", R"({"version":"3.5.0","pub_date":"2024-01-01","url":"https://h/p","signature":"s"})",
         nullptr, "invalid value for `pub_date`: ..."},
        {"pub_date 30 February",
         R"({"version":"3.5.0","pub_date":"2023-02-29T00:00:00Z","url":"https://h/p","signature":"s"})", nullptr,
         "invalid value for `pub_date`: ..."},
        {"platforms not an object", R"({"version":"3.5.0","platforms":[]})", nullptr,
         "invalid type for `platforms`..."},
        {"platform entry without signature",
         R"({"version":"3.5.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})", nullptr,
         "missing field `signature` in `platforms.linux-x86_64`"},
        {"platform entry with a bad url",
         R"({"version":"3.5.0","platforms":{"windows-x86_64":{"url":"h","signature":"s"}}})", nullptr,
         "invalid value for `url` in `platforms.windows-x86_64`: ..."},
        {"not an object", R"(["3.5.0"])", nullptr, "invalid type for `release document`..."},
    };
    for (const DocumentCase& test : cases) {
        auto json = parse_json(test.json);
        // All rows are well-formed JSON, so a failure here means a mistake in the table and not in
        // the reading of the document.
        ASSERT_TRUE(json) << test.name << ": " << json.error();
        auto document = read_release_document(*json);
        if (test.version) {
            ASSERT_TRUE(document) << test.name << ": " << document.error();
            // text() gives the version in plain form, so "vv3.4.2" has to compare equal to
            // "3.4.2".
            EXPECT_EQ(document->version.text(), test.version) << test.name;
            continue;
        }
        ASSERT_FALSE(document) << test.name;
        expect_error(document.error(), test.error, test.name);
    }
}

TEST(ReleaseDocument, PlatformEntryWinsOverTheTopLevelPair) {
    auto json = parse_json(R"({"version":"3.5.0","url":"https://h/top","signature":"top",
        "platforms":{"linux-x86_64":{"url":"https://h/linux","signature":"linux"},
                     "windows-x86_64":{"url":"https://h/windows","signature":"windows"}}})");
    auto document = read_release_document(*json);
    ASSERT_TRUE(document) << document.error();
    auto linux_package = package_for_platform(*document, "linux-x86_64");
    ASSERT_TRUE(linux_package);
    EXPECT_EQ(linux_package->url, "https://h/linux");
    EXPECT_EQ(linux_package->signature, "linux");
    // The document also has a pair at the top level, but once a platforms object is there it alone
    // decides: a platform it does not list is an error and does not fall back to that pair.
    auto missing = package_for_platform(*document, "darwin-aarch64");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "the platform `darwin-aarch64` was not found on the response `platforms` object");
}

// The update by blocks is offered by three optional keys of the platform
// entry; a document with them still reads where they are unknown, and one
// with a broken offer still offers its package.
TEST(ReleaseDocument, BlockOfferIsReadOnlyWhenWhole) {
    struct OfferCase {
        const char* name;
        // Placed behind a comma that the text below already holds, so it must not be empty; the
        // case "none" therefore adds an unrelated key.
        const char* extra; // keys added to the linux-x86_64 entry
        bool offered;
    };
    const OfferCase cases[] = {
        {"all three", R"("block_index_url":"https://h/i","block_index_signature":"c","appimage_url":"https://h/a")",
         true},
        {"with unknown keys beside them",
         R"("block_index_url":"https://h/i","block_index_signature":"c","appimage_url":"https://h/a","next":{"x":1})",
         true},
        {"none", R"("other":"x")", false},
        {"signature missing", R"("block_index_url":"https://h/i","appimage_url":"https://h/a")", false},
        {"relative AppImage address",
         R"("block_index_url":"https://h/i","block_index_signature":"c","appimage_url":"/a")", false},
        {"index address a number", R"("block_index_url":1,"block_index_signature":"c","appimage_url":"https://h/a")",
         false},
    };
    for (const OfferCase& test : cases) {
        std::string text = R"({"version":"3.5.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s",)" +
                           std::string(test.extra) + "}}}";
        auto document = read_release_document(*parse_json(text));
        // Even with a broken offer the document has to be read. Failing here would take the plain
        // package away from machines that could still install it.
        ASSERT_TRUE(document) << test.name << ": " << document.error();
        auto package = package_for_platform(*document, "linux-x86_64");
        ASSERT_TRUE(package) << test.name;
        EXPECT_EQ(package->url, "https://h/p") << test.name;
        // The offer is all or nothing: one missing key, a relative address or a value of the wrong
        // type leaves blocks empty, so code that finds blocks set can use its three texts
        // together.
        EXPECT_EQ(package->blocks.has_value(), test.offered) << test.name;
        if (test.offered) {
            EXPECT_EQ(package->blocks->index_url, "https://h/i");
            EXPECT_EQ(package->blocks->index_signature, "c");
            EXPECT_EQ(package->blocks->appimage_url, "https://h/a");
        }
    }
}

// Signatures by further keys, keyed by key id, beside the package's and the
// block index's: read in capitals; what is no 16-hex-digit id with a text is
// left out, and a document with a broken map still reads.
TEST(ReleaseDocument, SignaturesOfFurtherKeys) {
    struct Case {
        const char* name;
        const char* extra; // keys added to the linux-x86_64 entry
        // What has to remain of the two maps. Ids are brought to capitals, so 9f3c7a21d0b4e586 is
        // found under 9F3C7A21D0B4E586. Bad entries are dropped one by one: an id of four digits,
        // one with an X in it and a signature that is a number go, while the good entry beside
        // them stays.
        std::map<std::string, std::string> signatures, index_signatures;
    };
    const Case cases[] = {
        {"none", "", {}, {}},
        {"both maps",
         R"("signatures":{"9F3C7A21D0B4E586":"s2"},"block_index_signatures":{"9F3C7A21D0B4E586":"c2"})",
         {{"9F3C7A21D0B4E586", "s2"}},
         {{"9F3C7A21D0B4E586", "c2"}}},
        {"lower-case id", R"("signatures":{"9f3c7a21d0b4e586":"s2"})", {{"9F3C7A21D0B4E586", "s2"}}, {}},
        {"bad entries left out",
         R"("signatures":{"9F3C":"short","9F3C7A21D0B4E58X":"not hex","0000000000000001":7,"0000000000000002":"s"})",
         {{"0000000000000002", "s"}},
         {}},
        {"not an object", R"("signatures":["s2"],"block_index_signatures":"c2")", {}, {}},
    };
    for (const Case& test : cases) {
        // The comma is added only when there are further keys, since JSON allows none before the
        // closing brace. The block offer is complete in each case, so that the index signatures
        // have a place to be read into.
        std::string text =
            R"({"version":"3.5.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s",)"
            R"("block_index_url":"https://h/i","block_index_signature":"c","appimage_url":"https://h/a")" +
            std::string(*test.extra ? "," : "") + test.extra + "}}}";
        auto document = read_release_document(*parse_json(text));
        ASSERT_TRUE(document) << test.name << ": " << document.error();
        auto package = package_for_platform(*document, "linux-x86_64");
        // Both are checked before use, because the lines below dereference the package and its
        // blocks.
        ASSERT_TRUE(package && package->blocks) << test.name;
        // The package's own signature stays apart from the map: further keys add to it and never
        // replace it.
        EXPECT_EQ(package->signature, "s") << test.name;
        EXPECT_EQ(package->signatures, test.signatures) << test.name;
        EXPECT_EQ(package->blocks->index_signatures, test.index_signatures) << test.name;
    }
    // The map is also read beside the pair at the top level. Without a platforms object that pair
    // serves the platform asked for, here linux-x86_64.
    auto top = read_release_document(*parse_json(
        R"({"version":"3.5.0","url":"https://h/p","signature":"s","signatures":{"0000000000000002":"t"}})"));
    ASSERT_TRUE(top);
    EXPECT_EQ(package_for_platform(*top, "linux-x86_64")->signatures,
              (std::map<std::string, std::string>{{"0000000000000002", "t"}}));
}

// The staged rollout: a whole number 0-100 in the platform entry; without
// it the release is for every machine, and anything else makes the document
// malformed like any other bad value.
TEST(ReleaseDocument, RolloutIsAWholePercentage) {
    struct RolloutCase {
        const char* value; // JSON text, or nullptr for no key
        // nullopt means that the document must be refused, which differs from 0: that is a valid
        // share and reaches no machine.
        std::optional<unsigned> rollout;
    };
    // A null counts like an absent key and gives 100. The largest 64-bit number is there because
    // narrowing it to a smaller type first could turn it into -1 or another value, so the range
    // has to be checked on the full number.
    const RolloutCase cases[] = {
        {nullptr, 100},
        {"null", 100},
        {"0", 0},
        {"37", 37},
        {"100", 100},
        {"-1", std::nullopt},
        {"101", std::nullopt},
        {"50.5", std::nullopt},
        {"\"50\"", std::nullopt},
        {"true", std::nullopt},
        {"18446744073709551615", std::nullopt},
    };
    for (const RolloutCase& test : cases) {
        std::string extra = test.value ? std::string(R"(,"rollout":)") + test.value : "";
        std::string text =
            R"({"version":"3.5.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s")" + extra + "}}}";
        auto document = read_release_document(*parse_json(text));
        // A null pointer can't be made into a std::string, so the row without a key gets a name of
        // its own.
        std::string name = test.value ? test.value : "absent";
        if (!test.rollout) {
            ASSERT_FALSE(document) << name;
            // The error repeats the value as it stands in the JSON, so the text "50" appears with
            // its quotes. test.value can't be null here, because the row without a key expects 100
            // and does not enter this branch.
            EXPECT_EQ(document.error(), "invalid value for `rollout` in `platforms.linux-x86_64`: " +
                                            std::string(test.value) + ", expected a whole number from 0 to 100")
                << name;
            continue;
        }
        ASSERT_TRUE(document) << name << ": " << document.error();
        // Compares the number itself, so a rollout of 0 that was mistaken for an absent key and
        // became 100 would show.
        EXPECT_EQ(package_for_platform(*document, "linux-x86_64")->rollout, *test.rollout) << name;
    }
}

TEST(ReleaseDocument, JsonErrorsCarryTheParsersText) {
    // An empty body, an HTML page in place of JSON and a document that breaks off in the middle:
    // all three have to come back as an error value and not as an exception.
    for (const char* body : {"", "<html><body>Not Found</body></html>", "{\"version\":"}) {
        auto json = parse_json(body);
        ASSERT_FALSE(json) << body;
        // Only a part of the text is looked for, so the position and the details the parser adds
        // may differ.
        EXPECT_NE(json.error().find("parse error"), std::string::npos) << json.error();
    }
}

TEST(ReleaseDocument, Rfc3339DatesAndTimes) {
    // Lower-case t and z are allowed, a fraction may have a single digit, and an offset goes up to
    // 23:59. 2000 is a leap year because it can be divided by 400, so its 29 February exists.
    for (const char* good :
         {"2026-12-15T03:00:00Z", "2026-12-15t03:00:00z", "2026-12-15T03:00:00.5-00:00", "2000-02-29T12:00:00+23:59"}) {
        EXPECT_TRUE(check_rfc3339(good)) << good;
    }
    // Most rows break a single rule. 1900 can be divided by 100 but not by 400, so it has no 29
    // February; hour 24 is out of range both in the time and in the offset; a point needs a digit
    // after it, and an offset needs its colon. The last row makes sure that the whole text is
    // matched and not only its beginning.
    for (const char* bad :
         {"2026-12-15 03:00:00Z", "2026-13-01T00:00:00Z", "2026-12-32T00:00:00Z", "1900-02-29T00:00:00Z",
          "2026-12-15T24:00:00Z", "2026-12-15T03:00:00.Z", "2026-12-15T03:00:00+0100", "2026-12-15T03:00:00+24:00",
          "26-12-15T03:00:00Z", "2026-12-15T03:00Z", "2026-12-15T03:00:00Z trailing"}) {
        EXPECT_FALSE(check_rfc3339(bad)) << bad;
    }
}

} // namespace
} // namespace ardovane::updater
