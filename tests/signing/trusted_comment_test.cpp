/*
 * Two table-driven tests for check_trusted_comment and package_file_name. The first holds the
 * offered version and package name fixed and varies only the comment, expecting a value when the
 * comment agrees with the offer or names neither field, and none when a file or version field
 * differs. The second pins how a URL is reduced to a file name.
 */
#include "signing/trusted_comment.hpp"

#include <gtest/gtest.h>

using namespace ardovane::updater;

TEST(TrustedComment, NamedVersionAndFileMustEqualTheOffer) {
    Version offered = *parse_version("3.5.0");
    struct Case {
        const char* comment;
        bool ok;
    } cases[] = {
        {"timestamp:1765800000\tfile:A-3.5.0.tar.gz\tversion:3.5.0", true},
        {"timestamp:1765800000\tfile:A-3.5.0.tar.gz", true},         // the signing tool's own form
        {"timestamp:1765800000\tfile:A-3.5.0.tar.gz\thashed", true}, // ... with its hash mark
        {"anything the operator wrote", true},                       // names neither
        {"timestamp:1\tversion:3.5.0+build.2", false},               // build identifiers count
        {"timestamp:1\tversion:3.5.0-rc.1", false},
        {"timestamp:1\tversion:v3.5.0", false},
        {"timestamp:1\tversion:", false},
        {"timestamp:1\tfile:A-3.4.9.tar.gz", false},
        {"timestamp:1\tfile:", false},
        {"file:A-3.5.0.tar.gz\tversion:3.5.0", true},
        {"timestamp:1\tfilename:other\tversions:9.9.9", true}, // other keys
    };
    // A field counts only under its exact key: "filename:other" passes, while "version:" is
    // refused because an empty value is not 3.5.0.
    for (const auto& test : cases)
        EXPECT_EQ(check_trusted_comment(test.comment, offered, "A-3.5.0.tar.gz").has_value(), test.ok) << test.comment;
}

TEST(TrustedComment, PackageFileNameIsTheAddressesLastSegment) {
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"https://u.example/releases/3.5.0/A-3.5.0.tar.gz", "A-3.5.0.tar.gz"},
        {"https://u.example/releases/A%20B.tar.gz?token=1#x", "A B.tar.gz"},
        {"https://u.example/get?file=/x/other.tar.gz", "get"},
        {"https://u.example", ""},
    };
    // The name comes from the path alone, percent-decoded: slashes inside the query do not count,
    // so the third case gives "get".
    for (const auto& test : cases)
        EXPECT_EQ(package_file_name(test.url), test.name) << test.url;
}
