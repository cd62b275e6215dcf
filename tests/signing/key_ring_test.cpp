/*
 * Tests a ring of public keys in three roles: verifying a signature with the key it names, reading
 * keys from two settings strings, and picking one of several signatures for a document. The suite
 * creates three signing keys and one signature by each over the same message and trusted comment,
 * and the tests share them without changing them. Rings are then built from different subsets of
 * the public keys, so a signature's outcome depends on which keys a ring carries.
 */
#include <gtest/gtest.h>

#include "signing/key_ring.hpp"
#include "updater/fixtures.hpp"

namespace ardovane::updater {
namespace {

using testing::base64;
using testing::SigningKey;
using testing::TempDirectory;
using testing::write_file;

// Three keys: the first key, a spare, and one the loaders do not carry.
class KeyRingTest : public ::testing::Test {
protected:
    // Runs once for the suite. The message is written before signing because sign takes a file
    // path, and the same comment goes into the three signatures so that one expected value serves
    // them.
    static void SetUpTestSuite() {
        directory = new TempDirectory();
        first = new SigningKey(directory->path() / "first");
        spare = new SigningKey(directory->path() / "spare");
        stranger = new SigningKey(directory->path() / "stranger");
        write_file(directory->path() / "message", message);
        by_first = first->sign(directory->path() / "message", false, comment);
        by_spare = spare->sign(directory->path() / "message", false, comment);
        by_stranger = stranger->sign(directory->path() / "message", false, comment);
    }
    // The keys were created under the temporary directory, so they are deleted before it.
    static void TearDownTestSuite() {
        delete stranger;
        delete spare;
        delete first;
        delete directory;
    }
    // Dereferences the parsed id unchecked, so it needs a key whose public text is readable.
    static std::string id_of(const SigningKey& key) { return key_id_text(*public_key_id(key.public_key_text())); }

    static inline TempDirectory* directory = nullptr;
    static inline SigningKey* first = nullptr;
    static inline SigningKey* spare = nullptr;
    static inline SigningKey* stranger = nullptr;
    static inline const std::string message = "withdraw 3.4.2 for 3.4.1";
    static inline const std::string comment = "timestamp:7\tfile:message";
    static inline std::string by_first, by_spare, by_stranger;
};

// The ring checks a signature with the carried key its key id names,
// whichever place that key has; a key it does not carry, a changed message
// or a broken key beside a good one decide as they should.
TEST_F(KeyRingTest, VerifiesWithTheKeyTheSignatureNames) {
    const KeyRing both({first->public_key_text(), spare->public_key_text()});
    const KeyRing spare_only(spare->public_key_text());
    const KeyRing broken_and_spare({base64("not a key file"), spare->public_key_text()});
    struct Case {
        const char* name;
        // A reference member: the named rings outlive the cases, and the temporary KeyRing() bound
        // in the braced initializer lives as long as the array does.
        const KeyRing& keys;
        std::string message;
        std::string signature;
        const char* error_part; // nullptr: verifies
    };
    // The wording of a refusal depends on the ring. An unknown key gives "none of the carried
    // keys" with two keys, but "does not match the public key" with one. The changed message keeps
    // a known key id, so it gets past key selection and fails on the signature itself.
    const Case cases[] = {
        {"first key", both, message, by_first, nullptr},
        {"spare key", both, message, by_spare, nullptr},
        {"spare key alone", spare_only, message, by_spare, nullptr},
        {"a broken key does not hide a good one", broken_and_spare, message, by_spare, nullptr},
        {"key not carried", both, message, by_stranger, "which is none of the carried keys"},
        {"the key retired", spare_only, message, by_first, "which does not match the public key"},
        {"changed message", both, "withdraw 3.4.2 for 3.4.0", by_spare, "does not match the package"},
        {"no key at all", KeyRing(), message, by_first, "the public key file must have 2 lines"},
    };
    for (const Case& test : cases) {
        auto verified = test.keys.verify(test.message, test.signature);
        if (!test.error_part) {
            ASSERT_TRUE(verified) << test.name << ": " << verified.error();
            // Success yields the trusted comment, not just a yes.
            EXPECT_EQ(*verified, comment) << test.name;
            continue;
        }
        ASSERT_FALSE(verified) << test.name;
        EXPECT_NE(verified.error().find(test.error_part), std::string::npos) << test.name << ": " << verified.error();
    }
    // The refusal also lists the ids of the carried keys, in ring order and separated by a comma
    // and a space.
    auto refused = both.verify(message, by_stranger);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(id_of(*first) + ", " + id_of(*spare)), std::string::npos) << refused.error();
}

TEST_F(KeyRingTest, ReadsTheBuildSettings) {
    std::string a = first->public_key_text(), b = spare->public_key_text();
    struct Case {
        const char* name;
        std::string first_key, spares;
        std::vector<std::string> keys;
    };
    // The first key precedes the spares. The spares text is split at commas, trimmed, and stripped
    // of empty items: " ,b ,\n" gives a blank, "b " and a newline, of which b remains.
    const Case cases[] = {
        {"one key", a, "", {a}},
        {"a spare", a, b, {a, b}},
        {"blanks and empty items", a, " ," + b + " ,\n", {a, b}},
        {"no first key", "", b, {b}},
        {"none", "", "", {}},
    };
    for (const Case& test : cases)
        EXPECT_EQ(KeyRing::from_settings(test.first_key, test.spares).keys(), test.keys) << test.name;
    EXPECT_EQ(KeyRing::from_settings(a, b).ids(), (std::vector{*public_key_id(a), *public_key_id(b)}));
}

// Of a document's signatures, the one made by a key the loader carries.
TEST_F(KeyRingTest, PicksTheSignatureOfACarriedKey) {
    const KeyRing both({first->public_key_text(), spare->public_key_text()});
    const KeyRing spare_only(spare->public_key_text());
    const KeyRing stranger_then_spare({stranger->public_key_text(), spare->public_key_text()});
    // Alternatives are looked up by the text form of the key id, the same form id_of produces.
    const std::map<std::string, std::string> others{{id_of(*spare), by_spare}, {id_of(*stranger), by_stranger}};
    struct Case {
        const char* name;
        const KeyRing& keys;
        const std::string& main;
        std::map<std::string, std::string> others;
        const std::string& picked;
    };
    // A main signature by a carried key wins. Otherwise the ring's order decides, not the map's:
    // with stranger before spare, both have an alternative and the stranger's is returned. When
    // nothing fits, the main signature comes back, so that verifying it afterwards gives the
    // refusal. Plain message text stands in for a main signature that cannot be parsed.
    const Case cases[] = {
        {"the main signature's key is carried", both, by_first, others, by_first},
        {"only the spare is carried", spare_only, by_first, others, by_spare},
        {"the first carried key with an alternative wins", stranger_then_spare, by_first, others, by_stranger},
        {"no alternative: the main one, to be refused",
         spare_only,
         by_first,
         {{id_of(*stranger), by_stranger}},
         by_first},
        {"unreadable main signature", spare_only, message, others, by_spare},
    };
    for (const Case& test : cases)
        EXPECT_EQ(test.keys.pick(test.main, test.others), test.picked) << test.name;
}

} // namespace
} // namespace ardovane::updater
